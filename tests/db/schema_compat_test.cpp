// The start-up compatibility step against scratch databases of its own: empty ones, one loaded
// from schema/, and ones shaped like older releases.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/schema_compat.h"
#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/identifiers.h"
#include "support/readiness.h"

namespace orv::db {
namespace {

using testsupport::QuoteIdentifier;

const std::vector<std::string> kStartupTables = {"notifications",     "announcements",    "announcement_reads",
                                                 "activities",        "activity_products", "user_oauth_connections",
                                                 "stored_files",      "stored_file_chunks"};

// Minimal finance tables of an older release: just the columns the added indexes cover.
constexpr const char* kOldFinanceTables[] = {
    "CREATE TABLE recharge_orders (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, status VARCHAR(32) NOT NULL,"
    " channel VARCHAR(64) NOT NULL, updated_at DATETIME NOT NULL)",
    "CREATE TABLE balance_logs (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, user_id BIGINT NOT NULL,"
    " change_type VARCHAR(32) NOT NULL)",
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path SourceDir() {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  return src && *src ? std::filesystem::path(src) : std::filesystem::current_path();
}

// A database of this test's own, dropped when the object goes away.
class ScratchDB {
 public:
  ScratchDB(const std::string& suffix, const std::string& charset) {
    name_ = "orv_compat_" + std::to_string(::getpid()) + "_" + suffix;
    Admin().Exec("DROP DATABASE IF EXISTS " + QuoteIdentifier(name_));
    Admin().Exec("CREATE DATABASE " + QuoteIdentifier(name_) + " CHARACTER SET " + charset);
    DSNParts parts = testsupport::TestServerDSN();
    parts.database = name_;
    PoolOptions opts;
    opts.max_open = 4;
    pool_ = Pool::Open(parts, opts);
  }
  ~ScratchDB() {
    pool_.Close();
    try {
      Admin().Exec("DROP DATABASE IF EXISTS " + QuoteIdentifier(name_));
    } catch (...) {
    }
  }

  Pool& pool() { return pool_; }
  const std::string& name() const { return name_; }

  void LoadSchema() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(SourceDir() / "schema")) {
      if (e.path().extension() == ".sql") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    Conn conn = pool_.Acquire();
    conn.Discard();
    for (const auto& f : files) conn.ExecScript(ReadFile(f));
  }

  std::vector<std::string> Tables() {
    std::vector<std::string> out;
    for (const auto& r : pool_.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
                                     " ORDER BY TABLE_NAME")) {
      out.push_back(r.Get<std::string>(0));
    }
    return out;
  }
  bool HasTable(const std::string& t) {
    auto tables = Tables();
    return std::find(tables.begin(), tables.end(), t) != tables.end();
  }

  std::string ShowCreate(const std::string& table) {
    auto row = pool_.QueryRow("SHOW CREATE TABLE " + QuoteIdentifier(table));
    std::string s = row->Get<std::string>(1);
    // The counter differs between databases that held rows; it is not part of the shape.
    auto pos = s.find(" AUTO_INCREMENT=");
    if (pos != std::string::npos) s.erase(pos, s.find(' ', pos + 1) - pos);
    return s;
  }

  std::string IndexColumns(const std::string& table, const std::string& index) {
    auto row = pool_.QueryRow(
        "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS"
        " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ?",
        {table, index});
    return row && !row->IsNull(0) ? row->Get<std::string>(0) : "";
  }

 private:
  static Pool& Admin() {
    static Pool admin = [] {
      PoolOptions opts;
      opts.max_open = 1;
      return Pool::Open(testsupport::TestServerDSN(), opts);
    }();
    return admin;
  }

  std::string name_;
  Pool pool_;
};

// The DDL counters of one session.
std::map<std::string, std::int64_t> DDLCounters(Conn& conn) {
  std::map<std::string, std::int64_t> out;
  for (const auto& r : conn.Query("SHOW SESSION STATUS WHERE Variable_name IN "
                                  "('Com_create_table', 'Com_alter_table', 'Com_create_index', 'Com_drop_table')")) {
    out[r.Get<std::string>(0)] = r.Get<std::int64_t>(1);
  }
  return out;
}

// Runs the step on one connection and reports whether it issued any DDL there.
bool RunIssuesDDL(Pool& pool, const log::LoggerPtr& logger) {
  Conn conn = pool.Acquire();
  auto before = DDLCounters(conn);
  EnsureCompatibility(Handle(conn), logger);
  return DDLCounters(conn) != before;
}

// Whether a line of `log` holding `message` names `id` in the field `field`.
bool LoggedWithId(const std::string& log, std::string_view message, std::int64_t id, std::string_view field = "id") {
  std::istringstream lines(log);
  const std::string named = " " + std::string(field) + "=" + std::to_string(id);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(message) == std::string::npos) continue;
    const auto at = line.find(named);
    if (at != std::string::npos && (at + named.size() == line.size() || line[at + named.size()] == ' ')) return true;
  }
  return false;
}

