#pragma once
// What a caller does with a failed plugin call. A plugin's output (its standard error, a stray
// line, a cut answer, an error object's message) may quote its own request: configuration values
// such as a provider's app code, the person being checked, tokens. So it never goes into a reply
// or a stored reason: every call site answers with a fixed text of its own, and the failure goes
// to the log only, through FailureScrubber, cut to a few KiB.
//
//   plugins::FailureScrubber scrub(request.Config);
//   scrub.Personal(realName).Personal(idCardNo);
//   try { ... plugins_->VerifyIdentity(id, request) ... }
//   catch (const std::exception& e) {
//     plugins::LogCallFailure(logger_.get(), "verification plugin call failed", id, "verification.verify", e, scrub);
//     if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) ... 503 busy text ...
//   }

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "plugins/manifest.h"

namespace orv::plugins {

// The longest failure text a log line carries.
inline constexpr std::size_t kFailureLogBytes = 4096;

// What a failed call tells its caller about the plugin's side.
enum class CallOutcome {
  Busy,      // no process slot was free within the wait: nothing was started
  TimedOut,  // killed at its deadline: the plugin may have acted (and a provider charged)
  NoAnswer,  // nothing usable came back: refused by the host before the start (not installed,
             // disabled, bad manifest), not started, crashed, an unreadable or cut answer, an
             // error object in place of a result
};

// Busy and CallTimeout by kind; every other failure (any exception) is NoAnswer.
CallOutcome OutcomeOf(const std::exception& e);

// A short word for the log: "busy", "timeout", "failed", "invalid_response", ...
std::string_view FailureKindName(const std::exception& e);

// Removes from a plugin's failure text what no log line may hold, then cuts it to
// kFailureLogBytes (not inside a UTF-8 sequence):
// - every value of the call's configuration (text and number leaves at any depth, at least four
//   bytes long), also percent-encoded and JSON-escaped, and however a URL, a form or a JSON text
//   wrote each of its bytes (the byte itself, %XX in either case, "+" for a blank, a backslash
//   before it: encoders that keep "/" or "!*'()" as they are, PHP's "\/");
// - the personal values given (names, ID numbers, phone numbers, addresses), the same ways;
// - the value after any name that looks like it carries a credential (one holding secret,
//   password, passwd, token or private; key, appcode and names ending in a key word; sign,
//   signature, authorization, credential, cookie, code, ticket) in "name=value", "name: value" and
//   "\"name\": \"value\"" forms, and the credential after "Bearer", "Basic", "APPCODE", "Token";
// - anything shaped like an ID-card number (15 or 18 characters), a mainland mobile number (11
//   digits from 1), an e-mail address, or a token (32 or more letters, digits and "+/=_-." with
//   both letters and digits).
// Each removal reads "***".
//
// The same values clear a peer's words that are kept or shown (a provider's refusal, a node's reply):
// ScrubKnown and ScrubKnownIn replace only the values given, so that ids, addresses and numbers in
// the rest stay readable. Besides the three forms above, a value is found however a URL, a form or
// a JSON text wrote each of its bytes (the byte itself, %XX in either case, "+" for a blank, a
// backslash before it), as encoders that keep "/" or "!*'()" as they are, or PHP's "\/", write it.
class FailureScrubber {
 public:
  FailureScrubber() = default;
  explicit FailureScrubber(const Json& config) { Config(config); }

  FailureScrubber& Config(const Json& config);
  FailureScrubber& Personal(std::string_view value);
  // One secret the shop holds for the peer (a stored key, a password, a token it issued), at
  // least four bytes long.
  FailureScrubber& Secret(std::string_view value);

  std::string Scrub(std::string_view text) const;
  // The text with every value given replaced by "***"; nothing else changed, nothing cut.
  std::string ScrubKnown(std::string_view text) const;
  // A copy of the JSON value with ScrubKnown applied to every text at any depth (member names
  // stay); numbers and other values unchanged.
  Json ScrubKnownIn(const Json& value) const;
  bool empty() const { return values_.empty(); }

 private:
  void Add(std::string_view value, std::size_t minBytes);

  std::vector<std::string> values_;  // every form, longer first
  std::vector<std::string> plain_;   // the values as given, longer first
};

// A fixed text of a failed call for staff, without anything the plugin wrote:
//   "plugin <id> call <method> failed"                (did not start, crashed, error object)
//   "plugin <id> call <method> timed out"
//   "plugin <id> call <method> busy"
//   "plugin <id> returned invalid json-rpc response"  (unreadable, cut, does not fit, too long)
// The host's refusals before a start (not found, disabled, capability missing, bad manifest,
// unsupported runtime, file errors) and errors of this system keep their own texts: they hold
// no plugin output.
std::string FixedFailureText(const std::exception& e, std::string_view pluginID, std::string_view method);

// `e` again as a plugins::Error of the same kind carrying FixedFailureText (anything else as it
// is), for callers that hand plugin failures on to staff replies or stored rows.
[[noreturn]] void RethrowWithFixedText(const std::exception& e, std::string_view pluginID, std::string_view method);

// Logs a failed call at warn level: `message` with the attributes plugin, method, kind and the
// scrubbed error text. No logger: nothing.
void LogCallFailure(log::Logger* logger, std::string_view message, std::string_view pluginID, std::string_view method,
                    const std::exception& e, const FailureScrubber& scrub);

}  // namespace orv::plugins
