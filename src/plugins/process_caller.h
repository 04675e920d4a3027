#pragma once
// One plugin call = one child process: the JSON-RPC 2.0 request on its standard input, one
// response on its standard output, a deadline, capped output.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
};

// Cap of each of the child's standard output and standard error (1 MiB).
inline constexpr std::size_t kPluginOutputLimit = 1 << 20;
// The only environment variables a child gets from the server, when set there.
inline constexpr std::array<std::string_view, 8> pluginEnvironmentKeys = {
    "PATH", "TEMP", "TMP", "TMPDIR", "LANG", "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"};
inline constexpr std::chrono::seconds kDefaultPluginCallTimeout{30};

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
//   OutputLimit        "plugin <id> call <method> exceeded output limit"
//   InvalidResponse    "plugin <id> returned invalid json-rpc response: <decoder error>: <stdout>"
//   RemoteError        "plugin <id> <method> error <code>: <message>"
//   ResultDecode       "plugin <id> <method> result decode failed: <decoder error>"
class ProcessCaller final : public Caller {
 public:
  // A timeout of zero or less becomes kDefaultPluginCallTimeout.
  ProcessCaller(std::chrono::nanoseconds timeout, log::LoggerPtr logger);

  std::chrono::nanoseconds Timeout() const { return timeout_; }

  void Call(const Manifest& manifest, const std::string& method, const std::optional<Json>& params,
            const ResultDecoder& result) override;

 private:
  std::chrono::nanoseconds timeout_;
  log::LoggerPtr logger_;
};

// Passes when `path`, made absolute and cleaned, lies at or below `root`; else throws
// InvalidManifest "invalid plugin manifest: unsafe path <path>".
void ensureWithin(std::string_view root, std::string_view path);

}  // namespace orv::plugins