log::LoggerPtr CaptureLogger(std::ostringstream& out) { return std::make_shared<log::Logger>(out, log::Level::Info); }

TEST(SchemaCompatTest, DatabaseFromSchemaFilesNeedsNoChange) {
  ScratchDB db("schema", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  db.LoadSchema();
  std::ostringstream log;
  EXPECT_FALSE(RunIssuesDDL(db.pool(), CaptureLogger(log)));
  EXPECT_FALSE(RunIssuesDDL(db.pool(), CaptureLogger(log)));
  EXPECT_EQ(log.str().find("schema compatibility"), std::string::npos) << log.str();
}

TEST(SchemaCompatTest, EmptyDatabaseGetsTheTablesOfTheSchemaFilesAndASecondRunChangesNothing) {
  ScratchDB reference("ref", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  reference.LoadSchema();
  // Another default character set, so the created tables must name theirs.
  ScratchDB db("empty", "latin1");
  for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);

  std::ostringstream log;
  EXPECT_TRUE(RunIssuesDDL(db.pool(), CaptureLogger(log)));
  for (const auto& t : kStartupTables) {
    ASSERT_TRUE(db.HasTable(t)) << t;
    EXPECT_EQ(db.ShowCreate(t), reference.ShowCreate(t)) << t;
  }
  auto odd = db.pool().Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
      " AND TABLE_NAME IN ('notifications', 'announcements', 'announcement_reads', 'activities',"
      " 'activity_products', 'user_oauth_connections', 'stored_files', 'stored_file_chunks')"
      " AND (ENGINE <> 'InnoDB' OR TABLE_COLLATION <> 'utf8mb4_unicode_ci')");
  EXPECT_TRUE(odd.empty());

  const std::vector<std::tuple<std::string, std::string, std::string>> finance = {
      {"recharge_orders", "idx_recharge_orders_status_id", "status,id"},
      {"recharge_orders", "idx_recharge_orders_channel_id", "channel,id"},
      {"recharge_orders", "idx_recharge_orders_status_channel_id", "status,channel,id"},
      {"recharge_orders", "idx_recharge_orders_updated_status", "updated_at,status"},
      {"balance_logs", "idx_balance_logs_user_id_id", "user_id,id"},
      {"balance_logs", "idx_balance_logs_change_type_id", "change_type,id"},
  };
  for (const auto& [table, index, columns] : finance) EXPECT_EQ(db.IndexColumns(table, index), columns) << index;

  std::ostringstream again;
  EXPECT_FALSE(RunIssuesDDL(db.pool(), CaptureLogger(again)));
  EXPECT_EQ(again.str().find("schema compatibility"), std::string::npos) << again.str();
}

