// Table records against the schema of a fresh test database: column mapping, inserts, updates,
// NULL handling, JSON columns, JSON output and duplicate keys.

#include <gtest/gtest.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "db/record_json.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "support/db_fixture.h"

namespace orv::commerce {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

using AllRecords =
    std::tuple<ProductCategory, ProductGroup, Product, ProductPricing, CartItem, Order, OrderRefund, PromoCode,
               PromoCodeUsage, CouponMallItem, CouponMallClaim, Activity, ActivityProduct, UserAccount, BalanceLog,
               RechargeOrder, MemberLevel, UserMembership, UserAgent, AgentTier, AgentSettlement, AgentBalanceLog,
               AgentCustomer, AffiliateClick, PointLog, PointReward, PointTask, PointWithdrawal, SpendEventTypeConfig,
               UserSpendEvent, Instance, AutoRenewalEvent, CloudServer, UpstreamActionLog, Notification,
               NotificationPreference, Announcement, AnnouncementRead, TicketDepartment, Ticket, TicketMessage,
               TicketEvent, TicketAttachment, TicketReplyTemplate, SystemSetting, TaskRunLog>;

db::Time At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + milliseconds(ms);
}

// Field-by-field equality of two records of the same type; names the first field that differs.
template <class T>
std::string FirstDifference(const T& a, const T& b) {
  std::string diff;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
    if (diff.empty() && !(a.*D.pointer == b.*D.pointer)) diff = D.name;
  });
  return diff;
}

class RecordsTest : public testsupport::DatabaseTest {
 protected:
  static std::set<std::string> TableColumns(const std::string& table) {
    std::set<std::string> out;
    for (const auto& r : pool().Query(
             "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
             {table})) {
      out.insert(r.Get<std::string>(0));
    }
    return out;
  }
};

TEST_F(RecordsTest, EveryRecordMapsTheColumnsOfItsTable) {
  std::size_t records = 0;
  boost::mp11::mp_for_each<boost::mp11::mp_transform<std::add_pointer_t, AllRecords>>([&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    const db::RecordInfo& info = db::Info<T>();
    ++records;
    std::set<std::string> table = TableColumns(info.table);
    ASSERT_FALSE(table.empty()) << info.table;
    std::set<std::string> mapped;
    for (const auto& f : info.fields) {
      mapped.insert(f.column);
      EXPECT_TRUE(table.count(f.column)) << info.table << " has no column " << f.column << " (field " << f.field << ")";
    }
    // Only the time stamps that a record leaves to the database may be unmapped, and the marker and
    // expected state that the action synchronisation and the outbox write by column alone.
    for (const auto& c : table) {
      if (c == "created_at" || c == "updated_at") continue;
      if (info.table == "upstream_action_logs" && (c == "effects_applied_at" || c == "expected_state")) continue;
      EXPECT_TRUE(mapped.count(c)) << info.table << "." << c << " has no field";
    }
  });
  EXPECT_EQ(records, 46u);
}

