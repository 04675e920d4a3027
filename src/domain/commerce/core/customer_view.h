#pragma once
// What a customer is shown of upstream data. Every customer of a node shares the shop's one account
// there, so what an upstream stores or answers can name that account, its keys and tokens, the
// shop's own purchase records at the panel or another customer's host. Customer views are
// therefore built from an allow-list (kept keys), never by removing what looks secret.
// Administrator views do not use this: they keep their masking (maskSecrets / stripSecrets).
//
//   r.UpstreamPayload = customerUpstreamView(stored);         // instance detail, real data, sync
//   rows.push_back(customerActionLogView(newUpstreamActionLogResponse(row)));
//   return customerActionReplyView(Json(RunPowerAction(...)));  // {"action": row view, ...}
//
// Error texts follow the same rule: what an upstream answered (reply bodies, its messages inside
// error texts) goes to the log; the customer reads a fixed text.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

// The keys a customer may see of upstream data, compared lower-cased: the host's state, its
// addresses and ports, its OS, task progress and messages, and the blocks that carry them (the
// panel's host detail and pushes, the node's detail, reply "data" and task objects, plugin action
// results). Everything else is left out with all it holds: ids and credentials of the shop's
// account, tokens, keys, signatures, passwords, the purchase blocks (zjmf_cart, zjmf_settle,
// zjmf_invoice, zjmf_credit, ...), the local money markers and request parameters.
bool isCustomerUpstreamKey(std::string_view key);

// The value with only allowed keys, at any depth: an object keeps its allowed members, each
// filtered the same way (a member that held something and filters to nothing is left out); a list
// keeps its scalars and its filtered objects. Null stays null; a bare scalar shows nothing (null).
Json customerUpstreamView(const Json& value);

// One upstream_action_logs row view (newUpstreamActionLogResponse) as a customer sees it:
// request_payload, response_payload and task_payload through customerUpstreamView, and a set
// error_message replaced by kCustomerActionFailure (it can hold a reply body), or by null on a row
// still open (queued, submitted, running: being carried out or confirmed, not failed). Other
// members stay.
Json customerActionLogView(const Json& row);
// Whether an action row (or its timeline event) has a status still being carried out or confirmed
// (queued, submitted, running): its outcome is not known yet, so it is never shown as a failure.
bool actionRowStillOpen(const Json& row);

// An answer that carries a row view under "action" (InstanceActionResponse, paid change replies)
// with that row through customerActionLogView; any other value unchanged.
Json customerActionReplyView(const Json& reply);

// Blocks of an instance's upstream payload kept for staff alone: a create answer held because it
// named a remote object another live instance holds, a panel reply that could not be bound. They
// name another customer's server or host, so neither the owner nor a plugin acting on the owner's
// server reads them.
inline constexpr std::string_view kCreateResultHeldElsewhere = "create_result_held_elsewhere";
inline constexpr std::string_view kZJMFReplyUnbound = "zjmf_reply_unbound";
inline constexpr std::string_view kBlocksHeldForStaff[] = {kCreateResultHeldElsewhere, kZJMFReplyUnbound};
inline constexpr std::string_view kHeldForStaffLog = "开通结果待人工核对";
// The stored payload (any JSON value) without the blocks held for staff.
Json withoutBlocksHeldForStaff(Json payload);
// What the owner, or a plugin acting on the owner's server, reads of the provisioning log: while a
// block is held for staff its log line names that other instance and the remote id, so they read
// kHeldForStaffLog; otherwise the log as stored.
std::optional<std::string> customerProvisionLog(const Instance& instance);

// The answer to a customer when an upstream refused or failed (HTTP 502), and the detail's
// upstream_error when a live read failed for a reason of the upstream's.
inline constexpr std::string_view kCustomerUpstreamFailure = "上游服务暂时不可用，请稍后重试";
// error_message of a failed action row shown to a customer.
inline constexpr std::string_view kCustomerActionFailure = "上游操作失败";

// The text a customer may read of an error: the detail of an HTTPError of this system (found as
// FindHTTPError does) unless it is a 502 (an upstream's reply); else kCustomerUpstreamFailure.
std::string customerErrorText(const std::exception_ptr& err);

}  // namespace orv::commerce
