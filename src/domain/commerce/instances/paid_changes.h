#pragma once
// Changes a customer pays for on a running instance: another package of the same product group,
// an extra data disk, a larger data disk. Each is charged for all the time the instance has left
// until its expiry, however many periods were paid ahead (the quotes), then run as one flow: pay
// through an advanced paid order (the quote is made again inside the paying transaction, after the
// owner's row lock), carry the change upstream with the order id, and finalise the order when the
// upstream finished at once or refund it in full when the upstream refused.
//
//   Json quote = QuoteInstanceUpgrade(s, userID, instanceID, Json{{"product_id", 12}});
//   Json reply = UpgradeInstance(s, userID, instanceID, Json{{"product_id", 12}});
//
// Paid changes of one instance run one at a time: the flow holds the server-wide named lock
// "vexa:instance:<id>" (zero wait) from the fresh quote to the end of the upstream call, and a new
// change is refused while an earlier one's upstream task is still open; both answer 409. Charges
// come only from server state; amounts, prices and sizes in the request are never read.
//
// What goes upstream is built here as well, so the customer gets what was paid for: an upgrade
// sends the target package's own configuration (productConfigParams, as provisioning reads a
// product), a disk order the quoted size with the chosen disk options (store_id, driver, cache, io,
// iops_min, iops_max); nothing else of the request is sent.
//
// Each of them, and each of their quotes, needs an active instance whose expiry has not passed
// (requirePaidChangeTimeLeft: 409 before anything is quoted, paid, looked up at the node or sent,
// and again under the owner's lock in the paying transaction, from the same read the charge is
// computed from); the disk actions below need an active instance (requireActiveInstance).
//
// Mount, detach and delete of a disk are carried upstream unpaid and leave billing alone. Every
// route that names a disk first finds it among the instance's own disks at the upstream
// (instanceOwningObject; 404 "磁盘不存在" before anything is paid or sent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

inline constexpr std::string_view kDiskSizeUnknown = "the current size of this disk is unknown";
inline constexpr std::string_view kPaidChangeBusy = "another paid change of this instance is in progress";

// Seconds of one billing period of a cycle word: the length the expiry grants, so a charge for the
// time left is the same share of the cycle price as that time is of the cycle. 409 (chargedCycle,
// time_words.h) for a word that is no cycle.
std::int64_t billingPeriodSeconds(std::string_view cycle);

inline constexpr std::string_view kPaidChangeExpired = "实例已到期，请先续费再变更配置";
inline constexpr std::string_view kPaidChangeNoExpiry = "实例没有到期时间，无法按剩余时间计费";

struct RemainingCycle {
  std::int64_t seconds = 0;  // whole seconds until the expiry, 0 without one or once it passed
  std::int64_t days = 0;     // seconds / 86400 rounded up
  std::int64_t period = 0;   // seconds of the instance's billing period
};
RemainingCycle remainingCycle(const Instance* instance, db::Time now);
// What a recurring amount per billing period costs for all the time left: ceil(amount x seconds
// left / period) in exact integers, however many periods that is; 0 when the amount or the time
// left is not above 0. Every paid change (upgrade difference, disk, resize) is charged by it.
std::int64_t chargeForTimeLeft(const RemainingCycle& left, std::int64_t amountCents);

// A paid change needs a running instance with time left: requireActiveInstance, then 409
// kPaidChangeExpired once an expiry it has is not after `now` (suspended by the expiry pass or not
// yet). An instance without an expiry has no time left to charge for: 409 kPaidChangeNoExpiry, or
// the change would be delivered for nothing. A cycle word that is no cycle has no period to charge
// a share of: 409 (chargedCycle). The quotes refuse alike.
void requirePaidChangeTimeLeft(const Instance& instance, db::Time now);

// The leading integer of a display text ("100Mbps" 100), read like a formatted scan of one
// integer: sign, "0x"/"0o"/"0b" prefixes, another leading 0 octal. nullopt when there is none.
std::optional<std::int64_t> parseProductDisplayInt(const std::optional<std::string>& text);
// The product's entry for a billing cycle, nullopt without an enabled price for it.
std::optional<Json> upgradeProductPayload(const Service& s, std::string_view cycle, const Product& product);

Json ListInstanceUpgradeProducts(const Service& s, std::int64_t userID, std::int64_t instanceID);
Json QuoteInstanceUpgrade(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload);
Json QuoteInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload);
// The current size is that disk's own: its newest active paid row, else its size in the node's
// listing of the instance's disks. When neither tells: 409 kDiskSizeUnknown, nothing priced.
Json QuoteResizeInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t diskID,
                             const Json& payload);

// The same quotes of an instance the caller read, at `now`: the paid flow quotes from the instance
// it read under the owner's lock in the paying transaction.
Json upgradeQuoteOf(const Service& s, const Instance& inst, const Json& payload, db::Time now);
Json diskQuoteOf(const Service& s, const Instance& inst, const Json& payload, db::Time now);
// `listedSize`: what the node lists for that disk (nodeListedDiskSize, read before any transaction),
// used only when no paid row gives its size.
Json resizeQuoteOf(const Service& s, const Instance& inst, std::int64_t diskID, const Json& payload, db::Time now,
                   std::optional<std::int64_t> listedSize);
// The size the node's listing of the instance's disks gives `diskID` (one GET of the instance),
// read only when no paid row gives it (nullopt then, and when the node lists no size or cannot be
// read). Names the created disks first (paid_disks.h). An outside call: never inside a transaction.
std::optional<std::int64_t> nodeListedDiskSize(const Service& s, const Instance& inst, std::int64_t diskID);

Json UpgradeInstance(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload);
Json CreateInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload);
Json ResizeInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t diskID,
                        const Json& payload);

InstanceActionResponse MountInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         std::int64_t diskID, const Json& payload);
InstanceActionResponse DetachInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t diskID);
InstanceActionResponse DeleteInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t diskID);

// The reply of a paid change (pure).
Json paidActionResult(const Order& order, std::int64_t balanceAfter, const Json& quote,
                      std::optional<std::int64_t> diskID, const InstanceActionResponse& reply);

// The caller's instance's "/clouds/<upstream id>/<suffix>" through the audited upstream path,
// recorded with the order when given; 400 "instance has no upstream resource" without an upstream id.
InstanceActionResponse submitDiskActionForOrder(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                                std::string_view action,
                                                std::optional<std::int64_t> orderID, std::string_view method,
                                                std::string_view suffix, const Json& payload, std::string_view remark);

}  // namespace orv::commerce
