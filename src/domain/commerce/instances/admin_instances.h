#pragma once
// Administrators' operations on instances. The instance tree reaches every instance of the shop:
// the list, one instance, an edit of its columns and local status changes that call no upstream.
// The per-user operations serve the admin user pages: each first checks that the instance belongs
// to the user of the page (404 "instance not found"), then runs the owner's own console operation
// or the upstream step, recorded with source "admin" and the operator's id.
//
//   Json page = AdminListInstances(s, adminQuery(req), std::nullopt);
//   Json one = AdminSetInstanceStatus(s, id, "suspended", Json{{"suspend_type", "admin"}});
//   InstanceActionResponse r = AdminSuspendUserInstance(s, adminID, userID, instanceID, Json{{"type", "due"}});

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

struct AdminHandler;
struct AdminListQuery;
class AccountReachTree;

// The /{user_id}/instances rows of the /admin/users tree, added to `tree`, whose writing routes
// ask the account rule of the path's user.
void mountAdminUserInstanceRoutes(const AdminHandler& h, AccountReachTree& tree);

// ---- views ----

// The instance's columns as stored; `root_password` always null, `upstream_payload` decoded and
// without secret keys at any depth.
Json adminInstanceMap(const Instance& instance);
// adminInstanceMap of each row plus product_name, product_group_name and cloud_server_name where
// found: one `id IN` read each for products, groups and cloud servers, whatever the row count.
Json adminInstanceItems(const db::Handle& h, const std::vector<Instance>& rows);
// The user's instance in any status; 404 "instance not found".
Instance adminUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID);

// ---- the instance tree ----

// {"items", "total", "limit", "offset"}, newest first; status, search (hostname, main IP or alias)
// and the user filter when given.
Json AdminListInstances(const Service& s, const AdminListQuery& q, std::optional<std::int64_t> userID);
// 404 "instance not found".
Json AdminGetInstance(const Service& s, std::int64_t instanceID);
// An edit of editable columns only: ownership, order and secret columns and unknown keys answer 400
// naming the key; amounts must be non-negative integers, times RFC 3339 or null, auto_renew 0 or 1.
// The binding columns (node, upstream id, product) are a super administrator's (else 403, nothing
// written) and must name existing rows (400); one sent with the value the row holds is no change
// and is left out. A node and upstream id another live instance holds, or an upstream id another
// live instance on the same plugin road holds, answers 409 for anyone. Every edit is a staff write
// (staff_instance_writes.h): it holds the owner's row and the instance, and is refused 409 when the
// row's expiry is no longer the one the editor saw (`expected_expires_at` when sent; else, for an
// edit of expires_at, the expiry read when the edit began), and for a status the row may not take
// (requireStaffStatusChange: an ended server is never brought back). A status the edit writes does
// what the status routes do beside it, in the same transaction: a lift of a staff hold to "active"
// moves an expiry that passed during the hold to the lift (expiryAfterStaffHold; not when the edit
// sets expires_at itself), and a move to an ended status (terminated, deleted, cancelled, canceled)
// ends the server as every staff end does (releaseStaffEndedInstanceTx: paid disks, stock, release).
Json AdminUpdateInstance(const Service& s, const AdminCaller& caller, std::int64_t instanceID, const Json& payload);
// Where an administrator's lift of a staff suspension (any suspend type but the expiry's "due" and
// the owner's "user") puts an expiry that passed while the server was held: at the lift, so the
// owner's next renewal counts from there, as it did while the server was held, and never pays for
// the held days. nullopt when nothing moves (no staff hold, or an expiry still ahead).
std::optional<db::Time> expiryAfterStaffHold(const Instance& held, db::Time liftedAt);

// A local status write (the suspend, unsuspend and delete routes and the batch): the status, `extra`
// columns (suspend_type), terminated_at for "terminated". The row is read under its lock (after the
// owner's row): a server that ended is not set "active" or "suspended", nor one being created
// (provisioning, pending), nor a server without an upstream id and an expiry set "active": 409,
// nothing written (requireStaffStatusChange). A lift to "active" moves an expiry that passed during
// a staff hold (expiryAfterStaffHold). A termination ends the server as the per-user delete does
// (releaseStaffEndedInstanceTx: its paid disks end, its unit of stock goes back once, and its
// release is queued with `operatorID` and sent to its plugin, panel or node); a release the node
// refuses is thrown as that refusal while the instance stays terminated.
Json AdminSetInstanceStatus(const Service& s, std::int64_t instanceID, std::string_view status,
                            const Json& extra = Json::object(), std::optional<std::int64_t> operatorID = std::nullopt);
// Back to `provisioning` for the worker, only from `provisioning` or `provision_failed` (else 400
// "only provisioning or provision_failed instances can be provisioned"); the admin instance object.
Json AdminProvisionInstance(const Service& s, std::int64_t instanceID);
// suspend / unsuspend / terminate / delete locally, any other word as a power action; one row per
// id {"id", "ok", "data"[, "error"]}, never failing as a whole. An instance whose owner the caller
// may not administer is left alone: its row answers "Insufficient permissions".
Json AdminBatchInstances(const Service& s, const AdminCaller& caller, std::string_view action,
                         const std::vector<std::int64_t>& ids);
