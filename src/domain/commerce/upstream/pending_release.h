#pragma once
// Releasing what an upstream may hold for an instance whose create or purchase was sent but whose
// answer is not on record (a reply lost, a refund while the call was out). The release is queued
// like any other; a DCIM release without a server id is resolved when it is sent, by the remark
// the create carried.
//
//   if (upstreamMayHoldResource(inst)) queueTerminateUpstreamAction(txs, inst, ...);
//   // in the sender: RemarkRelease r = resolveReleaseByRemark(s, inst, row);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// Payload keys of the requests a provisioning sent (or may have sent) whose answer is not on
// record yet.
inline constexpr const char* kPayloadDCIMCreateSent = "dcim_create_sent";
inline constexpr const char* kPayloadZJMFSettleSent = "zjmf_settle_sent";
inline constexpr const char* kPayloadZJMFCreditSent = "zjmf_credit_sent";
inline constexpr const char* kPayloadPluginProvisionSent = "plugin_provision_sent";
// The settles sent for the instance that the panel's check, once their settle time had passed,
// showed had bought nothing (a list of their markers): the purchase went out, so a host a later
// check or push names is still this instance's.
inline constexpr const char* kPayloadZJMFSettlesNotFound = "zjmf_settles_not_found";

// The request path of a DCIM release whose server is found by its remark when it is sent.
inline constexpr std::string_view kReleaseByRemarkPath = "/clouds?remarks";

// The server-wide named lock a provisioning pass holds on the instance while its calls are out:
// "vexa:provision:<id>".
std::string provisionLockName(std::int64_t instanceID);

// The remark a DCIM create carries, by which a create whose answer was lost is found again.
std::string dcimCreateRemark(std::int64_t instanceID);

// How long a DCIM create waits for its answer: the business setting
// "upstream.dcim_create_timeout_seconds" (1 to 600), 45 s when unset.
std::chrono::seconds dcimCreateDeadline(const Service& s);
// How long after a create was sent a node may still store it (a node commits a create it was slow
// to answer after the shop gave up waiting): "upstream.create_settle_seconds", 300 s when unset,
// never less than twice the create's deadline. Only a look-up made that long after the send proves
// that a create whose answer was lost never happened.
std::chrono::seconds createSettlePeriod(const Service& s);
// Whether a sent marker ({"sent_at": RFC 3339, ...}) was written at least `settle` before `now`.
// A marker without a readable send time never is: its age cannot be told.
bool createSettled(const Json& marker, db::Time now, std::chrono::seconds settle);

// True while the upstream may hold something for the instance: an upstream id, a sent marker
// without its answer, a plugin's stored answer, or a panel order recorded as paid.
bool upstreamMayHoldResource(const Instance& inst);

// 409 while the instance, still being created and with no host named, holds a panel purchase that
// was paid (kPaidPanelHostUnnamed), or a purchase or payment sent to the panel whose outcome is not
// known yet: on its way, or answered in a way that does not tell (kPanelPurchaseUnconfirmed). The
// provisioning pass asks the panel's check: a host it names is bound (and a refund then releases
// it), a check that shows nothing bought or paid clears the mark. A refund before that would
// release nothing and could leave a paid host at the panel without its instance.
inline constexpr std::string_view kPaidPanelHostUnnamed = "上游已为本实例付款，主机尚待开通流程确认，请稍后再试";
inline constexpr std::string_view kPanelPurchaseUnconfirmed = "本实例向上游提交的购买或付款结果尚待确认，请稍后再试";
void requireNoPaidPanelPurchaseWithoutHost(const Instance& inst);

// What a DCIM node's server list says about the servers carrying one remark. Only the remark field
// is compared (remarks, or remark): a host name or a name is the customer's choice and may repeat
// the shop's remark.
struct DCIMRemarkLookup {
  std::optional<std::int64_t> id;  // exactly one server carries the remark
  Json entry;                      // that server as listed
  bool absent = false;             // the list was read and holds none
  std::string problem;             // otherwise: why it cannot be told
  bool refused = false;            // the problem needs a person: several servers carry the remark,
                                   // or the node refused the list
};
DCIMRemarkLookup findDCIMServerByRemark(const CloudServer& server, std::string_view remark);

// The queued release of a DCIM create sent without a known answer (the server id is resolved when
// it is sent); nullopt when the instance has no such create.
std::optional<UpstreamActionLog> queueReleaseByRemark(const Service& txs, const Instance& instance,
                                                      std::optional<std::int64_t> orderID,
                                                      std::optional<std::int64_t> refundID, std::string_view source);

// Whether a release by remark of the instance is still queued or being sent.
bool releaseByRemarkOpen(const db::Handle& h, std::int64_t instanceID);

// The resolution of a release by remark, on the claimed row (its path and upstream id are updated
// to the server found): the path to DELETE, or a closing reason (nothing to release), or a
// problem (unknown: sent again later). A server not listed while a provisioning pass still holds
// the instance's lock, or before the create's settle period has passed, may yet appear: that is a
// problem too, never a close.
struct RemarkRelease {
  std::string path;
  std::string closed;
  std::string problem;
  bool refused = false;  // the problem is not one a later try settles (DCIMRemarkLookup::refused)
};
RemarkRelease resolveReleaseByRemark(const Service& s, const Instance& instance, const UpstreamActionLog& row);

}  // namespace orv::commerce
