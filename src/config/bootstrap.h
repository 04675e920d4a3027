#pragma once
// The start-up configuration of the server: built-in defaults, then the .env file merged into the
// environment, then environment keys, then command-line flags; validated once and never changed.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "config/duration.h"
#include "config/env.h"
#include "config/error.h"

namespace orv::config {

// A value-initialised record is all zeros; DefaultBootstrap() gives the built-in defaults.
struct Bootstrap {
  std::string AppName;
  std::string AppVersion;
  std::string HTTPAddr;
  Duration ShutdownTimeout{};
  bool DBEnabled = false;
  std::string DBDSN;
  bool RedisEnabled = false;
  std::string RedisAddr;
  std::string RedisPassword;
  int64_t RedisDB = 0;
  std::string JWTSecretKey;
  std::string JWTAlgorithm;
  int64_t AccessTokenExpireMinutes = 0;
  int64_t RefreshTokenExpireDays = 0;
  std::string GeetestCaptchaID;
  std::string GeetestCaptchaKey;
  std::string GeetestAPIServer;
  bool GeetestFailOpen = false;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string SMTPFromEmail;
  std::string SMTPFromName;
  bool SMTPInsecureSkipTLSVerify = false;
  std::vector<std::string> PluginDirs;
  Duration PluginCallTimeout{};
  std::string FrontendURL;
  Duration ProvisionWorkerInterval{};
  int64_t ProvisionWorkerBatchSize = 0;
  int64_t ProvisionMaxAttempts = 0;
  Duration SettlementWorkerInterval{};
  int64_t SettlementWorkerBatchSize = 0;
  Duration UpstreamActionWorkerInterval{};
  int64_t UpstreamActionWorkerBatchSize = 0;
  // PEM file of the authorities trusted for https upstream nodes; empty: the system's store.
  std::string UpstreamCAFile;
};

// Loads the configuration: merges ./.env into the environment, applies defaults, environment keys
// and then `args` (the command-line arguments without the program name), and validates the result.
// Flag errors and the usage text go to `err`. Throws ConfigError with the first failure's message.
Bootstrap LoadBootstrap(const std::vector<std::string>& args, std::ostream& err = std::cerr);

// The built-in defaults, plugin directories included; JWTSecretKey is empty.
Bootstrap DefaultBootstrap();

// Overwrites fields from the environment keys that set them; a value that cannot be read throws
// ConfigError naming its key.
void applyEnv(Bootstrap& cfg);

// The shortest signing secret the server starts with.
inline constexpr std::size_t kMinJWTSecretBytes = 32;
// Token lifetimes above these (100 years) are refused: the expiry would not fit a timestamp sum.
inline constexpr std::int64_t kMaxAccessTokenMinutes = 100LL * 365 * 24 * 60;
inline constexpr std::int64_t kMaxRefreshTokenDays = 100LL * 365;

// Throws ConfigError with the message of the first failed check (a JWTSecretKey shorter than
// kMinJWTSecretBytes among them).
void Validate(const Bootstrap& cfg);

// The DSN for root with an empty password at 127.0.0.1:3306, database vexa.
std::string BuiltinDSN();

// The front-end address used when FRONTEND_URL is not set.
inline constexpr const char* kDefaultFrontendURL = "http://localhost:5173";

}  // namespace orv::config