// The owner's power action, recorded with source "admin" and the operator in the remark.
InstanceActionResponse AdminInstancePower(const Service& s, std::int64_t adminID, std::int64_t instanceID,
                                          std::string_view action);
// The plugin manage action for the owner, admitting actions meant for administrators; recorded
// with source "admin" and the operator in the remark.
InstanceActionResponse AdminInstancePluginAction(const Service& s, std::int64_t adminID, std::int64_t instanceID,
                                                 std::string_view action, const Json& payload);

// ---- one user's instances ----

// adminInstanceMap with "user" (the admin user view) when the users row can be read.
Json AdminGetUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID);
InstanceActionResponse AdminCreateUserInstanceNatACL(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                     std::int64_t instanceID, const Json& payload);
InstanceActionResponse AdminDeleteUserInstanceNatACL(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                     std::int64_t instanceID, std::int64_t natACLID);
InstanceActionResponse AdminUserInstancePower(const Service& s, std::int64_t adminID, std::int64_t userID,
                                              std::int64_t instanceID, std::string_view action);
// Upstream first, then the local status: an active instance is suspended with the payload's
// `type` (else "manual"); a suspended one is unsuspended, an expiry that passed during a staff hold
// moved to the lift (expiryAfterStaffHold). An upstream refusal changes nothing. An answer that
// says nothing (lost, cut, 5xx) leaves the step open to be read back from the node
// (runReadBackPowerStep): the local status is written when the node shows the step, and the
// administrator is answered 200 with that state or "being confirmed"; a request that never left
// answers 502.
// The local status of an administrator's suspend (`kind` its suspension kind) or unsuspend once the
// node shows it, only from the state `from` was read in (markInstance); an unsuspend moves an
// expiry that passed during a staff hold to the lift, in the same transaction. false: nothing
// written (the instance moved on meanwhile).
bool markStaffPowerStep(const Service& s, const Instance& from, bool suspended, std::string_view kind);
InstanceActionResponse AdminSuspendUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                std::int64_t instanceID, const Json& payload);
InstanceActionResponse AdminUnsuspendUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                  std::int64_t instanceID, const Json& payload);
// Terminated here first, in one transaction holding the owner's row and the instance, ending it as
// every staff end does (releaseStaffEndedInstanceTx: paid disks, its unit of stock back, its release
// queued when the upstream may hold something of it), then the release sent:
// {"instance_id", "taskid", "action"}; without anything to release {"instance_id", "taskid": null,
// "action": null}. An instance already terminated whose release was never recorded (ended by a
// local status write) gets its release the same way, answered alike; one already terminated with
// its release recorded: {"instance_id", "taskid": null}. A release the node refuses is answered as
// that refusal while the instance stays terminated; its failed row waits for an administrator's
// retry (/admin/upstream-actions); one whose answer said nothing is sent again by the task.
Json AdminDeleteUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID, std::int64_t instanceID);
// The instance's paid disk rows (instance_disk_addons, newest first), so support can tell which
// one a disk the node cannot show pays for: 404 "instance not found".
Json AdminListInstanceDiskAddons(const Service& s, std::int64_t instanceID);
// Ends the billing of one active paid disk row of the instance, whatever the node shows of the
// disk (a disk the node lists without ids, or a twin of the same size): the row becomes "deleted"
// and its recurring amount comes off the instance's renewal amount (never below 0), once, in one
// transaction holding the owner's row, the instance and the row. The disk itself is left at the
// node. 404 "instance not found" / "paid disk not found"; 409 PaidStepUndecided while a paid step
// of the instance is undecided; 409 "paid disk is not active" for a row that is pending or already
// ended. Answers {"id", "status", "recurring_amount", "next_renew_amount"}.
Json AdminEndInstanceDiskAddon(const Service& s, std::int64_t adminID, std::int64_t instanceID, std::int64_t addonID);
// {"id", "auto_renew"}; a terminated instance is left unchanged.
Json AdminUpdateUserInstanceAutoRenew(const Service& s, std::int64_t userID, std::int64_t instanceID, bool enabled);
// cycle, unit_price, next_renew_amount, expires_at and auto_renew, checked as AdminUpdateInstance
// checks them; other keys are ignored; a terminated instance is left unchanged. A staff write
// (staff_instance_writes.h) under the owner's row: refused 409 when the row's expiry is no longer
// the one the editor saw (`expected_expires_at` when sent; else, for an edit of expires_at, the
// expiry read when the edit began).
Json AdminUpdateUserInstanceBilling(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    const Json& payload);
// A provisioning or provision_failed instance back to provisioning for the worker:
// {"id", "status", "provision_log"}.
Json AdminProvisionUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID, std::int64_t instanceID);

}  // namespace orv::commerce
