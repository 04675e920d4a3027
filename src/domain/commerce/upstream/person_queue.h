#pragma once
// What waits for a person: the upstream steps and the instances no answer or reading can decide,
// counted on the administrators' dashboard, logged once when each starts waiting and reported by
// the task run that put it there ("awaiting_person" in its summary).
//
//   std::int64_t steps = countStepsAwaitingPerson(s.db);        // the dashboard's counters
//   if (noteIfAwaitingPerson(s, recorded)) ++summary.awaitingPerson;  // logged once, here
//   recheckStepsLeftToAPerson(s, 100);                          // by the upstream_actions task
//
// A step waits for a person while it is `failed` and
//   - it is a paid step (renew, upgrade, disk) whose money is undecided (its order still paid, its
//     effects never applied), or whose money went back before the node showed it done after all
//     (a late effect, late_effects.h), or one the shop sent with no order of its own;
//   - or it is any other step the shop sent on its own (a release, a release's hold, an expiry
//     suspension, a renewal's unsuspend, a disk delete of its own): the server may be running, or
//     stopped, against what was paid for.
// A customer's or a member of staff's own step that failed was answered to them and waits for
// nobody. An administrator's mark-handled or ignore ends the wait.
// An instance waits for a person while it is `provisioning` and its provision log asks for one
// (provisionLogAwaitsPerson): the upstream may hold what it bought, or its product is provisioned
// by hand.

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// The SQL condition on a row `a` of `upstream_action_logs` (an alias fixed by the caller, never
// input) that it waits for a person.
std::string stepAwaitsPersonSQL(std::string_view alias);
bool stepAwaitsPerson(const db::Handle& h, std::int64_t rowID);
std::int64_t countStepsAwaitingPerson(const db::Handle& h);

// When the row (as just recorded `failed`) waits for a person, logs "upstream step waits for a
// person" with what it is and why, and answers true. Called once, where a step starts waiting (its
// send, or the check or reading that failed it, recorded it so). A failure to tell is logged.
bool noteIfAwaitingPerson(const Service& s, const UpstreamActionLog& row);

// Whether an instance's provision log asks a person to look ("…等待人工核对", "…待人工核对", or the
// log of a product provisioned by hand).
bool provisionLogAwaitsPerson(std::string_view provisionLog);
// The same as an SQL condition on a row of `instances` (its own columns), and their count.
std::string instanceAwaitsPersonSQL();
std::int64_t countInstancesAwaitingPerson(const db::Handle& h);

// A release, a suspension (an expiry's or a release's hold) or a disk delete at a node that went to
// a person after its answers stayed busy or said nothing is still read, each no more often than
// every 5 minutes: once the node shows it done (the server gone, suspended; the disk no longer
// listed) it closes as `success` with its local effects, once. A ZJMF cancellation is followed by its
// host reading, a plugin's step cannot be read: neither is read here. Answers how many closed.
// Outside calls are made with no transaction or lock held.
std::int64_t recheckStepsLeftToAPerson(const Service& s, std::int64_t limit);

}  // namespace orv::commerce