TEST(SchemaCompatTest, OlderAnnouncementsGainTheMissingColumnsWithTheirDefaults) {
  ScratchDB db("old", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
  // An older announcements table: no audience, no pin, no ordering index.
  db.pool().Exec(
      "CREATE TABLE announcements (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, title VARCHAR(128) NOT NULL,"
      " content TEXT NOT NULL, category VARCHAR(24) NOT NULL DEFAULT 'announcement',"
      " level VARCHAR(24) NOT NULL DEFAULT 'info', link VARCHAR(256) NULL, action_label VARCHAR(64) NULL,"
      " action_url VARCHAR(256) NULL, target_type VARCHAR(16) NOT NULL DEFAULT 'all', target_user_ids JSON NULL,"
      " is_published TINYINT(1) NOT NULL DEFAULT 1, published_at DATETIME NULL, expires_at DATETIME NULL,"
      " created_by BIGINT NULL, created_by_id BIGINT NULL,"
      " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
      " updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
      " INDEX idx_announcements_is_published (is_published))");
  db.pool().Exec("INSERT INTO announcements (title, content) VALUES ('old', 'kept')");

  std::ostringstream log;
  EnsureCompatibility(db.pool(), CaptureLogger(log));

  struct Want {
    const char* column;
    const char* type;
    const char* def;
  };
  for (const Want& w : {Want{"target_audience", "varchar(32)", "'all'"}, Want{"is_pinned", "tinyint(1)", "0"}}) {
    auto row = db.pool().QueryRow(
        "SELECT COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM information_schema.COLUMNS"
        " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'announcements' AND COLUMN_NAME = ?",
        {w.column});
    ASSERT_TRUE(row) << w.column;
    EXPECT_EQ(row->Get<std::string>(0), w.type);
    EXPECT_EQ(row->Get<std::string>(1), "NO");
    EXPECT_EQ(row->Get<std::string>(2), w.def);
    EXPECT_NE(log.str().find(std::string("column=") + w.column), std::string::npos) << log.str();
  }
  auto old = db.pool().QueryRow("SELECT title, target_audience, is_pinned FROM announcements");
  EXPECT_EQ(old->Get<std::string>("title"), "old");
  EXPECT_EQ(old->Get<std::string>("target_audience"), "all");
  EXPECT_EQ(old->Get<int64_t>("is_pinned"), 0);
  EXPECT_EQ(db.IndexColumns("announcements", "idx_announcements_visible_order"),
            "is_published,published_at,expires_at,is_pinned,id");
  // Indexes of the create statement are not added to an existing table.
  EXPECT_EQ(db.IndexColumns("announcements", "idx_announcements_is_pinned"), "");
  std::string text = log.str();
  std::size_t added = 0;
  for (std::size_t p = text.find("column added"); p != std::string::npos; p = text.find("column added", p + 1)) ++added;
  EXPECT_EQ(added, 2u) << text;
}

TEST(SchemaCompatTest, MissingFinanceTableFailsAfterTheEarlierSteps) {
  struct Case {
    const char* name;
    bool with_recharge;
    bool with_balance;
  };
  for (const Case& c : {Case{"norecharge", false, true}, Case{"nobalance", true, false}}) {
    SCOPED_TRACE(c.name);
    ScratchDB db(c.name, "utf8mb4 COLLATE utf8mb4_unicode_ci");
    if (c.with_recharge) db.pool().Exec(kOldFinanceTables[0]);
    if (c.with_balance) db.pool().Exec(kOldFinanceTables[1]);
    try {
      EnsureCompatibility(db.pool(), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), 1146u) << e.what();  // no such table
    }
    for (const char* t : {"notifications", "announcements", "announcement_reads", "activities", "activity_products"}) {
      EXPECT_TRUE(db.HasTable(t)) << t;
    }
    EXPECT_FALSE(db.HasTable("user_oauth_connections"));
    if (c.with_recharge) {
      EXPECT_EQ(db.IndexColumns("recharge_orders", "idx_recharge_orders_status_id"), "status,id");
    }
  }
}

// Product SKUs of an older database become unique, unless duplicates already exist: then the
// start goes on without the index and says why.
TEST(SchemaCompatTest, ProductSKUsBecomeUniqueUnlessDuplicatesExist) {
  for (bool duplicates : {false, true}) {
    SCOPED_TRACE(duplicates ? "duplicates" : "distinct");
    ScratchDB db(duplicates ? "skudup" : "skuuniq", "utf8mb4 COLLATE utf8mb4_unicode_ci");
    for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
    db.pool().Exec("CREATE TABLE products (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, sku VARCHAR(128) NOT NULL)");
    db.pool().Exec("INSERT INTO products (sku) VALUES ('A'), (?)", {duplicates ? "A" : "B"});
    std::ostringstream log;
    EnsureCompatibility(db.pool(), CaptureLogger(log));
    if (duplicates) {
      EXPECT_EQ(db.IndexColumns("products", "uq_products_sku"), "");
      EXPECT_NE(log.str().find("duplicate product skus"), std::string::npos) << log.str();
    } else {
      EXPECT_EQ(db.IndexColumns("products", "uq_products_sku"), "sku");
      EXPECT_THROW(db.pool().Exec("INSERT INTO products (sku) VALUES ('A')"), Error);
    }
  }
}

