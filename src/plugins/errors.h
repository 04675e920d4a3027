#pragma once
// Errors of the plugin host. Every failure is a `plugins::Error`; its kind says which sentinel it
// wraps, so callers branch on `kind()` while the message carries the whole wrapped text, e.g.
// "plugin disabled: aliyun_sms".

#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::plugins {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    // The five sentinels; their bare texts are given by SentinelText.
    NotFound,            // "plugin not found"
    InvalidManifest,     // "invalid plugin manifest"
    CapabilityMissing,   // "plugin capability missing"
    Disabled,            // "plugin disabled"
    RuntimeUnsupported,  // "plugin runtime unsupported"
    // Plain failures of a process call (no sentinel in the text).
    CallFailed,       // child did not start or exited non-zero
    CallTimeout,      // child killed at the call deadline
    OutputLimit,      // more than 1 MiB on standard output or error
    InvalidResponse,  // standard output is not one JSON-RPC response
    RemoteError,      // the response carried an error object
    ResultDecode,     // the result did not fit the result record
    Busy,             // no free process slot for the capability within the wait
    // File-system and other failures, passed on as they came.
    Other,
  };

  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

  // The bare sentinel itself, e.g. Sentinel(Kind::NotFound).what() == "plugin not found".
  static Error Sentinel(Kind kind);
  // The sentinel wrapped with detail: "<sentinel text>: <detail>".
  static Error Wrap(Kind kind, std::string_view detail);

 private:
  Kind kind_;
};

// The sentinel text of a kind; empty for the kinds that are not sentinels.
std::string_view SentinelText(Error::Kind kind);

// True when `e` is a plugins::Error of that kind (for handlers that catch std::exception).
bool IsKind(const std::exception& e, Error::Kind kind);

}  // namespace orv::plugins
