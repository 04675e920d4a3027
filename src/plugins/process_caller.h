#pragma once
// One plugin call = one child process: the JSON-RPC 2.0 request on its standard input, one
// response on its standard output, a deadline, capped output.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "plugins/manifest.h"

namespace orv::plugins {

// Receives the "result" member of a response (never called for an absent or null result).
// Throws any std::exception when the value does not fit the caller's record.
using ResultDecoder = std::function<void(const Json& result)>;

// How the plugin service runs a resolved plugin; tests and other packages fake it.
class Caller {
 public:
  virtual ~Caller() = default;
  // `params` absent: the request carries no "params". `result` empty: the result is not wanted.
  // Throws plugins::Error.
  virtual void Call(const Manifest& manifest, const std::string& method, const std::optional<Json>& params,
                    const ResultDecoder& result) = 0;
  // Ends the calls still running and refuses new ones (the server is stopping).
  virtual void Stop() {}
};

// Cap of the child's standard output (1 MiB): an answer past it is no answer.
inline constexpr std::size_t kPluginOutputLimit = 1 << 20;
// What is kept of the child's standard error (the rest is read and dropped; it never fails a
// call), and how much of standard error or of an unreadable standard output an error text quotes.
inline constexpr std::size_t kPluginErrorOutputLimit = 64 << 10;
inline constexpr std::size_t kPluginErrorQuoteBytes = 8 << 10;
// The only environment variables a child gets from the server, when set there.
inline constexpr std::array<std::string_view, 8> pluginEnvironmentKeys = {
    "PATH", "TEMP", "TMP", "TMPDIR", "LANG", "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"};
inline constexpr std::chrono::seconds kDefaultPluginCallTimeout{30};

// The methods that anonymous call-backs start (a payment gateway's, a verification provider's).
// Each counts against slots of its own, never against its capability's: callers nobody signed in
// must not take the slots a customer's own call (a top-up's payment.create) needs.
inline constexpr std::array<std::string_view, 2> kCallbackMethods = {"payment.notify", "verification.handle_notify"};

// The slot group a method counts against: the method itself for a call-back (kCallbackMethods),
// else its capability, the part before the first dot ("payment.create" against "payment").
std::string_view SlotGroupOf(std::string_view method);

// How many plugin processes may run at once, per slot group (SlotGroupOf).
struct ProcessLimits {
  int per_capability = 32;  // below 1: no bound
  // Overrides by group name ("payment", "payment.notify"). A call-back group without one takes its
  // capability's bound: "payment=4" is four payment.create and four payment.notify at once.
  std::map<std::string, int, std::less<>> capabilities;
  // Call-backs that name nothing the shop can read (see UnnamedCallback) run apart from their
  // group, at most this many at once per plugin and per caller address (below 1: no bound). Set as
  // "unnamed.plugin=N" and "unnamed.caller=N".
  int unnamed_per_plugin = 8;
  int unnamed_per_caller = 4;
  // Call-backs naming what one customer holds open (see OwnedCallback) count against their group
  // and against this many at once per customer (below 1: no bound). Set as "named.owner=N".
  int named_per_owner = 4;
  // How long a call waits for a free slot, unless it is made under PatientSlotWait (which waits
  // up to its own call timeout). Short, so that a burst of callers of a busy plugin is answered
  // at once instead of holding every handler thread.
  std::chrono::nanoseconds short_wait = std::chrono::milliseconds(50);

  int For(std::string_view group) const;
};

// "32", "payment=4" or "32,payment=4,payment.notify=8,unnamed.caller=1": a bare number for every
// group, and name=number for one (unnamed.plugin and unnamed.caller set the bounds of unnamed
// call-backs, named.owner that of one customer's named ones). Throws std::invalid_argument for
// anything else.
ProcessLimits ParseProcessLimits(std::string_view text, ProcessLimits base = {});

// The one slot policy of plugin calls. A call waits at most ProcessLimits::short_wait for a free
// process slot of its group, then fails with Busy, which every route answers 503 "服务繁忙，
// 请稍后重试": a request (of a customer, a gateway, anyone) never holds a handler thread while a
// slow plugin holds the slots. While a PatientSlotWait lives, calls made on its thread wait for a
// slot up to their own call timeout instead: for the named tasks, which work through a batch for
// staff and would rather wait than fail an item.
class PatientSlotWait {
 public:
  PatientSlotWait();
  ~PatientSlotWait();
  PatientSlotWait(const PatientSlotWait&) = delete;
  PatientSlotWait& operator=(const PatientSlotWait&) = delete;
  static bool Active();

