#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "config/bootstrap.h"
#include "env_fixture.h"

namespace orv::config {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class LoadTest : public testing::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    Set("JWT_SECRET_KEY", "test-secret-of-thirty-two-bytes!");
  }

  Bootstrap Load(const Strings& args = {}) { return LoadBootstrap(args, err_); }

  // The message of a failing load.
  std::string Failure(const Strings& args = {}) {
    try {
      Load(args);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "<loaded>";
  }

  std::ostringstream err_;
};

const char kDSNTail[] = "?charset=utf8mb4&parseTime=True&loc=Local";

TEST_F(LoadTest, NoSecretFailsWithEverythingElseDefault) {
  ::unsetenv("JWT_SECRET_KEY");
  EXPECT_EQ(Failure(), "jwt.secret cannot be empty (set JWT_SECRET_KEY)");
}

TEST_F(LoadTest, DefaultsWithOnlyTheSecret) {
  Bootstrap c = Load();
  EXPECT_EQ(c.AppName, "Lumora Cloud Orvane API");
  EXPECT_EQ(c.AppVersion, "0.1.0-orv-skeleton");
  EXPECT_EQ(c.HTTPAddr, ":8080");
  EXPECT_EQ(c.ShutdownTimeout, 10s);
  EXPECT_TRUE(c.DBEnabled);
  EXPECT_EQ(c.DBDSN, std::string("root:@tcp(127.0.0.1:3306)/vexa") + kDSNTail);
  EXPECT_EQ(c.DBDSN, BuiltinDSN());
  EXPECT_TRUE(c.RedisEnabled);
  EXPECT_EQ(c.RedisAddr, "127.0.0.1:6379");
  EXPECT_EQ(c.RedisPassword, "");
  EXPECT_EQ(c.RedisDB, 10);
  EXPECT_EQ(c.JWTSecretKey, "test-secret-of-thirty-two-bytes!");
  EXPECT_EQ(c.JWTAlgorithm, "HS256");
  EXPECT_EQ(c.AccessTokenExpireMinutes, 30);
  EXPECT_EQ(c.RefreshTokenExpireDays, 7);
  EXPECT_EQ(c.GeetestCaptchaID, "");
  EXPECT_EQ(c.GeetestCaptchaKey, "");
  EXPECT_EQ(c.GeetestAPIServer, "https://gcaptcha4.geetest.com");  // the verdict decides sign-in: never in clear
  EXPECT_FALSE(c.GeetestFailOpen);
  EXPECT_EQ(c.SMTPHost, "");
  EXPECT_EQ(c.SMTPPort, 465);
  EXPECT_EQ(c.SMTPUser, "");
  EXPECT_EQ(c.SMTPPassword, "");
  EXPECT_EQ(c.SMTPFromEmail, "");
  EXPECT_EQ(c.SMTPFromName, "");
  EXPECT_FALSE(c.SMTPInsecureSkipTLSVerify);
  EXPECT_EQ(c.PluginDirs, (Strings{"data/plugins", "plugins"}));
  EXPECT_EQ(c.PluginCallTimeout, 30s);
  EXPECT_EQ(c.FrontendURL, "http://localhost:5173");
  EXPECT_EQ(c.ProvisionWorkerInterval, 30s);
  EXPECT_EQ(c.ProvisionWorkerBatchSize, 20);
  EXPECT_EQ(c.ProvisionMaxAttempts, 3);
  EXPECT_EQ(c.SettlementWorkerInterval, 60s);
  EXPECT_EQ(c.SettlementWorkerBatchSize, 100);
  EXPECT_EQ(c.UpstreamActionWorkerInterval, 45s);
  EXPECT_EQ(c.UpstreamActionWorkerBatchSize, 100);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(LoadTest, EveryEnvironmentKeyReachesItsField) {
  Set("APP_NAME", "Shop");
  Set("APP_VERSION", "2.0");
  Set("ORV_SHUTDOWN_TIMEOUT", "15s");
  Set("REDIS_PASSWORD", " rpw ");
  Set("REDIS_DB", "3");
  Set("ACCESS_TOKEN_EXPIRE_MINUTES", "45");
  Set("REFRESH_TOKEN_EXPIRE_DAYS", "14");
  Set("GEETEST_CAPTCHA_ID", "gid");
  Set("GEETEST_CAPTCHA_KEY", "gkey");
  Set("GEETEST_API_SERVER", "http://127.0.0.1:9");
  Set("GEETEST_FAIL_OPEN", "true");
  Set("SMTP_HOST", "smtp.example.com");
  Set("SMTP_PORT", "587");
  Set("SMTP_USER", "u");
  Set("SMTP_PASSWORD", "p");
  Set("SMTP_FROM_EMAIL", "shop@example.com");
  Set("SMTP_FROM_NAME", "Shop");
  Set("SMTP_INSECURE_SKIP_TLS_VERIFY", "1");
  Set("ORV_PLUGIN_TIMEOUT", "5s");
  Set("FRONTEND_URL", "https://shop.example.com");
  Set("ORV_PROVISION_WORKER_INTERVAL", "1m");
  Set("ORV_PROVISION_WORKER_BATCH_SIZE", "5");
  Set("ORV_PROVISION_MAX_ATTEMPTS", "9");
  Set("ORV_SETTLEMENT_WORKER_INTERVAL", "2m");
  Set("ORV_SETTLEMENT_WORKER_BATCH_SIZE", "6");
  Set("ORV_UPSTREAM_ACTION_WORKER_INTERVAL", "3m");
  Set("ORV_UPSTREAM_ACTION_WORKER_BATCH_SIZE", "7");
  Set("ORV_UPSTREAM_CA_FILE", "/etc/orvane/upstream-ca.pem");
  Bootstrap c = Load();
  EXPECT_EQ(c.AppName, "Shop");
  EXPECT_EQ(c.AppVersion, "2.0");
  EXPECT_EQ(c.ShutdownTimeout, 15s);
  EXPECT_EQ(c.RedisPassword, "rpw");
  EXPECT_EQ(c.RedisDB, 3);
  EXPECT_EQ(c.AccessTokenExpireMinutes, 45);
  EXPECT_EQ(c.RefreshTokenExpireDays, 14);
  EXPECT_EQ(c.GeetestCaptchaID, "gid");
  EXPECT_EQ(c.GeetestCaptchaKey, "gkey");
  EXPECT_EQ(c.GeetestAPIServer, "http://127.0.0.1:9");
  EXPECT_TRUE(c.GeetestFailOpen);
  EXPECT_EQ(c.SMTPHost, "smtp.example.com");
  EXPECT_EQ(c.SMTPPort, 587);
  EXPECT_EQ(c.SMTPUser, "u");
  EXPECT_EQ(c.SMTPPassword, "p");
  EXPECT_EQ(c.SMTPFromEmail, "shop@example.com");
  EXPECT_EQ(c.SMTPFromName, "Shop");
  EXPECT_TRUE(c.SMTPInsecureSkipTLSVerify);
  EXPECT_EQ(c.PluginCallTimeout, 5s);
  EXPECT_EQ(c.FrontendURL, "https://shop.example.com");
  EXPECT_EQ(c.ProvisionWorkerInterval, 1min);
  EXPECT_EQ(c.ProvisionWorkerBatchSize, 5);
  EXPECT_EQ(c.ProvisionMaxAttempts, 9);
  EXPECT_EQ(c.SettlementWorkerInterval, 2min);
  EXPECT_EQ(c.SettlementWorkerBatchSize, 6);
  EXPECT_EQ(c.UpstreamActionWorkerInterval, 3min);
  EXPECT_EQ(c.UpstreamActionWorkerBatchSize, 7);
  EXPECT_EQ(c.UpstreamCAFile, "/etc/orvane/upstream-ca.pem");
}

TEST_F(LoadTest, LayersOverrideInOrder) {
  Set("HTTP_ADDR", ":9090");
  Set("ORV_HTTP_ADDR", "  ");
  EXPECT_EQ(Load().HTTPAddr, ":9090");
  Set("ORV_HTTP_ADDR", ":7070");
  EXPECT_EQ(Load().HTTPAddr, ":7070");
  EXPECT_EQ(Load({"-http.addr=:6060"}).HTTPAddr, ":6060");
}

TEST_F(LoadTest, BoolAOverB) {
  struct Case {
    const char* orv;  // ORV_DB_ENABLED, nullptr = unset
    const char* plain;  // DB_ENABLED
    bool want;
  } cases[] = {
      {nullptr, nullptr, true}, {nullptr, "false", false}, {"true", "false", true},
      {"", "false", false},     {" ", nullptr, true},       {"0", "1", false},
  };
  for (const auto& c : cases) {
    ::unsetenv("ORV_DB_ENABLED");
    ::unsetenv("DB_ENABLED");
    if (c.orv) Set("ORV_DB_ENABLED", c.orv);
    if (c.plain) Set("DB_ENABLED", c.plain);
    EXPECT_EQ(Load().DBEnabled, c.want) << (c.orv ? c.orv : "-") << '/' << (c.plain ? c.plain : "-");
  }
  Set("REDIS_ENABLED", "F");
  EXPECT_FALSE(Load().RedisEnabled);
  Set("ORV_REDIS_ENABLED", "T");
  EXPECT_TRUE(Load().RedisEnabled);
}

// A setting that cannot be read stops the load naming its key and value; none is silently
// replaced by its default. A duration without a unit is whole seconds.
TEST_F(LoadTest, UnreadableValuesStopTheLoadNamingTheKey) {
  struct Case {
    const char* key;
    const char* value;
    std::string want;
  } cases[] = {
      {"REDIS_DB", "ten", "REDIS_DB=ten is not a whole number"},
      {"ORV_PLUGIN_TIMEOUT", "1d", "ORV_PLUGIN_TIMEOUT=1d is not a duration"},
      {"ORV_SHUTDOWN_TIMEOUT", "20x", "ORV_SHUTDOWN_TIMEOUT=20x is not a duration"},
      {"ORV_PROVISION_WORKER_INTERVAL", "-5", "ORV_PROVISION_WORKER_INTERVAL=-5 is not a duration"},
      {"ORV_DB_ENABLED", "yes", "ORV_DB_ENABLED=yes is not a boolean"},
      {"SMTP_PORT", "465.0", "SMTP_PORT=465.0 is not a whole number"},
      {"ACCESS_TOKEN_EXPIRE_MINUTES", "30m", "ACCESS_TOKEN_EXPIRE_MINUTES=30m is not a whole number"},
  };
  for (const auto& c : cases) {
    Set(c.key, c.value);
    EXPECT_EQ(Failure().substr(0, c.want.size()), c.want) << c.key;
    ::unsetenv(c.key);
  }
  Set("ORV_SHUTDOWN_TIMEOUT", "30");
  Set("ORV_PLUGIN_TIMEOUT", " 20 ");
  Set("ORV_SETTLEMENT_WORKER_INTERVAL", "1m30s");
  Bootstrap c = Load();
  EXPECT_EQ(c.ShutdownTimeout, 30s);
  EXPECT_EQ(c.PluginCallTimeout, 20s);
  EXPECT_EQ(c.SettlementWorkerInterval, 90s);
  // A flag duration reads the same way.
  EXPECT_EQ(Load({"-shutdown.timeout=15"}).ShutdownTimeout, 15s);
  // The help request is answered whatever the environment holds.
  Set("REDIS_DB", "ten");
  EXPECT_THROW(Load({"--help"}), HelpRequested);
  EXPECT_EQ(Failure(), "REDIS_DB=ten is not a whole number");
}

TEST_F(LoadTest, DSNFromKeysUnlessGivenExplicitly) {
  Set("DB_HOST", "::1");
  Set("DB_PASSWORD", "  secret");
  EXPECT_EQ(Load().DBDSN, std::string("root:  secret@tcp([::1]:3306)/vexa") + kDSNTail);

  Set("DB_DSN", BuiltinDSN());  // the built-in one still gives way to the DB_* keys
  EXPECT_EQ(Load().DBDSN, std::string("root:  secret@tcp([::1]:3306)/vexa") + kDSNTail);

  Set("DB_DSN", " app:pw@tcp(db:3306)/shop ");
  EXPECT_EQ(Load().DBDSN, "app:pw@tcp(db:3306)/shop");
  Set("ORV_DB_DSN", "orv:pw@tcp(db2:3306)/shop");
  EXPECT_EQ(Load().DBDSN, "orv:pw@tcp(db2:3306)/shop");
  EXPECT_EQ(Load({"-db.dsn", "flag:pw@tcp(db3)/x"}).DBDSN, "flag:pw@tcp(db3)/x");
}

TEST_F(LoadTest, RedisAddressRules) {
  Set("REDIS_PORT", "6380");
  EXPECT_EQ(Load().RedisAddr, "127.0.0.1:6380");
  Set("REDIS_HOST", "cache ");
  EXPECT_EQ(Load().RedisAddr, "cache :6380");
  Set("ORV_REDIS_ADDR", " redis:1 ");
  EXPECT_EQ(Load().RedisAddr, "redis:1");
  EXPECT_EQ(Load({"--redis.addr", "r:2"}).RedisAddr, "r:2");
}

TEST_F(LoadTest, PluginDirs) {
  Set("ORV_PLUGIN_DIRS", " a, ,,b , a ");
  EXPECT_EQ(Load().PluginDirs, (Strings{"a", "b", "a"}));
  Set("ORV_PLUGIN_DIRS", ",");
  EXPECT_EQ(Load().PluginDirs, Strings{});
  Set("ORV_PLUGIN_DIRS", "   ");  // blank: the defaults stay
  EXPECT_EQ(Load().PluginDirs, (Strings{"data/plugins", "plugins"}));
  EXPECT_EQ(Load({"-plugin.dirs=x,y", "-plugin.dirs", "z"}).PluginDirs, Strings{"z"});
}

TEST_F(LoadTest, DotEnvFillsOnlyMissingKeys) {
  ::unsetenv("JWT_SECRET_KEY");
  Set("APP_NAME", "from-env");
  WriteFile(".env", "APP_NAME=from-file\nJWT_SECRET_KEY=\"file secret, long enough to start\"\nexport REDIS_DB=4\n");
  Bootstrap c = Load();
  EXPECT_EQ(c.AppName, "from-env");
  EXPECT_EQ(c.JWTSecretKey, "file secret, long enough to start");
  EXPECT_EQ(c.RedisDB, 4);
  EXPECT_EQ(Get("JWT_SECRET_KEY"), "file secret, long enough to start");  // the file stays merged into the environment
}

// A .env that does not parse stops the load, even where the environment alone would start: its keys
// were meant to be read.
TEST_F(LoadTest, ABrokenDotEnvStopsTheLoadNamingItsLine) {
  Set("APP_NAME", "from-env");
  WriteFile(".env", "# shop\nREDIS_DB=4\nBROKEN LINE\n");
  EXPECT_EQ(Failure(), ".env line 3 is not KEY=VALUE (a key of letters, digits, '_', '.' or '-', then '=' and a "
                       "value; quotes must close); nothing from the file was used");
  EXPECT_EQ(Get("REDIS_DB"), std::nullopt);
  std::ostringstream help;
  EXPECT_THROW(LoadBootstrap({"-h"}, help), HelpRequested);  // --help still answers
}

TEST_F(LoadTest, FlagsOverrideEveryFlaggedField) {
  Bootstrap c = Load({"-app.name=N", "-app.version", "V", "-shutdown.timeout=1s", "-db.enabled=false",
                      "-db.dsn=", "-redis.enabled=0", "-redis.addr=", "-redis.password=rp", "-redis.db=0x0f",
                      "-jwt.secret=flag-secret-flag-secret-flag-secret", "-jwt.access-minutes=010", "-jwt.refresh-days=0x2",
                      "-plugin.timeout=2s", "-provision.interval=3s", "-provision.batch-size=4",
                      "-provision.max-attempts=5", "-settlement.interval=6s", "-settlement.batch-size=7",
                      "-upstream-actions.interval=8s", "-upstream-actions.batch-size=9", "ignored", "-nope"});
  EXPECT_EQ(c.AppName, "N");
  EXPECT_EQ(c.AppVersion, "V");
  EXPECT_EQ(c.ShutdownTimeout, 1s);
  EXPECT_FALSE(c.DBEnabled);
  EXPECT_EQ(c.DBDSN, "");  // rule 2 passes with the database off
  EXPECT_FALSE(c.RedisEnabled);
  EXPECT_EQ(c.RedisAddr, "");
  EXPECT_EQ(c.RedisPassword, "rp");
  EXPECT_EQ(c.RedisDB, 15);
  EXPECT_EQ(c.JWTSecretKey, "flag-secret-flag-secret-flag-secret");
  EXPECT_EQ(c.AccessTokenExpireMinutes, 8);
  EXPECT_EQ(c.RefreshTokenExpireDays, 2);
  EXPECT_EQ(c.PluginCallTimeout, 2s);
  EXPECT_EQ(c.ProvisionWorkerInterval, 3s);
  EXPECT_EQ(c.ProvisionWorkerBatchSize, 4);
  EXPECT_EQ(c.ProvisionMaxAttempts, 5);
  EXPECT_EQ(c.SettlementWorkerInterval, 6s);
  EXPECT_EQ(c.SettlementWorkerBatchSize, 7);
  EXPECT_EQ(c.UpstreamActionWorkerInterval, 8s);
  EXPECT_EQ(c.UpstreamActionWorkerBatchSize, 9);
}

TEST_F(LoadTest, ValidationRulesInOrder) {
  const std::string kAccessLifetime =
      "jwt.access-minutes (ACCESS_TOKEN_EXPIRE_MINUTES) must be positive, at most 100 years";
  const std::string kRefreshLifetime = "jwt.refresh-days (REFRESH_TOKEN_EXPIRE_DAYS) must be positive, at most 100 years";
  struct Case {
    Strings args;
    const char* env_key;  // optional extra environment
    const char* env_value;
    std::string want;
  } cases[] = {
      {{"-http.addr="}, nullptr, nullptr, "http.addr cannot be empty"},
      {{"-http.addr=", "-plugin.timeout=0s"}, nullptr, nullptr, "http.addr cannot be empty"},
      {{"-http.addr=8091"}, nullptr, nullptr,
       "http.addr \"8091\" is not host:port (set by -http.addr, ORV_HTTP_ADDR or HTTP_ADDR; for example :8080 or "
       "127.0.0.1:8080)"},
      {{}, "ORV_HTTP_ADDR", "localhost",
       "http.addr \"localhost\" is not host:port (set by -http.addr, ORV_HTTP_ADDR or HTTP_ADDR; for example :8080 "
       "or 127.0.0.1:8080)"},
      {{"-db.dsn="}, nullptr, nullptr, "db.dsn cannot be empty when db.enabled=true"},
      {{"-redis.addr="}, nullptr, nullptr, "redis.addr cannot be empty when redis.enabled=true"},
      {{}, "JWT_ALGORITHM", "hs256", "only JWT_ALGORITHM=HS256 is currently supported"},
      {{"-jwt.secret="}, nullptr, nullptr, "jwt.secret cannot be empty (set JWT_SECRET_KEY)"},
      {{"-jwt.secret=0123456789"}, nullptr, nullptr, "JWT_SECRET_KEY (jwt.secret) must be at least 32 bytes long"},
      {{"-jwt.secret=0123456789012345678901234567890"}, nullptr, nullptr,
       "JWT_SECRET_KEY (jwt.secret) must be at least 32 bytes long"},
      // A lifetime the token maker would silently replace with its default is refused.
      {{}, "ACCESS_TOKEN_EXPIRE_MINUTES", "-5", kAccessLifetime},
      {{"-jwt.access-minutes=0"}, nullptr, nullptr, kAccessLifetime},
      {{"-jwt.access-minutes=52560001"}, nullptr, nullptr, kAccessLifetime},
      {{}, "REFRESH_TOKEN_EXPIRE_DAYS", "0", kRefreshLifetime},
      {{"-jwt.refresh-days=36501"}, nullptr, nullptr, kRefreshLifetime},
      {{"-plugin.timeout=0s"}, nullptr, nullptr, "plugin.timeout must be positive"},
      {{"-provision.interval=-1s"}, nullptr, nullptr, "provision.interval must be positive"},
      {{"-provision.batch-size=0"}, nullptr, nullptr, "provision.batch-size must be positive"},
      {{"-provision.max-attempts=-1"}, nullptr, nullptr, "provision.max-attempts must be positive"},
      {{"-settlement.interval=0"}, nullptr, nullptr, "settlement.interval must be positive"},
      {{"-settlement.batch-size=0"}, nullptr, nullptr, "settlement.batch-size must be positive"},
      {{"-upstream-actions.interval=0"}, nullptr, nullptr, "upstream-actions.interval must be positive"},
      {{"-upstream-actions.batch-size=0"}, nullptr, nullptr, "upstream-actions.batch-size must be positive"},
      {{"-redis.db=abc"}, nullptr, nullptr, "invalid value \"abc\" for flag -redis.db: parse error"},
      {{"-x"}, nullptr, nullptr, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    ::unsetenv("JWT_ALGORITHM");
    ::unsetenv("ORV_HTTP_ADDR");
    ::unsetenv("ACCESS_TOKEN_EXPIRE_MINUTES");
    ::unsetenv("REFRESH_TOKEN_EXPIRE_DAYS");
    if (c.env_key) Set(c.env_key, c.env_value);
    EXPECT_EQ(Failure(c.args), c.want);
  }
}

TEST_F(LoadTest, ASecretOfThirtyTwoBytesIsEnough) {
  Set("JWT_SECRET_KEY", "0123456789");
  EXPECT_EQ(Failure(), "JWT_SECRET_KEY (jwt.secret) must be at least 32 bytes long");
  Set("JWT_SECRET_KEY", "01234567890123456789012345678901");
  EXPECT_EQ(Load().JWTSecretKey, "01234567890123456789012345678901");
}

TEST_F(LoadTest, HelpListsEveryFlagAndHidesSecrets) {
  Set("DB_DSN", "dsnuser:dsnpass@tcp(db)/x");
  Set("REDIS_PASSWORD", "redispass");
  Set("JWT_SECRET_KEY", "jwtsecret");
  EXPECT_EQ(Failure({"-h", "-db.dsn=flagdsn"}), "flag: help requested");
  std::string usage = err_.str();
  EXPECT_EQ(usage.rfind("Usage of orvane:\n", 0), 0u) << usage;

  const std::pair<const char*, const char*> flags[] = {
      {"-app.name string", "application name (default \"Lumora Cloud Orvane API\")"},
      {"-app.version string", "application version"},
      {"-http.addr string", "HTTP listen address (default \":8080\")"},
      {"-shutdown.timeout duration", "graceful shutdown timeout (default 10s)"},
      {"-db.enabled", "enable MySQL connection (default true)"},
      {"-db.dsn string", "MySQL DSN"},
      {"-redis.enabled", "enable Redis connection"},
      {"-redis.addr string", "Redis address"},
      {"-redis.password string", "Redis password"},
      {"-redis.db int", "Redis database number (default 10)"},
      {"-jwt.secret string", "JWT HMAC secret"},
      {"-jwt.access-minutes int", "access token lifetime in minutes"},
      {"-jwt.refresh-days int", "refresh token lifetime in days"},
      {"-plugin.dirs value", "comma-separated plugin install directories (default data/plugins,plugins)"},
      {"-plugin.timeout duration", "plugin call timeout"},
      {"-provision.interval duration", "provision worker scan interval"},
      {"-provision.batch-size int", "provision worker batch size"},
      {"-provision.max-attempts int", "maximum provision attempts before marking provision_failed"},
      {"-settlement.interval duration", "settlement release worker scan interval (default 1m0s)"},
      {"-settlement.batch-size int", "settlement release worker batch size"},
      {"-upstream-actions.interval duration", "upstream action sync worker scan interval"},
      {"-upstream-actions.batch-size int", "upstream action sync worker batch size"},
      {"-upstream.ca-file string", "PEM file of the authorities trusted for https upstream nodes"},
  };
  for (const auto& [head, text] : flags) {
    EXPECT_NE(usage.find(std::string("  ") + head + "\n    \t" + text), std::string::npos) << head;
  }
  size_t entries = 0;
  for (size_t p = usage.find("\n  -"); p != std::string::npos; p = usage.find("\n  -", p + 1)) ++entries;
  EXPECT_EQ(entries, 23u);
  // The secret flags show no default at all.
  for (const char* secret : {"MySQL DSN\n", "Redis password\n", "JWT HMAC secret\n"}) {
    EXPECT_NE(usage.find(secret), std::string::npos) << secret;
  }
  for (const char* value : {"dsnuser", "dsnpass", "flagdsn", "redispass", "jwtsecret", "vexa?charset"}) {
    EXPECT_EQ(usage.find(value), std::string::npos) << value;
  }
}

TEST_F(LoadTest, FlagErrorPrintsErrorThenUsage) {
  EXPECT_EQ(Failure({"-redis.db", "abc"}), "invalid value \"abc\" for flag -redis.db: parse error");
  EXPECT_EQ(err_.str().rfind("invalid value \"abc\" for flag -redis.db: parse error\nUsage of orvane:\n", 0), 0u);
}

}  // namespace
}  // namespace orv::config
