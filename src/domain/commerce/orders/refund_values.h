#pragma once
// What one paid order bought of one server, valued for its refund at that order's own price, never
// at what the server costs today (an upgrade raises the server's unit price, a disk its renewal):
//   - a purchase: its line's unit price with add-ons (items_snapshot unit_price_cents +
//     addon_price_cents), per billing period, for the time the server has;
//   - a renewal: its unit price per period, for the periods it added (one charged less than unit x
//     cycles, its resources paid for the term rounded once: what it was charged over those periods);
//   - a package upgrade or a disk (new or resized): what it was charged, spread evenly over the time
//     it was charged for (from its quote to the expiry that quote saw, however many periods).
// A purchase and a renewal buy time, so across the orders of one refund run each second of a
// server goes back once: the renewals, refunded newest first and before the purchase, give back
// the latest seconds and they are booked against the server (InstanceCredits). An upgrade or a
// disk buys a higher price for the time it was charged for and takes no time from the others; its
// refund gives back the unused share of its charge, never more than it was charged.
// A server never delivered (no expiry, still provisioning or pending) has used nothing of what any
// order bought of it.
//
//   std::int64_t left = instanceRemainingValue(order, inst, now, &credited);   // list cents
//   creditInstances(credited, order, instances, policy.ShareOf, now);

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

struct boughtRate {
  std::int64_t perPeriod = 0;  // list cents per `period`
  bool buysTime = true;        // a purchase or renewal; false: an upgrade or disk
  // An upgrade or disk: where the time it was charged for ends (the expiry its quote saw).
  std::optional<db::Time> chargedUntil;
  // Seconds `perPeriod` stands for: an upgrade or disk, the time it was charged for (its charge is
  // perPeriod); a renewal charged less than unit x cycles, its cycles' seconds; 0 for the server's
  // billing period.
  std::int64_t period = 0;
};

// What `order` bought of `inst`. The entry naming the instance decides (upgrade, disk, renewal;
// other kinds buy time at the order's own amount); without one, the instance is the order's own
// purchase, priced by its line (found by the product and cycle it was bought with; the instance's
// unit price when the line carries no price or the lines of that product differ). An upgrade or
// disk: its quote's charge (the order's own amount when the quote names none) over the time from
// its quote to the expiry the quote saw (charged_until; else the quote's remaining_seconds or
// remaining_days from the order; a quote saying neither, one period from the order). A renewal
// without a price counts the instance's unit price; one whose item_total_cents is below its unit
// price x cycles, that total over its cycles' seconds.
boughtRate boughtRateOf(const Order& order, const Instance& inst);

// No expiry yet, still "provisioning" or "pending", and nothing the upstream may hold for it (no
// upstream id, no create sent without its answer): the server was never delivered. One the
// upstream may already run could have been used.
bool undeliveredInstance(const Instance& inst);

// Seconds of a server's remaining time already given back by earlier refunds of one run, by
// instance id; they come off what a later purchase or renewal of the run gives back.
using InstanceCredits = std::map<std::int64_t, std::int64_t>;

// The list value `order` still holds in `inst`: its price per period × the whole seconds left ÷
// the period (remainder dropped; a purchase or renewal less the seconds `credited` holds; an
// upgrade or disk only up to its chargedUntil, so never above its charge), 0 without time left; an
// undelivered server: the whole price of one period.
std::int64_t instanceRemainingValue(const Order& order, const Instance& inst, db::Time now,
                                    const InstanceCredits* credited = nullptr);

// Books `amount` (list cents given back by a purchase or renewal of the run) against the instances
// in turn, each up to its remaining value, as the seconds that value stands for (rounded up, so no
// second is paid twice). An upgrade or disk books nothing.
void creditInstances(InstanceCredits& credited, const Order& order, const std::vector<Instance>& instances,
                     std::int64_t amount, db::Time now);

}  // namespace orv::commerce
