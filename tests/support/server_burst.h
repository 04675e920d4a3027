#pragma once
// A burst of requests at once against a real server (its worker pool and queue, not a direct
// router call), with an unrelated route asked meanwhile: for tests that a slow outside party
// cannot take every handler thread. The outside party holds every call it gets until the pings
// have their answers (`release`), so a ping answered at all was answered while the burst held
// what it could; no clock decides.
//
//   root.Hold("p");
//   auto result = testsupport::RunBurst(tree->AsHandler(), {"POST", "/api/v1/recharge/notify/p", body, "application/json"},
//                                       300, "/api/v1/ping", [&] { root.Release("p"); });
//   testsupport::ExpectServedOrBusy(result, 4, 16);

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace orv::testsupport {

struct BurstRequest {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string contentType;
};

struct BurstReply {
  unsigned status = 0;
  std::string body;
};

struct BurstResult {
  std::vector<BurstReply> replies;                   // one per request of the burst, in order
  std::vector<BurstReply> pings;                     // the unrelated route's replies
};

// Serves `handler` on 127.0.0.1 with `workers` handler threads, sends `calls` copies of `request`
// at once, each on its own connection, and while they run asks GET `pingTarget` five times, 200 ms
// apart; then calls `release`. Returns when every request has its reply and the server has
// stopped. A request without its reply after testsupport::kWaitDeadline counts as unanswered
// (status 0).
BurstResult RunBurst(http::Handler handler, const BurstRequest& request, int calls, const std::string& pingTarget,
                     const std::function<void()>& release, std::size_t workers = 16);

// The verdict on a burst against a plugin holding its few process slots: the unrelated route
// answered 200 every time while the plugin held them, and every call of the burst was either
// served (between `minServed` and `maxServed` of them: those that found a slot, a few slots
// turning over once released) or answered 503 with the busy text, none 500.
void ExpectServedOrBusy(const BurstResult& burst, int minServed, int maxServed);

}  // namespace orv::testsupport
