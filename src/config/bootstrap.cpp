#include "config/bootstrap.h"

#include <chrono>
#include <optional>

#include "config/flags.h"
#include "config/listen_address.h"

namespace orv::config {

using namespace std::chrono_literals;

std::string BuiltinDSN() { return "root:@tcp(127.0.0.1:3306)/vexa?charset=utf8mb4&parseTime=True&loc=Local"; }

Bootstrap DefaultBootstrap() {
  Bootstrap c;
  c.AppName = "Lumora Cloud Orvane API";
  c.AppVersion = "0.1.0-orv-skeleton";
  c.HTTPAddr = ":8080";
  c.ShutdownTimeout = 10s;
  c.DBEnabled = true;
  c.DBDSN = BuiltinDSN();
  c.RedisEnabled = true;
  c.RedisAddr = "127.0.0.1:6379";
  c.RedisDB = 10;
  c.JWTAlgorithm = "HS256";
  c.AccessTokenExpireMinutes = 30;
  c.RefreshTokenExpireDays = 7;
  c.GeetestAPIServer = "https://gcaptcha4.geetest.com";
  c.GeetestFailOpen = false;
  c.SMTPPort = 465;
  c.PluginDirs = {"data/plugins", "plugins"};
  c.PluginCallTimeout = 30s;
  c.FrontendURL = kDefaultFrontendURL;
  c.ProvisionWorkerInterval = 30s;
  c.ProvisionWorkerBatchSize = 20;
  c.ProvisionMaxAttempts = 3;
  c.SettlementWorkerInterval = 60s;
  c.SettlementWorkerBatchSize = 100;
  c.UpstreamActionWorkerInterval = 45s;
  c.UpstreamActionWorkerBatchSize = 100;
  return c;
}

void applyEnv(Bootstrap& c) {
  c.AppName = envString("APP_NAME", c.AppName);
  c.AppVersion = envString("APP_VERSION", c.AppVersion);
  c.HTTPAddr = envString("ORV_HTTP_ADDR", envString("HTTP_ADDR", c.HTTPAddr));
  c.ShutdownTimeout = envDuration("ORV_SHUTDOWN_TIMEOUT", c.ShutdownTimeout);
  c.DBEnabled = envBool("ORV_DB_ENABLED", envBool("DB_ENABLED", c.DBEnabled));

  // An explicit DSN wins; otherwise (or when it is just the built-in one) build it from DB_*.
  c.DBDSN = envString("ORV_DB_DSN", envString("DB_DSN", c.DBDSN));
  if (c.DBDSN.empty() || c.DBDSN == BuiltinDSN()) c.DBDSN = mysqlDSNFromEnv();

  c.RedisEnabled = envBool("ORV_REDIS_ENABLED", envBool("REDIS_ENABLED", c.RedisEnabled));
  std::string redisAddr = envString("ORV_REDIS_ADDR", "");
  c.RedisAddr = !redisAddr.empty() ? redisAddr : redisAddrFromEnv(c.RedisAddr);
  c.RedisPassword = envString("REDIS_PASSWORD", c.RedisPassword);
  c.RedisDB = envInt("REDIS_DB", c.RedisDB);

  c.JWTSecretKey = envString("JWT_SECRET_KEY", c.JWTSecretKey);
  c.JWTAlgorithm = envString("JWT_ALGORITHM", c.JWTAlgorithm);
  c.AccessTokenExpireMinutes = envInt("ACCESS_TOKEN_EXPIRE_MINUTES", c.AccessTokenExpireMinutes);
  c.RefreshTokenExpireDays = envInt("REFRESH_TOKEN_EXPIRE_DAYS", c.RefreshTokenExpireDays);

  c.GeetestCaptchaID = envString("GEETEST_CAPTCHA_ID", c.GeetestCaptchaID);
  c.GeetestCaptchaKey = envString("GEETEST_CAPTCHA_KEY", c.GeetestCaptchaKey);
  c.GeetestAPIServer = envString("GEETEST_API_SERVER", c.GeetestAPIServer);
  c.GeetestFailOpen = envBool("GEETEST_FAIL_OPEN", c.GeetestFailOpen);

  c.SMTPHost = envString("SMTP_HOST", c.SMTPHost);
  c.SMTPPort = envInt("SMTP_PORT", c.SMTPPort);
  c.SMTPUser = envString("SMTP_USER", c.SMTPUser);
  c.SMTPPassword = envString("SMTP_PASSWORD", c.SMTPPassword);
  c.SMTPFromEmail = envString("SMTP_FROM_EMAIL", c.SMTPFromEmail);
  c.SMTPFromName = envString("SMTP_FROM_NAME", c.SMTPFromName);
  c.SMTPInsecureSkipTLSVerify = envBool("SMTP_INSECURE_SKIP_TLS_VERIFY", c.SMTPInsecureSkipTLSVerify);

  if (std::string dirs = envString("ORV_PLUGIN_DIRS", ""); !dirs.empty()) c.PluginDirs = splitCSV(dirs);
  c.PluginCallTimeout = envDuration("ORV_PLUGIN_TIMEOUT", c.PluginCallTimeout);
  c.FrontendURL = envString("FRONTEND_URL", kDefaultFrontendURL);

  c.ProvisionWorkerInterval = envDuration("ORV_PROVISION_WORKER_INTERVAL", c.ProvisionWorkerInterval);
  c.ProvisionWorkerBatchSize = envInt("ORV_PROVISION_WORKER_BATCH_SIZE", c.ProvisionWorkerBatchSize);
  c.ProvisionMaxAttempts = envInt("ORV_PROVISION_MAX_ATTEMPTS", c.ProvisionMaxAttempts);
  c.SettlementWorkerInterval = envDuration("ORV_SETTLEMENT_WORKER_INTERVAL", c.SettlementWorkerInterval);
  c.SettlementWorkerBatchSize = envInt("ORV_SETTLEMENT_WORKER_BATCH_SIZE", c.SettlementWorkerBatchSize);
  c.UpstreamActionWorkerInterval = envDuration("ORV_UPSTREAM_ACTION_WORKER_INTERVAL", c.UpstreamActionWorkerInterval);
  c.UpstreamActionWorkerBatchSize = envInt("ORV_UPSTREAM_ACTION_WORKER_BATCH_SIZE", c.UpstreamActionWorkerBatchSize);
  c.UpstreamCAFile = envString("ORV_UPSTREAM_CA_FILE", c.UpstreamCAFile);
}

void Validate(const Bootstrap& c) {
  auto check = [](bool failed, const char* message) {
    if (failed) throw ConfigError(message);
  };
  check(c.HTTPAddr.empty(), "http.addr cannot be empty");
  if (!SplitListenAddress(c.HTTPAddr)) {
    throw ConfigError("http.addr \"" + ValueForMessage(c.HTTPAddr) +
                      "\" is not host:port (set by -http.addr, ORV_HTTP_ADDR or HTTP_ADDR; for example :8080 or "
                      "127.0.0.1:8080)");
  }
  check(c.DBEnabled && c.DBDSN.empty(), "db.dsn cannot be empty when db.enabled=true");
  check(c.RedisEnabled && c.RedisAddr.empty(), "redis.addr cannot be empty when redis.enabled=true");
  check(c.JWTAlgorithm != "HS256", "only JWT_ALGORITHM=HS256 is currently supported");
  check(c.JWTSecretKey.empty(), "jwt.secret cannot be empty (set JWT_SECRET_KEY)");
  // The one secret signs tokens and keys the stored-secret cipher: a short one can be guessed.
  check(c.JWTSecretKey.size() < kMinJWTSecretBytes, "JWT_SECRET_KEY (jwt.secret) must be at least 32 bytes long");
  // A lifetime the token maker would silently replace with its default, or overflow with.
  check(c.AccessTokenExpireMinutes <= 0 || c.AccessTokenExpireMinutes > kMaxAccessTokenMinutes,
        "jwt.access-minutes (ACCESS_TOKEN_EXPIRE_MINUTES) must be positive, at most 100 years");
  check(c.RefreshTokenExpireDays <= 0 || c.RefreshTokenExpireDays > kMaxRefreshTokenDays,
        "jwt.refresh-days (REFRESH_TOKEN_EXPIRE_DAYS) must be positive, at most 100 years");
  check(c.PluginCallTimeout <= Duration::zero(), "plugin.timeout must be positive");
  check(c.ProvisionWorkerInterval <= Duration::zero(), "provision.interval must be positive");
  check(c.ProvisionWorkerBatchSize <= 0, "provision.batch-size must be positive");
  check(c.ProvisionMaxAttempts <= 0, "provision.max-attempts must be positive");
  check(c.SettlementWorkerInterval <= Duration::zero(), "settlement.interval must be positive");
  check(c.SettlementWorkerBatchSize <= 0, "settlement.batch-size must be positive");
  check(c.UpstreamActionWorkerInterval <= Duration::zero(), "upstream-actions.interval must be positive");
  check(c.UpstreamActionWorkerBatchSize <= 0, "upstream-actions.batch-size must be positive");
}

Bootstrap LoadBootstrap(const std::vector<std::string>& args, std::ostream& err) {
  Bootstrap c = DefaultBootstrap();
  // A broken .env or a key that cannot be read is reported after the flags are parsed, so --help
  // still answers. Nothing is read from the environment beside a broken .env: its keys were meant
  // to be there.
  std::optional<ConfigError> envError;
  try {
    LoadDotEnv(".env");
    applyEnv(c);
  } catch (const ConfigError& e) {
    envError = e;
  }

  FlagSet fs("orvane");
  fs.String("app.name", &c.AppName, "application name");
  fs.String("app.version", &c.AppVersion, "application version");
  fs.String("http.addr", &c.HTTPAddr, "HTTP listen address");
  fs.Duration("shutdown.timeout", &c.ShutdownTimeout, "graceful shutdown timeout");
  fs.Bool("db.enabled", &c.DBEnabled, "enable MySQL connection");
  fs.String("db.dsn", &c.DBDSN, "MySQL DSN", /*secret=*/true);
  fs.Bool("redis.enabled", &c.RedisEnabled, "enable Redis connection");
  fs.String("redis.addr", &c.RedisAddr, "Redis address");
  fs.String("redis.password", &c.RedisPassword, "Redis password", /*secret=*/true);
  fs.Int64("redis.db", &c.RedisDB, "Redis database number");
  fs.String("jwt.secret", &c.JWTSecretKey, "JWT HMAC secret", /*secret=*/true);
  fs.Int64("jwt.access-minutes", &c.AccessTokenExpireMinutes, "access token lifetime in minutes");
  fs.Int64("jwt.refresh-days", &c.RefreshTokenExpireDays, "refresh token lifetime in days");
  fs.List("plugin.dirs", &c.PluginDirs, "comma-separated plugin install directories");
  fs.Duration("plugin.timeout", &c.PluginCallTimeout, "plugin call timeout");
  fs.Duration("provision.interval", &c.ProvisionWorkerInterval, "provision worker scan interval");
  fs.Int64("provision.batch-size", &c.ProvisionWorkerBatchSize, "provision worker batch size");
  fs.Int64("provision.max-attempts", &c.ProvisionMaxAttempts,
           "maximum provision attempts before marking provision_failed");
  fs.Duration("settlement.interval", &c.SettlementWorkerInterval, "settlement release worker scan interval");
  fs.Int64("settlement.batch-size", &c.SettlementWorkerBatchSize, "settlement release worker batch size");
  fs.Duration("upstream-actions.interval", &c.UpstreamActionWorkerInterval,
              "upstream action sync worker scan interval");
  fs.Int64("upstream-actions.batch-size", &c.UpstreamActionWorkerBatchSize,
           "upstream action sync worker batch size");
  fs.String("upstream.ca-file", &c.UpstreamCAFile, "PEM file of the authorities trusted for https upstream nodes");
  fs.Parse(args, err);  // arguments after the flags are not used
  if (envError) throw *envError;

  Validate(c);
  return c;
}

}  // namespace orv::config
