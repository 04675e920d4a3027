#pragma once
// What a paid step changes at the upstream instance (`expected_state` of an action row), and
// reading that change back when the step's answer was lost. A reading proves a step only by the
// change itself, measured against what the node showed of the same thing right before the step
// was sent; a value the old server already had proves nothing.
//
// The paying transaction writes what the step changes (one member):
//   {"due": "later"}                           a renewal: the node's due date moves on
//   {"package": {"in_bw": 200}}                an upgrade: the values the target package sets
//                                              differently from the current one
//   {"disk": {"size": 50}}                     a new data disk of that size
//   {"disk": {"id": 7, "size": 80}}            that disk grown to at least that size
//   {"gone": true}                             a release: the instance no longer exists
//   {"unreadable": "why"}                      no reading can tell: an administrator decides
// and the sender adds, right before the call, what the node showed then:
//   "before": {"due": "2027-01-02T00:00:00Z", "disk_ids": [4, 9], "disk_size": 50,
//              "package": {"in_bw": 100}}
// or "before_unreadable": "why" when the node said the server does not exist; a step sent again
// keeps the "before" of its first send. A paid step also
// says whether it went out: "unsent": true from its payment until its sender is about to call,
// then "sent_at": the time of that call (a lost answer's reading is judged against the settle
// period counted from it), and "resends": how often a step that visibly did not happen was sent
// again. Any other step the sender sends carries "sent_at" too (its task's age counts from it).
// Rows written before this form (flat package members such as {"cpu": 4},
// {"due_after": ...}, {"disk": {"size", "not_ids"}}, no send marks) are read the same way.
//
//   Json want = expectedPackageChange(currentParams, targetParams);    // {"package": {...}}
//   want = withReadingBefore(want, detailBeforeSend);                 // by the sender
//   switch (readExpectedEffect(detailNow, want).shown) { ... }

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// A renewal is shown by the node's due date moving past the one it showed before the send.
Json expectedRenewalState();
// An upgrade is shown by the package values that differ between the current and the target
// package's parameters (productConfigParams); when none differ nothing can be read back.
Json expectedPackageChange(const Json& currentParams, const Json& targetParams);
// A new disk of `sizeGB`, not one the node listed before the send.
Json expectedNewDiskState(std::int64_t sizeGB);
// The disk `diskID` at `sizeGB` or more, grown from a smaller size.
Json expectedDiskSizeState(std::int64_t diskID, std::int64_t sizeGB);
// A release: the instance is gone.
Json expectedGoneState();
// No reading can tell whether the step took effect.
Json unreadableEffectState(std::string_view why);

// The reason a row's effect cannot be read, when its expected state says so (or says nothing).
std::optional<std::string> effectUnreadableReason(const Json& expected);

// The ids of the disks an instance detail lists (its "disks", "disk" or "data_disks" list).
std::vector<std::int64_t> listedDiskIDs(const Json& detail);

// Whether the detail lists the disk `diskID`: nullopt when it lists no disks at all, or lists a
// data disk without an id (which may be that one).
std::optional<bool> diskListed(const Json& detail, std::int64_t diskID);

// The size (GB) the detail lists for the disk `diskID`; nullopt when it does not list that disk or
// its size.
std::optional<std::int64_t> listedDiskSize(const Json& detail, std::int64_t diskID);
// The disk a create step of `expected` ({"disk": {"size"}} with its "before" reading) made, as the
// detail now shows it: the one listed disk of that size, not a system disk, whose id was not listed
// before the send nor is in `taken`; nullopt without a reading before, or with none or several, or
// when a data disk of that size (or of no listed size) is listed without an id, or when an id listed
// before the send is no longer listed (other than those in `deletedSince`, deleted by this shop).
std::optional<std::int64_t> createdDiskShown(const Json& detail, const Json& expected,
                                             const std::vector<std::int64_t>& taken,
                                             const std::vector<std::int64_t>& deletedSince = {});

// The expected state with "before" filled from the node's detail read right before the send: the
// due date, the listed disk ids, the resized disk's size, the package values. A member the detail
// does not show is left out (a reading of it cannot prove anything later); only a detail object
// that lists no disks at all records "disk_ids": [] (a server without data disks), and a list
// with a data disk that carries no id records no ids.
Json withReadingBefore(const Json& expected, const Json& detailBefore);
// The expected state with "before_unreadable": the node could not be read before the send.
Json withBeforeUnreadable(const Json& expected, std::string_view why);
// Whether the sender still has to record the node's state before sending: a paid change whose
// expected state names a change and has no "before" yet.
bool needsReadingBefore(const Json& expected);

// The send marks. withSendPending: not sent yet (written with the payment). withSendTime: sent at
// `at` (written right before the call). withoutSend: back to not sent, the reading before
// forgotten (nothing went out after all; it is read again before the next send); a row without
// send marks (written before them) only forgets a failed reading.
Json withSendPending(const Json& expected);
Json withSendTime(const Json& expected, db::Time at);
Json withoutSend(const Json& expected);
// Whether the row was claimed and never sent: its send mark was never written.
bool sendNeverMade(const Json& expected);
// When the step went out; nullopt for one never sent or written before the send marks.
std::optional<db::Time> sendTime(const Json& expected);
// How often the step was sent again after a reading showed it did not happen.
std::int64_t resendCount(const Json& expected);
// The same state, one more resend counted, back to not sent; the reading before the first send is
// kept (withoutSend keeps it too once a resend was counted): every later reading is measured
// against the node as it stood before the step first went out.
Json withResendCounted(const Json& expected);

// Readings that could not be made (the node answered 5xx, timed out): "unread_since" dates the
// first of an unbroken run of them, so a step goes to a person only once they spread over its
// settle time. Any reading the node answers ends the run.
std::optional<db::Time> readingsFailingSince(const Json& expected);
Json withReadingsFailingSince(const Json& expected, db::Time since);  // kept when already set
Json withReadingsAnswered(const Json& expected);

// A paid step whose money went back while the node might still act ("given_back_at"), and what a
// later reading found the node did after all ("late_effect": {"what", ...}).
Json withGivenBack(const Json& expected, db::Time at);
Json withLateEffect(const Json& expected, const Json& effect);

enum class EffectShown { Yes, No, Unreadable };
struct EffectReading {
  EffectShown shown = EffectShown::No;
  std::string why;  // for No and Unreadable
};
// Compares an instance detail (the object of a GET of the instance) with an expected state and
// the reading before the send. Unreadable: no reading before the send, a member the node does not
// show, or nothing the step changes would differ from what the node showed before it.
EffectReading readExpectedEffect(const Json& detail, const Json& expected);

// The instance detail of a GET /clouds/<upstream id> of the row's instance at its node (DCIM, or a
// ZJMF panel's host data). `status` 404 with a null detail when the node says it does not exist;
// any other non-2xx, or a call that failed, throws UpstreamError.
struct UpstreamInstanceReading {
  long status = 0;
  Json detail;
};
UpstreamInstanceReading readUpstreamInstance(const Service& s, const UpstreamActionLog& row);

}  // namespace orv::commerce
