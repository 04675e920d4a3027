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
// sends the target package's own configuration with the slider add-ons the server keeps
// (productConfigParams, as provisioning reads a product), a disk order the quoted size with the
// chosen disk options (store_id, driver, cache, io, iops_min, iops_max); nothing else of the
// request is sent.
//
// A package change locks its target product (by primary key) in the paying transaction before
// quoting it, so a delete or a road change of the target is either seen by the quote or waits
// for the payment and then finds its step (the catalogue counts an undecided change as a server
// of its target); the finalisation moves the server only onto a target on its own road.
//
// A package change compares like with like (heldSliderValues, addonsOnTarget below): the current
// amount is the instance's unit_price, its package with the add-ons it was sold with; the target is
// priced with the same slider values at its own slider prices (new_unit_price = the target's cycle
// price + addon_amount), which become its unit_price and, with the active disks, its renewal
// price. A target that cannot hold an add-on bought is refused with 409 before anything is paid
// or sent.
//
// Each of them, and each of their quotes, needs an active instance whose expiry has not passed
// (requirePaidChangeTimeLeft: 409 before anything is quoted, paid, looked up at the node or sent,
// and again under the owner's lock in the paying transaction, from the same read the charge is
// computed from); the disk actions below need an active instance (requireActiveInstance).
//
// Mount and detach of a disk are carried upstream unpaid and leave billing alone; a delete the node
// carried out ends the disk's paid rows and takes them off the renewal price (paid_disks.h), and is
// refused (409 kPaidDiskUnidentified, nothing sent) while a paid disk that names no node disk may be
// the one deleted. Every route that names a disk first finds it among the instance's own disks at
// the upstream (instanceOwningObject; 404 "磁盘不存在" before anything is paid or sent).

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

// ---- slider add-ons on a package change ----
//
//   Json held = heldSliderValues(s, inst, current);            // {"disk": 100}
//   packageAddons kept = addonsOnTarget(current, target, held, inst.Cycle);
//   kept.values == {"disk": 100}; kept.cents == 9000           // 90 units above 10 at 1.00 a month

inline constexpr std::string_view kSoldLineUnknown =
    "the purchase line of this instance cannot be told apart in its order";

// The slider values the server was sold with (slider key -> number), read from the line of its
// purchase order that sold it (soldLineOfInstance) as provisioning reads that line: every slider of
// the line's configuration, at its minimum when none was chosen. {} when no line of its order sold
// it (entered by staff) and for a provision plugin's product, which prices no add-on. 409
// kSoldLineUnknown when lines of its order that sold different values cannot be told apart.
Json heldSliderValues(const Service& s, const Instance& inst, const Product& current);

struct packageAddons {
  // The target's sliders as priced and sent: the held values it keeps, else its minimum.
  Json values = Json::object();
  // What they cost per 30 days, and what they add to one cycle of `cycle` (scaled as checkout
  // scales them).
  std::int64_t centsPer30Days = 0;
  std::int64_t cents = 0;
};

// The held values carried to `target`: a value the target's slider of that key allows (range and
// step, as a cart line is checked) is kept. One it cannot hold is refused with 409 when it was
// bought on top of the current package (above the current slider's minimum, or the current package
// has no such slider): "target product does not offer <label>, which this instance holds at <v>" or
// "target product does not allow <label> at <v>, which this instance holds"; a value at the current
// minimum is nothing bought and the target's own configuration applies. The add-on is priced as
// checkout prices a line's (productSliderAddonPrice scaled by resourcePriceForCycle).
packageAddons addonsOnTarget(const Product& current, const Product& target, const Json& held, std::string_view cycle);

Json ListInstanceUpgradeProducts(const Service& s, std::int64_t userID, std::int64_t instanceID);
Json QuoteInstanceUpgrade(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload);
Json QuoteInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, const Json& payload);
// The current size is that disk's own: its newest active paid row, else its size in the node's
// listing of the instance's disks. When neither tells: 409 kDiskSizeUnknown, nothing priced.
Json QuoteResizeInstanceDisk(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t diskID,
                             const Json& payload);

// The product a package change request names (its "product_id", else "target_product_id"); 0
// when it names none.
std::int64_t upgradeTargetID(const Json& payload);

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
