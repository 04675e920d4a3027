#include "db/schema_compat.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/secret_keys.h"
#include "settings/setting_key.h"
#include "settings/setting_rules.h"

namespace orv::db {

namespace {

struct compatColumn {
  const char* Name;
  const char* DDL;
};

struct compatIndex {
  const char* Name;
  const char* DDL;
};

// Created tables name their engine and character set instead of taking the server's defaults.
#define ORV_TABLE_OPTIONS " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"

// Each column entry repeats the definition of its create statement, so a created table and a
// completed one end with the same columns.

constexpr const char* kCreateNotifications =
    "CREATE TABLE IF NOT EXISTS notifications ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " user_id BIGINT NOT NULL,"
    " category VARCHAR(24) NOT NULL DEFAULT 'system',"
    " level VARCHAR(24) NOT NULL DEFAULT 'info',"
    " sender_id BIGINT NULL,"
    " sender_name VARCHAR(128) NULL,"
    " sender_type VARCHAR(32) NOT NULL DEFAULT 'system',"
    " title VARCHAR(128) NOT NULL,"
    " content TEXT NOT NULL,"
    " link VARCHAR(256) NULL,"
    " action_label VARCHAR(64) NULL,"
    " action_url VARCHAR(256) NULL,"
    " is_read TINYINT(1) NOT NULL DEFAULT 0,"
    " read_at DATETIME NULL,"
    " handled_at DATETIME NULL,"
    " archived_at DATETIME NULL,"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    " INDEX idx_notifications_user_id (user_id),"
    " INDEX idx_notifications_category (category),"
    " INDEX idx_notifications_is_read (is_read),"
    " INDEX idx_notifications_user_read (user_id, is_read)"
    ")" ORV_TABLE_OPTIONS;

const std::vector<compatColumn> kNotificationColumns = {
    {"category", "ALTER TABLE notifications ADD COLUMN category VARCHAR(24) NOT NULL DEFAULT 'system'"},
    {"level", "ALTER TABLE notifications ADD COLUMN level VARCHAR(24) NOT NULL DEFAULT 'info'"},
    {"sender_id", "ALTER TABLE notifications ADD COLUMN sender_id BIGINT NULL"},
    {"sender_name", "ALTER TABLE notifications ADD COLUMN sender_name VARCHAR(128) NULL"},
    {"sender_type", "ALTER TABLE notifications ADD COLUMN sender_type VARCHAR(32) NOT NULL DEFAULT 'system'"},
    {"link", "ALTER TABLE notifications ADD COLUMN link VARCHAR(256) NULL"},
    {"action_label", "ALTER TABLE notifications ADD COLUMN action_label VARCHAR(64) NULL"},
    {"action_url", "ALTER TABLE notifications ADD COLUMN action_url VARCHAR(256) NULL"},
    {"handled_at", "ALTER TABLE notifications ADD COLUMN handled_at DATETIME NULL"},
    {"archived_at", "ALTER TABLE notifications ADD COLUMN archived_at DATETIME NULL"},
};

const std::vector<compatIndex> kNotificationIndexes = {
    {"idx_notifications_user_read_archived_category",
     "CREATE INDEX idx_notifications_user_read_archived_category ON notifications (user_id, is_read, archived_at, "
     "category)"},
};

constexpr const char* kCreateAnnouncements =
    "CREATE TABLE IF NOT EXISTS announcements ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " title VARCHAR(128) NOT NULL,"
    " content TEXT NOT NULL,"
    " category VARCHAR(24) NOT NULL DEFAULT 'announcement',"
    " level VARCHAR(24) NOT NULL DEFAULT 'info',"
    " link VARCHAR(256) NULL,"
    " action_label VARCHAR(64) NULL,"
    " action_url VARCHAR(256) NULL,"
    " target_type VARCHAR(16) NOT NULL DEFAULT 'all',"
    " target_user_ids JSON NULL,"
    " is_published TINYINT(1) NOT NULL DEFAULT 1,"
    " is_pinned TINYINT(1) NOT NULL DEFAULT 0,"
    " published_at DATETIME NULL,"
    " expires_at DATETIME NULL,"
    " created_by BIGINT NULL,"
    " created_by_id BIGINT NULL,"
    " target_audience VARCHAR(32) NOT NULL DEFAULT 'all',"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    " INDEX idx_announcements_is_published (is_published),"
    " INDEX idx_announcements_is_pinned (is_pinned)"
    ")" ORV_TABLE_OPTIONS;

const std::vector<compatColumn> kAnnouncementColumns = {
    {"category", "ALTER TABLE announcements ADD COLUMN category VARCHAR(24) NOT NULL DEFAULT 'announcement'"},
    {"level", "ALTER TABLE announcements ADD COLUMN level VARCHAR(24) NOT NULL DEFAULT 'info'"},
    {"link", "ALTER TABLE announcements ADD COLUMN link VARCHAR(256) NULL"},
    {"action_label", "ALTER TABLE announcements ADD COLUMN action_label VARCHAR(64) NULL"},
    {"action_url", "ALTER TABLE announcements ADD COLUMN action_url VARCHAR(256) NULL"},
    {"target_type", "ALTER TABLE announcements ADD COLUMN target_type VARCHAR(16) NOT NULL DEFAULT 'all'"},
    {"target_user_ids", "ALTER TABLE announcements ADD COLUMN target_user_ids JSON NULL"},
    {"is_published", "ALTER TABLE announcements ADD COLUMN is_published TINYINT(1) NOT NULL DEFAULT 1"},
    {"is_pinned", "ALTER TABLE announcements ADD COLUMN is_pinned TINYINT(1) NOT NULL DEFAULT 0"},
    {"published_at", "ALTER TABLE announcements ADD COLUMN published_at DATETIME NULL"},
    {"expires_at", "ALTER TABLE announcements ADD COLUMN expires_at DATETIME NULL"},
    {"created_by", "ALTER TABLE announcements ADD COLUMN created_by BIGINT NULL"},
    {"created_by_id", "ALTER TABLE announcements ADD COLUMN created_by_id BIGINT NULL"},
    {"target_audience", "ALTER TABLE announcements ADD COLUMN target_audience VARCHAR(32) NOT NULL DEFAULT 'all'"},
};

const std::vector<compatIndex> kAnnouncementIndexes = {
    {"idx_announcements_visible_order",
     "CREATE INDEX idx_announcements_visible_order ON announcements (is_published, published_at, expires_at, "
     "is_pinned, id)"},
};

constexpr const char* kCreateAnnouncementReads =
    "CREATE TABLE IF NOT EXISTS announcement_reads ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " announcement_id BIGINT NOT NULL,"
    " user_id BIGINT NOT NULL,"
    " read_at DATETIME NOT NULL,"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    " UNIQUE KEY uq_announcement_user (announcement_id, user_id),"
    " INDEX idx_announcement_reads_announcement_id (announcement_id),"
    " INDEX idx_announcement_reads_user_id (user_id)"
    ")" ORV_TABLE_OPTIONS;

const std::vector<compatIndex> kAnnouncementReadIndexes = {
    {"idx_announcement_reads_user_announcement",
     "CREATE INDEX idx_announcement_reads_user_announcement ON announcement_reads (user_id, announcement_id)"},
};

constexpr const char* kCreateActivities =
    "CREATE TABLE IF NOT EXISTS activities ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " title VARCHAR(128) NOT NULL,"
    " description TEXT NOT NULL,"
    " subtitle VARCHAR(255) NULL,"
    " content LONGTEXT NULL,"
    " image_url VARCHAR(500) NULL,"
    " banner_url VARCHAR(500) NULL,"
    " target_url VARCHAR(500) NULL,"
    " label VARCHAR(32) NULL,"
    " template_key VARCHAR(32) NOT NULL DEFAULT 'standard',"
    " button_text VARCHAR(32) NOT NULL DEFAULT '立即参与',"
    " participation_mode VARCHAR(32) NOT NULL DEFAULT 'direct',"
    " promo_code_id BIGINT NULL,"
    " audience VARCHAR(32) NOT NULL DEFAULT 'all',"
    " rules LONGTEXT NULL,"
    " per_user_limit INT NOT NULL DEFAULT 0,"
    " total_limit INT NOT NULL DEFAULT 0,"
    " limited_time TINYINT(1) NOT NULL DEFAULT 1,"
    " starts_at DATETIME NULL,"
    " ends_at DATETIME NULL,"
    " is_published TINYINT(1) NOT NULL DEFAULT 1,"
    " is_featured TINYINT(1) NOT NULL DEFAULT 0,"
    " show_on_home TINYINT(1) NOT NULL DEFAULT 1,"
    " sort_order INT NOT NULL DEFAULT 0,"
    " created_by BIGINT NULL,"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    " INDEX idx_activities_starts_at (starts_at),"
    " INDEX idx_activities_ends_at (ends_at),"
    " INDEX idx_activities_is_published (is_published),"
    " INDEX idx_activities_sort_order (sort_order)"
    ")" ORV_TABLE_OPTIONS;

const std::vector<compatColumn> kActivityColumns = {
    {"subtitle", "ALTER TABLE activities ADD COLUMN subtitle VARCHAR(255) NULL"},
    {"content", "ALTER TABLE activities ADD COLUMN content LONGTEXT NULL"},
    {"image_url", "ALTER TABLE activities ADD COLUMN image_url VARCHAR(500) NULL"},
    {"banner_url", "ALTER TABLE activities ADD COLUMN banner_url VARCHAR(500) NULL"},
    {"target_url", "ALTER TABLE activities ADD COLUMN target_url VARCHAR(500) NULL"},
    {"label", "ALTER TABLE activities ADD COLUMN label VARCHAR(32) NULL"},
    {"template_key", "ALTER TABLE activities ADD COLUMN template_key VARCHAR(32) NOT NULL DEFAULT 'standard'"},
    {"button_text", "ALTER TABLE activities ADD COLUMN button_text VARCHAR(32) NOT NULL DEFAULT '立即参与'"},
    {"participation_mode",
     "ALTER TABLE activities ADD COLUMN participation_mode VARCHAR(32) NOT NULL DEFAULT 'direct'"},
    {"promo_code_id", "ALTER TABLE activities ADD COLUMN promo_code_id BIGINT NULL"},
    {"audience", "ALTER TABLE activities ADD COLUMN audience VARCHAR(32) NOT NULL DEFAULT 'all'"},
    {"rules", "ALTER TABLE activities ADD COLUMN rules LONGTEXT NULL"},
    {"per_user_limit", "ALTER TABLE activities ADD COLUMN per_user_limit INT NOT NULL DEFAULT 0"},
    {"total_limit", "ALTER TABLE activities ADD COLUMN total_limit INT NOT NULL DEFAULT 0"},
    {"limited_time", "ALTER TABLE activities ADD COLUMN limited_time TINYINT(1) NOT NULL DEFAULT 1"},
    {"starts_at", "ALTER TABLE activities ADD COLUMN starts_at DATETIME NULL"},
    {"ends_at", "ALTER TABLE activities ADD COLUMN ends_at DATETIME NULL"},
    {"is_published", "ALTER TABLE activities ADD COLUMN is_published TINYINT(1) NOT NULL DEFAULT 1"},
    {"is_featured", "ALTER TABLE activities ADD COLUMN is_featured TINYINT(1) NOT NULL DEFAULT 0"},
    {"show_on_home", "ALTER TABLE activities ADD COLUMN show_on_home TINYINT(1) NOT NULL DEFAULT 1"},
    {"sort_order", "ALTER TABLE activities ADD COLUMN sort_order INT NOT NULL DEFAULT 0"},
    {"created_by", "ALTER TABLE activities ADD COLUMN created_by BIGINT NULL"},
};

const std::vector<compatIndex> kActivityIndexes = {
    {"idx_activities_visible_order",
     "CREATE INDEX idx_activities_visible_order ON activities (is_published, sort_order, starts_at, ends_at, id)"},
};

constexpr const char* kCreateActivityProducts =
    "CREATE TABLE IF NOT EXISTS activity_products ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " activity_id BIGINT NOT NULL,"
    " product_id BIGINT NOT NULL,"
    " section_name VARCHAR(128) NOT NULL DEFAULT '精选产品',"
    " section_description VARCHAR(500) NULL,"
    " card_style VARCHAR(16) NOT NULL DEFAULT 'a',"
    " custom_label VARCHAR(32) NULL,"
    " product_description VARCHAR(500) NULL,"
    " billing_cycle VARCHAR(32) NULL,"
    " activity_price DECIMAL(12,2) NULL,"
    " discount_percent DECIMAL(6,2) NULL,"
    " stock_limit INT NOT NULL DEFAULT 0,"
    " per_user_limit INT NOT NULL DEFAULT 0,"
    " sort_order INT NOT NULL DEFAULT 0,"
    " UNIQUE KEY uq_activity_product (activity_id, product_id),"
    " INDEX idx_activity_products_activity (activity_id, sort_order, id),"
    " INDEX idx_activity_products_product (product_id)"
    ")" ORV_TABLE_OPTIONS;

const std::vector<compatIndex> kActivityProductIndexes = {
    {"idx_activity_products_activity_product",
     "CREATE INDEX idx_activity_products_activity_product ON activity_products (activity_id, product_id)"},
};

constexpr std::int64_t kRechargeTradeNoChars = 255;

const std::vector<compatIndex> kRechargeOrderIndexes = {
    {"idx_recharge_orders_status_id", "CREATE INDEX idx_recharge_orders_status_id ON recharge_orders (status, id)"},
    {"idx_recharge_orders_channel_id", "CREATE INDEX idx_recharge_orders_channel_id ON recharge_orders (channel, id)"},
    {"idx_recharge_orders_status_channel_id",
     "CREATE INDEX idx_recharge_orders_status_channel_id ON recharge_orders (status, channel, id)"},
    {"idx_recharge_orders_updated_status",
     "CREATE INDEX idx_recharge_orders_updated_status ON recharge_orders (updated_at, status)"},
};

const std::vector<compatIndex> kBalanceLogIndexes = {
    {"idx_balance_logs_user_id_id", "CREATE INDEX idx_balance_logs_user_id_id ON balance_logs (user_id, id)"},
    {"idx_balance_logs_change_type_id",
     "CREATE INDEX idx_balance_logs_change_type_id ON balance_logs (change_type, id)"},
};

constexpr const char* kCreateOAuthConnections =
    "CREATE TABLE IF NOT EXISTS user_oauth_connections ("
    " id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT,"
    " user_id BIGINT NOT NULL,"
    " plugin_id VARCHAR(64) NOT NULL,"
    " provider_uid VARCHAR(256) NOT NULL,"
    " access_token TEXT NULL,"
    " metadata JSON NULL,"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    " UNIQUE KEY uq_uoc_plugin_provider (plugin_id, provider_uid),"
    " INDEX idx_uoc_user_id (user_id)"
    ")" ORV_TABLE_OPTIONS;

// Files every process serves (ticket images, branding), kept in the database (stored_files.h of
// commerce): an older release kept them on its own disk and had no such tables.
constexpr const char* kCreateStoredFiles =
    "CREATE TABLE IF NOT EXISTS stored_files ("
    " id BIGINT NOT NULL AUTO_INCREMENT,"
    " name VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,"
    " content_type VARCHAR(128) NOT NULL,"
    " size BIGINT NOT NULL DEFAULT 0,"
    " created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),"
    " PRIMARY KEY (id),"
    " UNIQUE KEY uq_stored_files_name (name)"
    ")" ORV_TABLE_OPTIONS;

constexpr const char* kCreateStoredFileChunks =
    "CREATE TABLE IF NOT EXISTS stored_file_chunks ("
    " file_id BIGINT NOT NULL,"
    " seq INT NOT NULL,"
    " bytes MEDIUMBLOB NOT NULL,"
    " PRIMARY KEY (file_id, seq)"
    ")" ORV_TABLE_OPTIONS;

#undef ORV_TABLE_OPTIONS

bool Counted(const Handle& db, const char* sql, std::string_view table, std::string_view name) {
  auto row = db.QueryRow(sql, {table, name});
  return row && row->Get<std::int64_t>(0) > 0;
}

bool hasTable(const Handle& db, std::string_view table) {
  auto row = db.QueryRow(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", {table});
  return row && row->Get<std::int64_t>(0) > 0;
}

bool hasColumn(const Handle& db, std::string_view table, std::string_view column) {
  return Counted(db,
                 "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                 "AND COLUMN_NAME = ?",
                 table, column);
}

bool hasIndex(const Handle& db, std::string_view table, std::string_view index) {
  return Counted(db,
                 "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = ? AND INDEX_NAME = ?",
                 table, index);
}

// Automatic renewals count their attempts per expiry (a refused attempt may be followed by a
// bounded number of others); the refusal path finds an event by its order.
const std::vector<compatColumn> kAutoRenewalEventColumns = {
    {"attempt_count", "ALTER TABLE auto_renewal_events ADD COLUMN attempt_count BIGINT NOT NULL DEFAULT 1"},
};

const std::vector<compatIndex> kAutoRenewalEventIndexes = {
    {"idx_auto_renewal_events_order_id",
     "CREATE INDEX idx_auto_renewal_events_order_id ON auto_renewal_events (order_id)"},
};

class Steps {
 public:
  Steps(const Handle& db, const log::LoggerPtr& logger) : db_(db), logger_(logger) {}

  // The create statement carries IF NOT EXISTS; it is sent only when the catalogue lacks the
  // table, so a current database sees no DDL at all.
  void createTable(std::string_view table, const char* ddl) {
    if (hasTable(db_, table)) return;
    db_.Exec(ddl);
    if (logger_) logger_->Info("schema compatibility: table created", {{"table", table}});
  }

  void ensureColumns(std::string_view table, const std::vector<compatColumn>& columns) {
    for (const auto& c : columns) {
      if (hasColumn(db_, table, c.Name)) continue;
      db_.Exec(c.DDL);
      if (logger_) logger_->Info("schema compatibility: column added", {{"table", table}, {"column", c.Name}});
    }
  }

  void ensureIndexes(std::string_view table, const std::vector<compatIndex>& indexes) {
    for (const auto& i : indexes) {
      if (hasIndex(db_, table, i.Name)) continue;
      db_.Exec(i.DDL);
      if (logger_) logger_->Info("schema compatibility: index added", {{"table", table}, {"index", i.Name}});
    }
  }

  void ensureNotifications() {
    createTable("notifications", kCreateNotifications);
    ensureColumns("notifications", kNotificationColumns);
    ensureIndexes("notifications", kNotificationIndexes);
  }

  void ensureAnnouncements() {
    createTable("announcements", kCreateAnnouncements);
    ensureColumns("announcements", kAnnouncementColumns);
    ensureIndexes("announcements", kAnnouncementIndexes);
    createTable("announcement_reads", kCreateAnnouncementReads);
    ensureIndexes("announcement_reads", kAnnouncementReadIndexes);
  }

  void ensureActivities() {
    createTable("activities", kCreateActivities);
    ensureColumns("activities", kActivityColumns);
    ensureIndexes("activities", kActivityIndexes);
    createTable("activity_products", kCreateActivityProducts);
    ensureIndexes("activity_products", kActivityProductIndexes);
  }

  void ensureFinanceIndexes() {
    ensureIndexes("recharge_orders", kRechargeOrderIndexes);
    ensureIndexes("balance_logs", kBalanceLogIndexes);
  }

  // Payers' trade numbers longer than an older release's column must still be stored: the
  // column only ever grows, and a database that has it wide enough sees no DDL.
  void ensureRechargeTradeNoWidth() {
    auto row = db_.QueryRow(
        "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'recharge_orders' AND COLUMN_NAME = 'trade_no'");
    if (!row || row->IsNull(0) || row->Get<std::int64_t>(0) >= kRechargeTradeNoChars) return;
    db_.Exec("ALTER TABLE recharge_orders MODIFY trade_no VARCHAR(" + std::to_string(kRechargeTradeNoChars) + ") NULL");
    if (logger_) logger_->Info("schema compatibility: column widened", {{"table", "recharge_orders"}, {"column", "trade_no"}});
  }

  void ensureAutoRenewalAttempts() {
    if (!hasTable(db_, "auto_renewal_events")) return;
    ensureColumns("auto_renewal_events", kAutoRenewalEventColumns);
    ensureIndexes("auto_renewal_events", kAutoRenewalEventIndexes);
  }

  void ensureOAuthConnections() { createTable("user_oauth_connections", kCreateOAuthConnections); }

  void ensureStoredFiles() {
    createTable("stored_files", kCreateStoredFiles);
    createTable("stored_file_chunks", kCreateStoredFileChunks);
  }

  // Two concurrent saves must not create one SKU twice, so SKUs are unique. An older database
  // that already holds duplicates keeps running without the index until they are resolved.
  void ensureUniqueProductSKU() {
    if (!hasTable(db_, "products") || hasIndex(db_, "products", "uq_products_sku")) return;
    auto dup = db_.QueryRow("SELECT sku FROM products WHERE sku IS NOT NULL GROUP BY sku HAVING COUNT(*) > 1 LIMIT 1");
    if (dup) {
      if (logger_) {
        logger_->Warn("schema compatibility: duplicate product skus, unique index not added",
                      {{"sku", dup->Get<std::string>(0)}});
      }
      return;
    }
    db_.Exec("CREATE UNIQUE INDEX uq_products_sku ON products (sku)");
    if (logger_) logger_->Info("schema compatibility: index added", {{"table", "products"}, {"index", "uq_products_sku"}});
  }

  // A blank invite code means none: stored as NULL it never collides under the unique key, so
  // rows an older release left with '' are cleared. A database without such rows is only read.
  void ensureBlankInviteCodesNull() {
    for (std::string_view table : {"users", "user_agents"}) {
      if (!hasTable(db_, table) || !hasColumn(db_, table, "invite_code")) continue;
      const std::string t(table);
      if (!db_.QueryRow("SELECT 1 FROM `" + t + "` WHERE TRIM(invite_code) = '' LIMIT 1")) continue;
      auto res = db_.Exec("UPDATE `" + t + "` SET invite_code = NULL WHERE TRIM(invite_code) = ''");
      if (logger_) {
        logger_->Info("schema compatibility: blank invite codes cleared",
                      {{"table", table}, {"rows", res.affected_rows}});
      }
    }
  }

  // Setting keys compare by bytes, so that a look-alike spelling (accents, full-width forms,
  // zero-width characters, all equal under utf8mb4_unicode_ci) can neither overwrite a row nor
  // be read in its place. An older database's column is converted in place: keys unique under
  // the folding collation are unique by bytes too, so every row is carried over as it is, none
  // merged or lost. Then each stored key is brought to the spelling the code reads it by
  // (renameSettingKeysToTheirSpelling); keys that cannot be are reported by name at every start:
  // no writer accepts them and no reader asks for them.
  void ensureSettingKeysByBytes() {
    if (!hasTable(db_, "system_settings")) return;
    auto column = db_.QueryRow(
        "SELECT COLLATION_NAME, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        "DATABASE() AND TABLE_NAME = 'system_settings' AND COLUMN_NAME = 'key'");
    if (column && !column->IsNull(0) && column->Get<std::string>(0) != "utf8mb4_bin") {
      const std::int64_t width = column->IsNull(1) ? 191 : column->Get<std::int64_t>(1);
      db_.Exec("ALTER TABLE system_settings MODIFY `key` VARCHAR(" + std::to_string(width) +
               ") CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL");
      if (logger_) {
        logger_->Info("schema compatibility: column compares by bytes", {{"table", "system_settings"}, {"column", "key"}});
      }
    }
    renameSettingKeysToTheirSpelling();
  }

  // Sign-in looks an account up by the address typed, in its one spelling (ASCII letters lower
  // case), compared byte for byte. An address an older release stored as typed
  // ("Alice@Example.COM") would never be found again: its ASCII letters are lower-cased here, one
  // row at a time, every other byte (a non-ASCII local part) kept. The column's unique key ignores
  // case, so the new spelling cannot belong to another row; should one be refused all the same,
  // that row stays as it is and is logged by id (an address is personal data and never logged).
  // Only rows holding an ASCII capital are read, so a database without them costs one query.
  void ensureUserEmailsInTheirSpelling() {
    if (!hasTable(db_, "users") || !hasColumn(db_, "users", "email")) return;
    const Rows rows = db_.Query("SELECT id, email FROM users WHERE BINARY email REGEXP BINARY '[A-Z]' ORDER BY id");
    if (rows.empty()) return;
    const bool keepsUpdatedAt = hasColumn(db_, "users", "updated_at");
    const std::string sql = std::string("UPDATE users SET email = ?") +
                            (keepsUpdatedAt ? ", updated_at = updated_at" : "") + " WHERE id = ? AND BINARY email = ?";
    std::int64_t rewritten = 0;
    for (const Row& row : rows) {
      const std::int64_t id = row.Get<std::int64_t>(0);
      const std::string stored = row.Get<std::string>(1);
      const std::string lowered = settings::asciiLowered(stored);
      // A database without the unique key could hold the new spelling already: two rows of one
      // address would make sign-in pick either, so such a row keeps its spelling too.
      if (!db_.QueryRow("SELECT id FROM users WHERE BINARY email = ? AND id <> ? LIMIT 1", {lowered, id})) {
        try {
          rewritten += static_cast<std::int64_t>(db_.Exec(sql, {lowered, id, stored}).affected_rows);
          continue;
        } catch (const Error& e) {
          if (!e.IsDuplicateKey()) throw;
        }
      }
      if (logger_) logger_->Warn("schema compatibility: user e-mail left in its stored spelling", {{"user_id", id}});
    }
    if (logger_ && rewritten > 0) {
      logger_->Info("schema compatibility: user e-mails lower-cased", {{"table", "users"}, {"rows", rewritten}});
    }
  }

  // A row written while the key column ignored case (and trailing spaces) may carry another
  // spelling of its key ("Platform.Registration_Enabled", "platform.site_name "): the folding
  // readers found it, byte comparisons do not (a trailing space is still padded by `=`, never by
  // the readers that test a key's prefix), and the shop would fall back to the default.
  // Such a row takes the spelling the code reads (settings::settingKeyAsRead), with its value and
  // everything else kept, when no row holds that spelling yet. Where several rows fold to one key,
  // the one the folding readers used to find goes first (letter case and trailing spaces only,
  // lowest id). A key whose canonical row exists already, a look-alike with no canonical spelling
  // (accents, full-width forms, invisible characters), and a delivery, secret or destination key
  // (mayTakeItsSpelling) stay as they are and are logged.
  void renameSettingKeysToTheirSpelling() {
    struct storedKey {
      std::int64_t id;
      std::string key;
      std::optional<std::string> asRead;
      bool foldedReaderFound;  // what a case-folding, space-padding `key = ?` matched
    };
    std::vector<storedKey> rows;
    std::set<std::string> held;
    for (const Row& row : db_.Query("SELECT id, `key` FROM system_settings ORDER BY id")) {
      storedKey k{row.Get<std::int64_t>(0), row.IsNull(1) ? std::string() : row.Get<std::string>(1), std::nullopt,
                  false};
      held.insert(k.key);
      k.asRead = settings::settingKeyAsRead(k.key);
      if (k.asRead && *k.asRead == k.key) continue;
      if (k.asRead) {
        std::string padded = k.key;
        while (!padded.empty() && padded.back() == ' ') padded.pop_back();
        k.foldedReaderFound = settingKeyFoldsTo(padded, *k.asRead);
      }
      rows.push_back(std::move(k));
    }
    if (rows.empty()) return;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const storedKey& a, const storedKey& b) { return a.foldedReaderFound > b.foldedReaderFound; });
    const bool keepsUpdatedAt = hasColumn(db_, "system_settings", "updated_at");
    for (const storedKey& k : rows) {
      if (k.asRead && mayTakeItsSpelling(*k.asRead) && !held.contains(*k.asRead) &&
          renameSettingKey(k, *k.asRead, keepsUpdatedAt)) {
        held.insert(*k.asRead);
        continue;
      }
      if (logger_) logger_->Warn("setting key not in canonical form, ignored", {{"id", k.id}, {"key", k.key}});
    }
  }

 private:
  // Only a plain business setting takes its spelling. A key only a super administrator writes
  // (settings/setting_rules.h: mail, SMS, verification, payment and sign-in settings, the addresses
  // people and gateways are sent to) may have been written in another spelling by someone who was
  // not one, past the editor's checks, which compared spellings by bytes; so may a row holding a
  // secret (a key the table marks secret, or one it does not know) or naming where calls go. Such
  // rows stay as they are and are named at each start, for a super administrator to enter again.
  static bool mayTakeItsSpelling(std::string_view key) {
    if (settings::isSuperAdminSettingKey(key)) return false;
    return !settings::isSecretSettingKey(key) && !settings::isDestinationName(key);
  }

  // Whether `stored` equals `key` once ASCII letters are folded (the key is already lower case
  // where it folds).
  static bool settingKeyFoldsTo(std::string_view stored, std::string_view key) {
    return settings::asciiLowered(std::string(stored)) == settings::asciiLowered(std::string(key));
  }

  template <class K>
  bool renameSettingKey(const K& k, const std::string& to, bool keepsUpdatedAt) {
    try {
      const auto res = db_.Exec(std::string("UPDATE system_settings SET `key` = ?") +
                                    (keepsUpdatedAt ? ", updated_at = updated_at" : "") +
                                    " WHERE id = ? AND BINARY `key` = ?",
                                {to, k.id, k.key});
      if (res.affected_rows == 0) return false;
    } catch (const Error& e) {
      if (!e.IsDuplicateKey()) throw;
      return false;
    }
    if (logger_) {
      logger_->Info("schema compatibility: setting key brought to its one spelling",
                    {{"id", k.id}, {"from", k.key}, {"key", to}});
    }
    return true;
  }

  const Handle& db_;
  const log::LoggerPtr& logger_;
};

}  // namespace

void EnsureCompatibility(const Handle& db, const log::LoggerPtr& logger) {
  if (!db) return;
  Steps steps(db, logger);
  steps.ensureNotifications();
  steps.ensureAnnouncements();
  steps.ensureActivities();
  steps.ensureFinanceIndexes();
  steps.ensureRechargeTradeNoWidth();
  steps.ensureOAuthConnections();
  steps.ensureStoredFiles();
  steps.ensureUniqueProductSKU();
  steps.ensureBlankInviteCodesNull();
  steps.ensureSettingKeysByBytes();
  steps.ensureUserEmailsInTheirSpelling();
  steps.ensureAutoRenewalAttempts();
}

}  // namespace orv::db