 private:
  bool previous_;
};

// A call-back whose sender names nothing the shop can read (no order, no session it holds): anyone
// can send one, and only the plugin can tell a paid one from noise. While one lives, the call-back
// methods (kCallbackMethods) called on its thread run in slots of their own, never in their
// group's (which are left to call-backs naming what the shop holds open), at most
// ProcessLimits::unnamed_per_plugin at once per plugin and unnamed_per_caller per caller address;
// past either bound a call fails with Busy like any other.
class UnnamedCallback {
 public:
  // `callerAddress`: the real client address the request came from.
  explicit UnnamedCallback(std::string callerAddress);
  ~UnnamedCallback();
  UnnamedCallback(const UnnamedCallback&) = delete;
  UnnamedCallback& operator=(const UnnamedCallback&) = delete;
  // The caller address of the one living on this thread; null when none does.
  static const std::string* CallerAddress();

 private:
  std::string address_;
  const std::string* previous_;
};

// A call-back naming an order or session the shop holds open for one customer: a customer can
// open orders of their own and have call-backs sent naming them, so while one lives the call-back
// methods called on its thread count against their group and also against that customer's own
// bound (ProcessLimits::named_per_owner): one customer's call-backs never take every slot of the
// group from the paid call-backs of others. Past the bound a call fails with Busy.
class OwnedCallback {
 public:
  // `owner`: who holds what the call-back names (a user id as text).
  explicit OwnedCallback(std::string owner);
  ~OwnedCallback();
  OwnedCallback(const OwnedCallback&) = delete;
  OwnedCallback& operator=(const OwnedCallback&) = delete;
  // The owner of the one living on this thread; null when none does.
  static const std::string* Owner();

 private:
  std::string owner_;
  const std::string* previous_;
};

// Starts the manifest's executable (resolved inside the plugin directory, a regular file) with
// no arguments, the plugin directory as working directory and only pluginEnvironmentKeys, in
// its own process group. At the deadline the group is killed and the child reaped.
// Errors (message texts fixed):
//   RuntimeUnsupported "plugin runtime unsupported: <runtime>"
//   InvalidManifest    "invalid plugin manifest: entry for <platform>" / "...: unsafe path <p>" /
//                      "...: plugin entry is not a regular file"
//   Other              "resolve plugin directory: ..." / "resolve plugin entry: ..."
//   CallTimeout        "plugin <id> call <method> timed out: deadline exceeded after <n>ms"
//   CallFailed         "plugin <id> call <method> failed: <stderr, or exit status / start error>"
//   OutputLimit        "plugin <id> call <method> exceeded output limit" (standard output only)
//   InvalidResponse    "plugin <id> returned invalid json-rpc response: <decoder error>: <stdout>"
//   RemoteError        "plugin <id> <method> error <code>: <message>"
//   ResultDecode       "plugin <id> <method> result decode failed: <decoder error>"
//   Busy               "plugin <id> call <method> busy: <n> <capability> processes running" (an
//                      unnamed call-back: "...: <n> unnamed <method> of plugin <id> processes
//                      running", or "... from <address> processes running")
// Standard error and standard output are quoted cut to kPluginErrorQuoteBytes. These texts are
// for the log (through plugins::FailureScrubber), never for a reply or a stored reason.
// Past the limits, a call waits for a slot (see PatientSlotWait) before anything starts.
class ProcessCaller final : public Caller {
 public:
  // A timeout of zero or less becomes kDefaultPluginCallTimeout.
  ProcessCaller(std::chrono::nanoseconds timeout, log::LoggerPtr logger, ProcessLimits limits = {});

  std::chrono::nanoseconds Timeout() const { return timeout_; }

  void Call(const Manifest& manifest, const std::string& method, const std::optional<Json>& params,
            const ResultDecoder& result) override;
  // Kills the process group of every call still running (each call then fails as a killed
  // child) and fails later calls at once with CallFailed "...: plugin calls stopped".
  void Stop() override;

  struct State;
  // One bound a call counts against: a slot group (or an unnamed call-back's plugin or caller) and
  // how many of it may run at once.
  struct SlotClaim {
    std::string key;
    int limit;
  };

 private:
  std::vector<SlotClaim> slotClaims(const Manifest& m, std::string_view method) const;

  std::chrono::nanoseconds timeout_;
  log::LoggerPtr logger_;
  ProcessLimits limits_;
  std::shared_ptr<State> state_;
};

// Passes when `path`, made absolute and cleaned, lies at or below `root`; else throws
// InvalidManifest "invalid plugin manifest: unsafe path <path>".
void ensureWithin(std::string_view root, std::string_view path);

// Why the plugin could not be started as it stands ("" when it can): a runtime other than a
// process, or an entry for this platform that does not resolve to a regular file inside its
// folder. What a call checks before it starts anything, asked of a package before it is served.
std::string StartProblem(const Manifest& m);

}  // namespace orv::plugins