// An older release's trade-number column is widened once, keeping its rows; a second start
// issues no DDL.
TEST(SchemaCompatTest, NarrowRechargeTradeNumbersAreWidened) {
  ScratchDB db("tradeno", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  db.pool().Exec(
      "CREATE TABLE recharge_orders (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, status VARCHAR(32) NOT NULL,"
      " channel VARCHAR(64) NOT NULL, updated_at DATETIME NOT NULL, trade_no VARCHAR(128) NULL)");
  db.pool().Exec(kOldFinanceTables[1]);
  db.pool().Exec("INSERT INTO recharge_orders (status, channel, updated_at, trade_no) VALUES ('paid', 'alipay', NOW(), 'T1')");
  std::ostringstream log;
  EXPECT_TRUE(RunIssuesDDL(db.pool(), CaptureLogger(log)));
  EXPECT_NE(log.str().find("column widened"), std::string::npos) << log.str();
  auto width = db.pool().QueryRow(
      "SELECT CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()"
      " AND TABLE_NAME = 'recharge_orders' AND COLUMN_NAME = 'trade_no'");
  ASSERT_TRUE(width);
  EXPECT_EQ(width->Get<std::int64_t>(0), 255);
  EXPECT_EQ(width->Get<std::string>(1), "YES");
  EXPECT_EQ(db.pool().QueryRow("SELECT trade_no FROM recharge_orders")->Get<std::string>(0), "T1");
  db.pool().Exec("UPDATE recharge_orders SET trade_no = ?", {std::string(255, 'x')});
  std::ostringstream again;
  EXPECT_FALSE(RunIssuesDDL(db.pool(), CaptureLogger(again)));
}

// An older release's automatic-renewal events gain the attempt counter (each stored event counts
// as its first attempt) and the index by order; a second start issues no DDL.
TEST(SchemaCompatTest, OlderAutoRenewalEventsGainTheirAttemptCount) {
  ScratchDB db("renewals", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  db.pool().Exec(kOldFinanceTables[0]);
  db.pool().Exec(kOldFinanceTables[1]);
  db.pool().Exec(
      "CREATE TABLE auto_renewal_events (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, event_key VARCHAR(191) NOT NULL,"
      " order_id BIGINT NULL, status VARCHAR(32) NOT NULL)");
  db.pool().Exec("INSERT INTO auto_renewal_events (event_key, order_id, status) VALUES ('k1', 7, 'success')");
  std::ostringstream log;
  EXPECT_TRUE(RunIssuesDDL(db.pool(), CaptureLogger(log)));
  EXPECT_EQ(db.pool().QueryRow("SELECT attempt_count FROM auto_renewal_events")->Get<std::int64_t>(0), 1);
  EXPECT_EQ(db.IndexColumns("auto_renewal_events", "idx_auto_renewal_events_order_id"), "order_id");
  std::ostringstream again;
  EXPECT_FALSE(RunIssuesDDL(db.pool(), CaptureLogger(again)));
}

// A blank invite code an older release stored is cleared to NULL, so blank codes never collide
// under the unique key; real codes stay, and a second start only reads.
TEST(SchemaCompatTest, BlankInviteCodesBecomeNull) {
  ScratchDB db("invitenull", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
  db.pool().Exec("CREATE TABLE users (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, invite_code VARCHAR(64) NULL,"
                 " UNIQUE KEY uq_users_invite_code (invite_code))");
  db.pool().Exec("INSERT INTO users (invite_code) VALUES (''), ('ABC'), (NULL)");
  EXPECT_THROW(db.pool().Exec("INSERT INTO users (invite_code) VALUES ('')"), Error);
  std::ostringstream log;
  EnsureCompatibility(db.pool(), CaptureLogger(log));
  EXPECT_NE(log.str().find("blank invite codes cleared"), std::string::npos) << log.str();
  EXPECT_EQ(db.pool().QueryRow("SELECT COUNT(*) FROM users WHERE invite_code IS NULL")->Get<std::int64_t>(0), 2);
  EXPECT_EQ(db.pool().QueryRow("SELECT invite_code FROM users WHERE id = 2")->Get<std::string>(0), "ABC");
  EXPECT_NO_THROW(db.pool().Exec("INSERT INTO users (invite_code) VALUES (NULL), (NULL)"));
  std::ostringstream again;
  EnsureCompatibility(db.pool(), CaptureLogger(again));
  EXPECT_EQ(again.str().find("blank invite codes"), std::string::npos) << again.str();
}

// An older database's setting keys compared under the folding collation: the column comes to
// compare by bytes with every row carried over as it was, a look-alike key stops answering for
// the key it resembles, and keys not in their one spelling are named at every start.
TEST(SchemaCompatTest, SettingKeysComeToCompareByBytes) {
  ScratchDB db("settingkeys", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
  db.pool().Exec("CREATE TABLE system_settings (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                 " `key` VARCHAR(191) NOT NULL, value LONGTEXT NULL, UNIQUE KEY uq_system_settings_key (`key`))");
  db.pool().Exec("INSERT INTO system_settings (`key`, value) VALUES ('notification.email.smtp_host', '\"a\"'),"
                 " ('notificati\u00f3n.sms.endpoint', '\"b\"')");
  auto read = [&](const std::string& key) {
    auto row = db.pool().QueryRow("SELECT value FROM system_settings WHERE `key` = ?", {key});
    return row ? row->Get<std::string>(0) : std::string("none");
  };
  ASSERT_EQ(read("notification.sms.endpoint"), "\"b\"");  // the folding collation reads the look-alike

  std::ostringstream log;
  EXPECT_TRUE(RunIssuesDDL(db.pool(), CaptureLogger(log)));
  EXPECT_NE(log.str().find("column compares by bytes"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("setting key not in canonical form"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("notificati\u00f3n.sms.endpoint"), std::string::npos) << log.str();
  auto collation = db.pool().QueryRow(
      "SELECT COLLATION_NAME, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()"
      " AND TABLE_NAME = 'system_settings' AND COLUMN_NAME = 'key'");
  EXPECT_EQ(collation->Get<std::string>(0), "utf8mb4_bin");
  EXPECT_EQ(collation->Get<std::string>(1), "NO");
  EXPECT_EQ(read("notification.email.smtp_host"), "\"a\"");
  EXPECT_EQ(read("notificati\u00f3n.sms.endpoint"), "\"b\"");
  EXPECT_EQ(read("notification.sms.endpoint"), "none");
  EXPECT_EQ(read("NOTIFICATION.EMAIL.SMTP_HOST"), "none");

  std::ostringstream again;
  EXPECT_FALSE(RunIssuesDDL(db.pool(), CaptureLogger(again)));
  EXPECT_NE(again.str().find("setting key not in canonical form"), std::string::npos) << again.str();
}

// Rows an older release wrote while the key column ignored letter case and trailing spaces: each
// is brought to the spelling the code reads when no row holds it yet, value and label kept; a
// look-alike and a second spelling of a key that has its row already stay, and are named.
TEST(SchemaCompatTest, SettingKeysComeToTheSpellingTheCodeReads) {
  ScratchDB db("settingspelling", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
  db.pool().Exec("CREATE TABLE system_settings (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                 " `key` VARCHAR(191) NOT NULL, value LONGTEXT NULL, label VARCHAR(255) NOT NULL DEFAULT '',"
                 " updated_at DATETIME NOT NULL DEFAULT '2020-01-02 03:04:05' ON UPDATE CURRENT_TIMESTAMP,"
                 " UNIQUE KEY uq_system_settings_key (`key`))");
  struct Case {
    std::string stored;
    std::string after;  // the key the row carries after start-up
    bool named;         // logged as ignored
  } cases[] = {
      {"Platform.Site_Name", "platform.site_name", false},                            // letter case
      {"finance.recharge_min_cents ", "finance.recharge_min_cents", false},           // trailing space
      {"\tPromotion.Invite_Code_Edit_Enabled", "promotion.invite_code_edit_enabled", false},  // leading blank
      {"Refund.Full_Refund_Days", "refund.full_refund_days", false},                   // a business rule
      {"payment.MyPay.api-key", "payment.MyPay.api-key", false},                      // a plugin's own case
      {"notification.email.smtp_host", "notification.email.smtp_host", false},        // canonical
      {" Notification.Email.Smtp_Host", " Notification.Email.Smtp_Host", true},       // canonical row exists
      // A key the settings table does not know may hold a secret (nothing says otherwise): it stays.
      {" platform.footer_text", " platform.footer_text", true},
      {"Platform.Footer_Text", "Platform.Footer_Text", true},
      // Never in effect (read by their exact bytes), or possibly written past the editor's checks:
      {"Notification.Email.From_Name", "Notification.Email.From_Name", true},
      {"Verification.Provider", "Verification.Provider", true},
      {"PAYMENT.epay_x.api_url", "PAYMENT.epay_x.api_url", true},
      // Written by a super administrator only (the payment and sign-in families):
      {"Payment.Min_Amount", "Payment.Min_Amount", true},
      {"Payment.Enabled_Plugins", "Payment.Enabled_Plugins", true},
      {"Auth.Enabled_Plugins", "Auth.Enabled_Plugins", true},
      {"Platform.Backend_URL", "Platform.Backend_URL", true},
      {"Finance.Gateway_Secret", "Finance.Gateway_Secret", true},
      {"notificati\u00f3n.sms.endpoint", "notificati\u00f3n.sms.endpoint", true},     // accented
      {"\uff4eotification.sms.provider", "\uff4eotification.sms.provider", true},     // full-width
      {"notification.sms.sign_name\u200b", "notification.sms.sign_name\u200b", true}, // zero-width
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    db.pool().Exec("INSERT INTO system_settings (`key`, value, label) VALUES (?, ?, ?)",
                   {c.stored, "\"v" + std::to_string(ids.size()) + "\"", "label " + std::to_string(ids.size())});
    ids.push_back(db.pool().QueryRow("SELECT LAST_INSERT_ID()")->Get<std::int64_t>(0));
  }
  auto read = [&](const std::string& key) {
    auto row = db.pool().QueryRow("SELECT value FROM system_settings WHERE `key` = ? ORDER BY id LIMIT 1", {key});
    return row ? row->Get<std::string>(0) : std::string("none");
  };

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    std::ostringstream log;
    EnsureCompatibility(db.pool(), CaptureLogger(log));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.stored);
      auto row = db.pool().QueryRow(
          "SELECT `key`, value, label, updated_at = '2020-01-02 03:04:05' FROM system_settings WHERE id = ?", {ids[i]});
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Get<std::string>(0), c.after);
      EXPECT_EQ(row->Get<std::string>(1), "\"v" + std::to_string(i) + "\"");
      EXPECT_EQ(row->Get<std::string>(2), "label " + std::to_string(i));
      EXPECT_EQ(row->Get<std::int64_t>(3), 1);
      EXPECT_EQ(LoggedWithId(log.str(), "setting key not in canonical form, ignored", ids[i]), c.named) << log.str();
      EXPECT_EQ(LoggedWithId(log.str(), "setting key brought to its one spelling", ids[i]),
                run == 0 && c.after != c.stored)
          << log.str();
    }
  }
  // The code's spelling reads the carried-over value; where the canonical row was there first, it wins.
  EXPECT_EQ(read("platform.site_name"), "\"v0\"");
  EXPECT_EQ(read("finance.recharge_min_cents"), "\"v1\"");
  EXPECT_EQ(read("promotion.invite_code_edit_enabled"), "\"v2\"");
  EXPECT_EQ(read("refund.full_refund_days"), "\"v3\"");
  EXPECT_EQ(read("notification.email.smtp_host"), "\"v5\"");
  EXPECT_EQ(read("platform.footer_text"), "none");
  EXPECT_EQ(read("notification.sms.endpoint"), "none");
  for (const char* key : {"notification.email.from_name", "verification.provider", "payment.epay_x.api_url",
                          "payment.min_amount", "payment.enabled_plugins", "auth.enabled_plugins",
                          "platform.backend_url", "finance.gateway_secret"}) {
    EXPECT_EQ(read(key), "none") << key;
  }
}

// Addresses an older release stored as typed: their ASCII capitals are lower-cased byte by byte
// (a non-ASCII letter keeps its bytes, whatever its case), the rest is left, and no address is
// logged. A second start changes nothing.
TEST(SchemaCompatTest, StoredEmailsComeToTheirOneSpelling) {
  ScratchDB db("emailspelling", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
  db.pool().Exec("CREATE TABLE users (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, email VARCHAR(255) NULL,"
                 " updated_at DATETIME NOT NULL DEFAULT '2020-01-02 03:04:05' ON UPDATE CURRENT_TIMESTAMP,"
                 " UNIQUE KEY uq_users_email (email))");
  struct Case {
    std::optional<std::string> stored, after;
  } cases[] = {
      {"Alice.Smith@Example.COM", "alice.smith@example.com"},
      {"J\u00fcrgen.M\u00dcLLER@Shop.Test", "j\u00fcrgen.m\u00dcller@shop.test"},  // Ü is not ASCII: kept
      {"bob@example.com", "bob@example.com"},
      {"\u00c9lodie@example.com", "\u00c9lodie@example.com"},
      {std::nullopt, std::nullopt},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    db.pool().Exec("INSERT INTO users (email) VALUES (?)", {c.stored ? Value(*c.stored) : Value()});
    ids.push_back(db.pool().QueryRow("SELECT LAST_INSERT_ID()")->Get<std::int64_t>(0));
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    std::ostringstream log;
    EnsureCompatibility(db.pool(), CaptureLogger(log));
    EXPECT_EQ(log.str().find("e-mails lower-cased") != std::string::npos, run == 0) << log.str();
    if (run == 0) EXPECT_NE(log.str().find(" rows=2"), std::string::npos) << log.str();
    for (const char* personal : {"lice", "LLER", "xample", "hop.", "lodie"}) {
      EXPECT_EQ(log.str().find(personal), std::string::npos) << log.str();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto row = db.pool().QueryRow("SELECT email, updated_at = '2020-01-02 03:04:05' FROM users WHERE id = ?", {ids[i]});
      EXPECT_EQ(row->GetOpt<std::string>(0), cases[i].after) << i;
      EXPECT_EQ(row->Get<std::int64_t>(1), 1) << i;
    }
  }
}

// A column whose unique key compares bytes could hold both spellings: the one that cannot take
// the lower-case spelling stays, named by its id only, and the start goes on.
TEST(SchemaCompatTest, StoredEmailThatCannotTakeItsSpellingIsLeftAndNamedById) {
  // A unique key by bytes refuses the new spelling; a table without any unique key would take it.
  for (const char* email : {"email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL, UNIQUE KEY uq_users_email (email)",
                            "email VARCHAR(255) NULL"}) {
    SCOPED_TRACE(email);
    ScratchDB db("emailclash", "utf8mb4 COLLATE utf8mb4_unicode_ci");
    for (const char* ddl : kOldFinanceTables) db.pool().Exec(ddl);
    db.pool().Exec(std::string("CREATE TABLE users (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, ") + email + ")");
    db.pool().Exec("INSERT INTO users (email) VALUES ('dana@example.com'), ('Dana@Example.com'), ('Eve@Example.com')");
    std::ostringstream log;
    EXPECT_NO_THROW(EnsureCompatibility(db.pool(), CaptureLogger(log)));
    std::vector<std::string> emails;
    for (const auto& r : db.pool().Query("SELECT email FROM users ORDER BY id")) emails.push_back(r.Get<std::string>(0));
    EXPECT_EQ(emails, (std::vector<std::string>{"dana@example.com", "Dana@Example.com", "eve@example.com"}));
    EXPECT_TRUE(LoggedWithId(log.str(), "user e-mail left in its stored spelling", 2, "user_id")) << log.str();
    EXPECT_EQ(log.str().find("ana@"), std::string::npos) << log.str();
  }
}

TEST(SchemaCompatTest, SwitchedOffDatabaseIsLeftAlone) { EXPECT_NO_THROW(EnsureCompatibility(Handle(), nullptr)); }

// How a start of the server binary ended: it served (answered /health), or its exit code, and
// everything it wrote.
struct ServerStart {
  bool served = false;
  int exit_code = -1;
  std::string output;
};

// Starts the server binary against `dsn` without Redis, on a free loopback port, in a scratch folder,
// and waits until it serves or ends (at most a minute beyond the readiness deadline).
ServerStart StartServer(const std::filesystem::path& bin, const std::string& dsn) {
  auto dir = std::filesystem::temp_directory_path() / ("orv_compat_run_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int port = testsupport::FreeLocalPort();
  ServerStart result;
  {
    testsupport::ChildProcess server(
        bin.string(), {"-db.dsn=" + dsn, "-redis.enabled=false", "-http.addr=127.0.0.1:" + std::to_string(port)},
        {"JWT_SECRET_KEY=compat-test-secret-long-enough-to-start", "PATH=/usr/bin:/bin"}, dir, dir / "server.log");
    result.served = testsupport::WaitForHttpStatus(port, "/health", 200, [&server] { return server.Alive(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!result.served && server.Alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!result.served && !server.Alive()) result.exit_code = server.ExitCode();
    result.output = server.Output();
  }
  std::filesystem::remove_all(dir);
  return result;
}

std::filesystem::path ServerBinaryPath() {
  const char* build = std::getenv("ORV_BUILD_DIR");
  return std::filesystem::path(build ? build : "build") / "orvane-api";
}

std::string DSNFor(const std::string& user, const std::string& password, const std::string& database) {
  DSNParts p = testsupport::TestServerDSN();
  return user + ":" + password + "@tcp(" + p.host + ":" + std::to_string(p.port) + ")/" + database;
}

// The server binary itself: start-up against a database without recharge_orders (nor the rest of
// schema/) ends with exit code 2 (a set-up fault no restart mends) and "bootstrap failed", naming
// the tables and schema/, and changes nothing in it.
TEST(SchemaCompatTest, ServerStartFailsWithoutRechargeOrders) {
  const auto bin = ServerBinaryPath();
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "server binary not built: " << bin;

  ScratchDB db("server", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  db.pool().Exec(kOldFinanceTables[1]);
  DSNParts p = testsupport::TestServerDSN();
  ServerStart start = StartServer(bin, DSNFor(p.user, p.password, db.name()));

  EXPECT_EQ(start.exit_code, 2) << start.output;
  EXPECT_NE(start.output.find("bootstrap failed"), std::string::npos) << start.output;
  EXPECT_NE(start.output.find("recharge_orders"), std::string::npos) << start.output;
  EXPECT_NE(start.output.find("load schema/*.sql (in name order)"), std::string::npos) << start.output;
  EXPECT_FALSE(db.HasTable("notifications"));
  EXPECT_FALSE(db.HasTable("user_oauth_connections"));
}

// An account of the database's own, dropped when the object goes away.
class ScratchAccount {
 public:
  ScratchAccount(Pool& admin, const std::string& name, const std::string& grants, const std::string& database)
      : admin_(admin), account_("'" + name + "'@'%'"), name_(name) {
    admin_.Exec("DROP USER IF EXISTS " + account_);
    admin_.Exec("CREATE USER " + account_ + " IDENTIFIED BY 'scratch-pass'");
    admin_.Exec("GRANT " + grants + " ON " + QuoteIdentifier(database) + ".* TO " + account_);
  }
  ~ScratchAccount() {
    try {
      admin_.Exec("DROP USER IF EXISTS " + account_);
    } catch (...) {
    }
  }
  const std::string& name() const { return name_; }

 private:
  Pool& admin_;
  std::string account_;
  std::string name_;
};

// The account the README grants is enough for a start that adds a column an older release lacked;
// the same account without ALTER is refused with the exit code of a configuration fault (2, which
// the README's unit does not restart), naming the privilege, and the column is not added.
TEST(SchemaCompatTest, ServerStartWithoutAlterIsAConfigurationFault) {
  const auto bin = ServerBinaryPath();
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "server binary not built: " << bin;
  // The data privileges and what the schema step at start needs, as README.md grants them.
  const std::string readme_grants = "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX";
  const std::string without_alter = "SELECT, INSERT, UPDATE, DELETE, CREATE, INDEX";

  ScratchDB db("grants", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  db.LoadSchema();
  auto columnCount = [&db] {
    return db.pool()
        .QueryRow("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'notifications' AND COLUMN_NAME = 'link'")
        ->Get<std::int64_t>(0);
  };
  db.pool().Exec("ALTER TABLE notifications DROP COLUMN link");
  const std::string user = "orv_grants_" + std::to_string(::getpid());
  {
    ScratchAccount account(db.pool(), user, without_alter, db.name());
    ServerStart start = StartServer(bin, DSNFor(user, "scratch-pass", db.name()));
    EXPECT_EQ(start.exit_code, 2) << start.output;
    EXPECT_NE(start.output.find("bootstrap failed"), std::string::npos) << start.output;
    EXPECT_NE(start.output.find("ALTER command denied"), std::string::npos) << start.output;
    EXPECT_NE(start.output.find("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER and INDEX"), std::string::npos)
        << start.output;
    EXPECT_EQ(start.output.find("scratch-pass"), std::string::npos) << start.output;
    EXPECT_EQ(columnCount(), 0);
  }
  {
    ScratchAccount account(db.pool(), user, readme_grants, db.name());
    ServerStart start = StartServer(bin, DSNFor(user, "scratch-pass", db.name()));
    EXPECT_TRUE(start.served) << start.output;
    EXPECT_EQ(columnCount(), 1);
  }
}

// A wrong password or a database that is not there is no passing fault either: exit 2.
TEST(SchemaCompatTest, ServerStartRefusedByTheDatabaseIsAConfigurationFault) {
  const auto bin = ServerBinaryPath();
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "server binary not built: " << bin;
  ScratchDB db("refused", "utf8mb4 COLLATE utf8mb4_unicode_ci");
  const std::string user = "orv_refused_" + std::to_string(::getpid());
  ScratchAccount account(db.pool(), user, "SELECT", db.name());
  for (const auto& [dsn, says] : std::vector<std::pair<std::string, std::string>>{
           {DSNFor(user, "not-the-password", db.name()), "Access denied"},
           {DSNFor(user, "scratch-pass", db.name() + "_absent"), "Access denied"},
           {DSNFor(testsupport::TestServerDSN().user, testsupport::TestServerDSN().password, db.name() + "_absent"),
            "Unknown database"}}) {
    ServerStart start = StartServer(bin, dsn);
    EXPECT_EQ(start.exit_code, 2) << start.output;
    EXPECT_NE(start.output.find(says), std::string::npos) << start.output;
    EXPECT_EQ(start.output.find("not-the-password"), std::string::npos) << start.output;
  }
}

}  // namespace
}  // namespace orv::db