TEST_F(RecordsTest, InsertWritesEveryFieldIncludingZeroValues) {
  Activity a;
  a.Title = "Spring";
  a.Description = "d";
  // Every one of these differs from the column default of the table.
  a.TemplateKey = "";
  a.ButtonText = "";
  a.ParticipationMode = "";
  a.Audience = "";
  a.LimitedTime = false;
  a.IsPublished = false;
  a.ShowOnHome = false;
  std::int64_t id = db::Insert(pool(), a);
  EXPECT_GT(id, 0);
  EXPECT_EQ(a.ID, id);
  auto row = pool().QueryRow(
      "SELECT is_published, limited_time, show_on_home, template_key, button_text, audience, created_at, updated_at"
      " FROM activities WHERE id = ?",
      {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<int>("is_published"), 0);
  EXPECT_EQ(row->Get<int>("limited_time"), 0);
  EXPECT_EQ(row->Get<int>("show_on_home"), 0);
  EXPECT_EQ(row->Get<std::string>("template_key"), "");
  EXPECT_EQ(row->Get<std::string>("button_text"), "");
  EXPECT_EQ(row->Get<std::string>("audience"), "");
  // Stamped by the mapping, in UTC (the column keeps whole seconds).
  auto created = row->Get<db::Time>("created_at");
  EXPECT_LT(std::abs(duration_cast<seconds>(created - system_clock::now()).count()), 5);
  EXPECT_EQ(floor<seconds>(a.CreatedAt), created);
  EXPECT_EQ(row->Get<db::Time>("updated_at"), created);

  Product p;
  p.GroupID = 1;
  p.SKU = "S";
  p.Name = "P";
  db::Insert(pool(), p);
  auto prow = pool().QueryRow("SELECT min_quantity, max_quantity, type, status, stock_policy FROM products WHERE id = ?",
                              {p.ID});
  EXPECT_EQ(prow->Get<int>("min_quantity"), 0);
  EXPECT_EQ(prow->Get<int>("max_quantity"), 0);
  EXPECT_EQ(prow->Get<std::string>("type"), "");
  EXPECT_EQ(prow->Get<std::string>("stock_policy"), "");
  Product second = p;
  second.ID = 0;
  second.SKU = "S2";
  EXPECT_GT(db::Insert(pool(), second), p.ID);
}

TEST_F(RecordsTest, EveryFieldSurvivesTheRoundTrip) {
  Instance in;
  in.UserID = 7;
  in.OrderID = 8;
  in.ProductID = 9;
  in.CloudServerID = 3;
  in.Status = "active";
  in.SuspendType = "admin";
  in.IsLocked = 1;
  in.Internet = 2;
  in.Cycle = "monthly";
  in.UnitPrice = 1999;
  in.AutoRenew = 1;
  in.NextRenewAmount = 1999;
  in.Alias = "web-1";
  in.Hostname = "h1";
  in.OSImage = "debian-12";
  in.CPU = 2;
  in.Memory = 2048;
  in.SystemDiskSize = 40;
  in.DataDiskSize = 0;  // present, zero: stays 0, not NULL
  in.InBW = 100;
  in.OutBW = 100;
  in.IPNum = 1;
  in.NatACLLimit = 5;
  in.TrafficQuota = 1000;
  in.TrafficType = 1;
  in.ExpiresAt = At(2025, 1, 31, 23, 59, 250);
  in.UpstreamID = 1234567890123;
  in.UpstreamTaskID = 5;
  in.UpstreamInvoiceID = 6;
  in.UpstreamPayload = db::JSONRaw(R"({"zjmf": {"host_id": 5}})");
  in.MainIP = "10.0.0.1";
  in.RootPassword = "sealed";
  in.SSHPort = 22;
  in.ProvisionAttempts = 3;
  in.LastProvisionAt = At(2024, 12, 1, 8);
  in.ProvisionLog = "中文 log";
  in.DownstreamToken = "tok";
  in.TerminatedAt = At(2025, 2, 1);
  db::Insert(pool(), in);

  auto back = db::FindByID<Instance>(pool(), in.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(FirstDifference(in, *back), "");
  EXPECT_EQ(back->DataDiskSize, std::optional<std::int64_t>(0));

  // Nothing set: every nullable column is NULL and reads back absent.
  Instance bare;
  db::Insert(pool(), bare);
  auto nulls = pool().QueryRow("SELECT cloud_server_id, alias, expires_at, upstream_payload FROM instances WHERE id = ?",
                               {bare.ID});
  for (const char* c : {"cloud_server_id", "alias", "expires_at", "upstream_payload"}) EXPECT_TRUE(nulls->IsNull(c)) << c;
  auto bare_back = db::FindByID<Instance>(pool(), bare.ID);
  EXPECT_EQ(bare_back->Alias, std::nullopt);
  EXPECT_EQ(bare_back->ExpiresAt, std::nullopt);
  EXPECT_TRUE(bare_back->UpstreamPayload.empty());
  EXPECT_EQ(FirstDifference(bare, *bare_back), "");

  EXPECT_FALSE(db::FindByID<Instance>(pool(), 999999));
}

TEST_F(RecordsTest, DecimalPricesAreExact) {
  ProductPricing pr;
  pr.ProductID = 1;
  pr.Cycle = "monthly";
  pr.Price = db::Decimal::Parse("0.10") + db::Decimal::Parse("0.20");
  pr.SetupFee = db::Decimal::Parse("9999999999.99");
  db::Insert(pool(), pr);
  auto row = pool().QueryRow("SELECT CAST(price AS CHAR), CAST(setup_fee AS CHAR), original_price FROM product_pricings");
  EXPECT_EQ(row->Get<std::string>(0), "0.30");
  EXPECT_EQ(row->Get<std::string>(1), "9999999999.99");
  EXPECT_TRUE(row->IsNull(2));
  auto back = db::FindByID<ProductPricing>(pool(), pr.ID);
  EXPECT_EQ(back->Price.String(), "0.30");
  EXPECT_EQ(back->Price.Cents(), 30);
  EXPECT_EQ(back->OriginalPrice, std::nullopt);
}

TEST_F(RecordsTest, JSONColumnsKeepNullAndText) {
  // A NULL value reads as empty and writes back as NULL.
  pool().Exec("INSERT INTO system_settings (`key`, value, label) VALUES ('a.null', NULL, ''), ('a.text', 'abc', '')");
  auto settings = db::Find<SystemSetting>(pool(), "ORDER BY `key`");
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_TRUE(settings[0].Value.empty());
  EXPECT_EQ(settings[1].Value.bytes(), "abc");
  db::Update(pool(), settings[0]);
  EXPECT_TRUE(pool().QueryRow("SELECT value FROM system_settings WHERE `key` = 'a.null'")->IsNull(0));

  // Reading a JSON column of another kind fails the read.
  EXPECT_THROW(db::ScanRow<SystemSetting>(*pool().QueryRow(
                   "SELECT id, `key`, 5 AS value, label, description, created_at, updated_at FROM system_settings "
                   "LIMIT 1")),
               db::Error);
}

TEST_F(RecordsTest, JSONOutputUsesTheRecordNames) {
  Product p;
  p.ID = 5;
  p.BasePrice = db::Decimal::Parse("12.50");
  p.ProvisionConfig = db::JSONRaw("[1]");
  Json pj = db::ToJSON(p);
  EXPECT_FALSE(pj.contains("provision_config"));
  EXPECT_FALSE(pj.contains("ProvisionConfig"));
  EXPECT_EQ(pj["base_price"], 12.5);
  EXPECT_EQ(pj["cpu_base_mhz"], nullptr);
  EXPECT_EQ(pj.begin().key(), "id");

  EXPECT_FALSE(db::ToJSON(ProductGroup{}).contains("os_options"));
  EXPECT_FALSE(db::ToJSON(CartItem{}).contains("slider_values"));
  Json pricing = db::ToJSON(ProductPricing{});
  for (const char* k : {"product_id", "created_at", "updated_at", "ProductID"}) EXPECT_FALSE(pricing.contains(k)) << k;
  EXPECT_TRUE(pricing.contains("price"));

  Order o;
  o.OutOrderNo = "O-1";
  o.TotalAmount = 1999;
  o.CreatedAt = At(2024, 5, 1, 8, 30);
  o.ItemsSnapshot = db::JSONRaw(R"([{"product_id":1}])");
  Json oj = db::ToJSON(o);
  EXPECT_EQ(oj["OutOrderNo"], "O-1");
  EXPECT_EQ(oj["TotalAmount"], 1999);
  EXPECT_EQ(oj["ItemsSnapshot"], Json::parse(R"([{"product_id":1}])"));
  EXPECT_EQ(oj["PromoCodeID"], nullptr);
  EXPECT_EQ(oj["CreatedAt"], "2024-05-01T08:30:00Z");
  o.ItemsSnapshot = db::JSONRaw("abc");
  EXPECT_EQ(db::ToJSON(o)["ItemsSnapshot"], "abc");
  o.ItemsSnapshot = db::JSONRaw();
  EXPECT_EQ(db::ToJSON(o)["ItemsSnapshot"], nullptr);

  EXPECT_TRUE(db::ToJSON(PromoCode{}).contains("IsEnabled"));
  Json cfg = db::ToJSON(SpendEventTypeConfig{});
  std::vector<std::string> keys;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Code", "Label", "Description", "Enabled", "SortOrder"}));

  Json inst = db::ToJSON(Instance{});
  keys.clear();
  for (auto it = inst.begin(); it != inst.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
            (std::vector<std::string>{"id", "user_id", "order_id", "product_id", "cloud_server_id", "Status",
                                      "SuspendType"}));
  EXPECT_TRUE(inst.contains("ExpiresAt"));
}

TEST_F(RecordsTest, SecondInsertOfAUniqueKeyIsADuplicateKeyError) {
  auto dup = [](auto first, auto second) {
    db::Insert(pool(), first);
    try {
      db::Insert(pool(), second);
    } catch (const db::Error& e) {
      return e.IsDuplicateKey();
    }
    return false;
  };
  AutoRenewalEvent ev;
  ev.EventKey = "7:2025-01-31T00:00:00Z:1";
  ev.UserID = 1;
  ev.InstanceID = 7;
  ev.OldExpiresAt = At(2025, 1, 31);
  EXPECT_TRUE(dup(ev, ev));

  PointTask checkin;
  checkin.UserID = 3;
  checkin.TaskType = "daily_checkin";
  checkin.CheckinDate = At(2025, 3, 1);
  EXPECT_TRUE(dup(checkin, checkin));
  PointTask next_day = checkin;
  next_day.CheckinDate = At(2025, 3, 2);
  EXPECT_NO_THROW(db::Insert(pool(), next_day));
}

TEST_F(RecordsTest, UpdatesStampUpdatedAtThroughTheRecordOnly) {
  const db::Time past = At(2020, 1, 1, 12);
  Ticket t;
  t.TicketNo = "T-1";
  t.UserID = 1;
  t.Subject = "help";
  t.Priority = "normal";
  t.Status = "open";
  t.CreatedAt = past;  // set: kept as given
  t.UpdatedAt = past;
  db::Insert(pool(), t);
  auto stamps = [&] {
    auto r = pool().QueryRow("SELECT created_at, updated_at, status, priority FROM tickets WHERE id = ?", {t.ID});
    return std::make_tuple(r->Get<db::Time>(0), r->Get<db::Time>(1), r->Get<std::string>(2), r->Get<std::string>(3));
  };
  EXPECT_EQ(std::get<1>(stamps()), past);

  t.Status = "closed";
  EXPECT_EQ(db::Update(pool(), t), 1);
  auto [c1, u1, s1, p1] = stamps();
  EXPECT_EQ(c1, past);
  EXPECT_EQ(s1, "closed");
  EXPECT_EQ(u1, t.UpdatedAt);
  EXPECT_GT(u1, At(2024, 1, 1));

  // Named columns through the record type: updated_at too.
  pool().Exec("UPDATE tickets SET updated_at = ? WHERE id = ?", {past, t.ID});
  EXPECT_EQ(db::UpdateColumns<Ticket>(pool(), t.ID, {{"priority", "high"}}), 1);
  auto [c2, u2, s2, p2] = stamps();
  EXPECT_EQ(p2, "high");
  EXPECT_GT(u2, At(2024, 1, 1));

  // Addressed to the bare table: only what is named.
  pool().Exec("UPDATE tickets SET updated_at = ? WHERE id = ?", {past, t.ID});
  db::UpdateColumns(pool(), "tickets", t.ID, {{"priority", "low"}});
  auto [c3, u3, s3, p3] = stamps();
  EXPECT_EQ(p3, "low");
  EXPECT_EQ(u3, past);

  // Column names are checked before anything runs.
  EXPECT_THROW(db::UpdateColumns<Ticket>(pool(), t.ID, {{"no_such_column", 1}}), db::Error);
  EXPECT_THROW(db::UpdateColumns(pool(), "tickets", t.ID, {{"priority`='x', `status", "y"}}), db::Error);
  EXPECT_EQ(std::get<3>(stamps()), "low");
  Ticket unsaved;
  EXPECT_THROW(db::Update(pool(), unsaved), db::Error);

  // Records without time columns write none (the table's own stamps are left to the database).
  AgentTier tier;
  tier.Name = "Gold";
  tier.Code = "gold";
  db::Insert(pool(), tier);
  tier.CostRate = 8000;
  EXPECT_EQ(db::Update(pool(), tier), 1);
  EXPECT_EQ(db::FindByID<AgentTier>(pool(), tier.ID)->CostRate, 8000);
}

}  // namespace
}  // namespace orv::commerce
