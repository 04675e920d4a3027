#pragma once
// Audited upstream actions: one call to the instance's upstream (or its provision plugin) and one
// `upstream_action_logs` row recording it. Refusals written to a row are thrown as
// UpstreamActionRefused (an HTTPError carrying the row).
//
//   UpstreamActionLog row = submitUpstreamActionWithAudit(s, inst, "reboot", "user", {}, {}, "POST",
//                                                         "/clouds/12/reboot", nullptr, "用户实例电源动作");
//   submitRenewUpstreamAction(s, inst, orderID, 1, 9900, Json::object());
//   submitTerminateUpstreamAction(s, inst, orderID, refundID, payload);            // source "refund"

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// Sends the path through submitUpstreamPath and writes the row: "submitted" with a task id,
// "no_task" without, "failed" on a call error (rethrown unchanged) or a reply outside 2xx
// (UpstreamActionRefused 502 "上游返回异常（HTTP %d）：%s"). A paid step (renew, delete, upgrade,
// disk) whose call may have reached the upstream (not a connect or login failure) is written
// "running" without task id instead, for the synchronisation to verify; the error is still thrown.
// `readBack`: what a reading of the instance shows once the step took effect (power_state.h). A
// step given one whose answer said nothing (lost, cut, timed out, 5xx, 408, 429) is not given up:
// its row is written "running" without task id, with that state and the time of its send, for the
// synchronisation to read back, and returned instead of thrown (the caller answers "being
// confirmed").
UpstreamActionLog submitUpstreamActionWithAudit(const Service& s, const Instance& instance, std::string_view actionType,
                                                std::string_view source, std::optional<std::int64_t> orderID,
                                                std::optional<std::int64_t> refundID, std::string_view method,
                                                std::string_view path, const Json& payload, std::string_view remark,
                                                const Json& readBack = nullptr);

// Renewal at the plugin (a server on the plugin road; an unsupported row when the plugin declares
// no "renew"), the ZJMF panel, the DCIM node, or an unsupported row (400).
UpstreamActionLog submitRenewUpstreamAction(const Service& s, Instance& instance, std::int64_t orderID,
                                            std::int64_t cycles, std::int64_t amountCents, const Json& payload);

// Release at the plugin (a server on the plugin road; an unsupported row when the plugin declares
// no "terminate"), the ZJMF panel (cancellation), the DCIM
// node (DELETE with {"force":1,"delete_data_only":0}), or an unsupported row (400). `source` is
// "refund" for refunds and the lifecycle and administrators' releases alike.
UpstreamActionLog submitTerminateUpstreamAction(const Service& s, Instance& instance,
                                                std::optional<std::int64_t> orderID,
                                                std::optional<std::int64_t> refundID, const Json& payload,
                                                std::string_view source = kActionSourceRefund);

UpstreamActionLog submitZJMFRenewWithAudit(const Service& s, const Instance& instance, const CloudServer& server,
                                           std::int64_t orderID, std::int64_t cycles, std::int64_t amountCents,
                                           const Json& payload);
UpstreamActionLog submitZJMFTerminateWithAudit(const Service& s, const Instance& instance, const CloudServer& server,
                                               std::optional<std::int64_t> orderID,
                                               std::optional<std::int64_t> refundID, const Json& payload,
                                               std::string_view source = kActionSourceRefund);

}  // namespace orv::commerce
