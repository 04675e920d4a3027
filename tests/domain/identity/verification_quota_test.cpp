// Verification settings and options, the attempt gate, the quota and its purchase, the status
// reply, the record list and manual verification.

#include <atomic>
#include <thread>

#include "domain/identity/pii.h"
#include "domain/identity/verification_fixture.h"

namespace orv::identity {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// With no rows to read, the configuration falls back to its defaults: verification off, one free
// attempt, and 350 cents for a bought one. The default provider value names no plugin, so
// PluginID() is empty even though the options show that value in full.
TEST(VerificationConfigTest, DefaultsWithoutRows) {
  verificationConfig cfg = verificationConfigFromRows({}, kVerificationSecret);
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_EQ(cfg.PluginID(), "");
  EXPECT_EQ(verificationOptions(cfg),
            Json::parse(R"({"enabled":false,"provider":"mode.verification.aliyun_idcert.provider:create_provider",
                            "default_mode":"two_factor","modes":["two_factor"],
                            "quota":{"free_quota_per_user":1,"purchase_enabled":true,"price_cents":350}})"));
}

// The stored provider is JSON text. A plugin id comes out of it only after a "plugin:" or "stdio:"
// prefix, with blanks trimmed around the value and after the colon, so "  stdio: acme_kyc  " gives
// acme_kyc. An empty id, an id with a space in it and a value without a prefix all give an empty
// PluginID().
TEST(VerificationConfigTest, ProviderValues) {
  struct Case {
    std::string stored;  // JSON text of verification.provider
    std::string plugin;
    Json modes;
  };
  const Json all = {"two_factor", "three_factor", "face_redirect"};
  // The mode list depends on the provider too: aliyun_idcert offers two_factor alone, while the
  // other values here, even those that yield no plugin id, offer all three modes.
  const Case cases[] = {
      {R"("plugin:acme_kyc")", "acme_kyc", all},
      {R"("  stdio: acme_kyc  ")", "acme_kyc", all},
      {R"("plugin:aliyun_idcert")", "aliyun_idcert", Json{"two_factor"}},
      {R"("plugin:")", "", all},
      {R"("baidu_face_v3")", "", all},
      {R"("plugin:bad id")", "", all},
  };
  for (const auto& c : cases) {
    verificationConfig cfg = verificationConfigFromRows({{"verification.provider", c.stored}}, kVerificationSecret);
    EXPECT_EQ(cfg.PluginID(), c.plugin) << c.stored;
    EXPECT_EQ(verificationOptions(cfg)["modes"], c.modes) << c.stored;
  }
}

// One set of rows covers how a stored value is read: number or string, encrypted or plain, a key
// that is not an exact match, the same key twice, and text that does not parse. A value that
// cannot be read leaves the default in place instead of failing the load.
TEST(VerificationConfigTest, ValueReadingRules) {
  // This must be encrypted with the same secret that is passed to verificationConfigFromRows
  // below, or the app code could not be read back.
  const std::string encrypted = encryptSecret("app-code-1", kVerificationSecret);
  verificationConfig cfg = verificationConfigFromRows(
      {{"verification.baidu_face_v3.score_threshold", "85.9"},
       {"verification.tencent.score_threshold", R"("85.9")"},
       {"verification.aliyun_idcert.appcode", Json(encrypted).dump()},
       {"verification.baidu_face_v3.secret_key", R"("plain-secret")"},
       {"verification.enabled ", "true"},
       {"Verification.Enabled", "true"},
       {"verification.quota_price_cents", "100"},
       {"verification.quota_price_cents", R"("200")"},
       {"verification.quota_purchase_enabled", R"("off")"},
       {"verification.free_quota_per_user", "not a number"}},
      kVerificationSecret);
  // The JSON number 85.9 loses its fraction and becomes 85. The same digits as a JSON string are
  // not read as a whole number, so the Tencent threshold stays at 80.
  EXPECT_EQ(cfg.BaiduScoreThreshold, 85);
  EXPECT_EQ(cfg.TencentScoreThreshold, 80);
  // An encrypted secret is decrypted on loading, and one stored as plain text is taken as it
  // stands, so both kinds of row work side by side.
  EXPECT_EQ(cfg.AliyunAppCode, "app-code-1");
  EXPECT_EQ(cfg.BaiduSecretKey, "plain-secret");
  // Setting keys match exactly: neither the key with a trailing space nor the one with capitals
  // switches verification on.
  EXPECT_FALSE(cfg.Enabled);
  // The price appears twice, first as the number 100 and then as the string "200". The later row
  // wins, and a string holding a whole number is accepted.
  EXPECT_EQ(cfg.QuotaPriceCents, 200);
  EXPECT_FALSE(cfg.QuotaPurchaseEnabled);
  EXPECT_EQ(cfg.FreeQuotaPerUser, 1);
}

TEST(VerificationConfigTest, PluginBaseConfiguration) {
  verificationConfig cfg = verificationConfigFromRows(
      {{"verification.aliyun_idcert.appcode", R"("code")"}, {"verification.baidu_face_v3.score_threshold", "70"}},
      kVerificationSecret);
  EXPECT_EQ(verificationPluginConfig(cfg, "aliyun_idcert"),
            (Json{{"appcode", "code"}, {"endpoint", kDefaultAliyunIDCertEndpoint}}));
  // Json compares numbers by value, so this holds whether the threshold is kept as an integer or
  // as a floating-point number.
  EXPECT_EQ(verificationPluginConfig(cfg, "baidu_face_v3")["score_threshold"], 70.0);
  // The plugin id must match in full. An id that merely ends in aliyun_idcert gets an empty
  // object, so the app code set above does not reach that plugin.
  EXPECT_EQ(verificationPluginConfig(cfg, "my_aliyun_idcert"), Json::object());
  // The rule id key is present although no row sets it, so the plugin can count on finding the
  // key.
  EXPECT_TRUE(verificationPluginConfig(cfg, "tencent_wechat_float_h5").contains("wechat_float_h5_rule_id"));
}

// Both values are trimmed and a trailing x becomes a capital X. A name needs 2 to 50 characters,
// counted as characters and not bytes: "张" takes three bytes in UTF-8 and is still too short. Card
// numbers of 17 and 18 characters pass, while 14, 19 and a final Y are refused.
TEST(VerificationIdentityTest, Normalisation) {
  struct Case {
    std::string name, id;
    std::string wantName, wantID, error;
  };
  const Case cases[] = {
      {"  张三 ", " 11010119900307123x ", "张三", "11010119900307123X", ""},
      {"张", "110101199003071234", "", "", "真实姓名长度不正确"},
      {std::string(51, 'a'), "110101199003071234", "", "", "真实姓名长度不正确"},
      {std::string(50, 'a'), "1101011990X307123", std::string(50, 'a'), "1101011990X307123", ""},
      {"张三", "11010119900307", "", "", "身份证号格式不正确"},
      {"张三", "1101011990030712345", "", "", "身份证号格式不正确"},
      {"张三", "11010119900307123Y", "", "", "身份证号格式不正确"},
  };
  for (const auto& c : cases) {
    // An empty error marks a case that must be accepted; the others must throw an HTTPError with
    // status 400 and exactly this text.
    if (c.error.empty()) {
      auto [name, id] = normalizeVerificationIdentity(c.name, c.id);
      EXPECT_EQ(name, c.wantName);
      EXPECT_EQ(id, c.wantID);
    } else {
      try {
        normalizeVerificationIdentity(c.name, c.id);
        // Reached only when nothing was thrown. Without it, a refusal that stopped working would
        // pass unnoticed.
        ADD_FAILURE() << c.name << " / " << c.id << " accepted";
      } catch (const HTTPError& e) {
        EXPECT_EQ(e.Status, 400);
        EXPECT_EQ(e.Detail, c.error);
      }
    }
  }
}

// Reading the status has a side effect: it creates the user's quota row when there is none. The
// reply is compared as a whole, so a field added to it or dropped from it fails here.
TEST_F(VerificationTest, NewUserStatusCreatesTheQuotaRow) {
  std::int64_t user = NewUser({{"balance", 1234}});
  Reply r = Do("GET", "/api/v1/me/verification-status", user);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data(), Json::parse(R"({"id_card_verified":"unverified","id_card_verified_at":null,"real_name":null,
      "id_card_no":null,"remark":null,
      "quota":{"free_quota_per_user":1,"purchase_enabled":true,"price_cents":350,"free_used":0,"paid_remaining":0,
               "paid_purchased":0,"paid_used":0,"free_remaining":1,"remaining_total":1,"balance_cents":1234,
               "can_submit":true,"can_purchase":true},
      "latest_record":{}})"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_quotas WHERE user_id = ?", {user}), 1);

  Reply options = Do("GET", "/api/v1/me/verification-options", user);
  ASSERT_EQ(options.status, 200);
  // Json{"two_factor"} is an array with one element, not a string, which is the shape the modes
  // field has.
  EXPECT_EQ(options.data()["modes"], Json{"two_factor"});
}

// What a customer has left is the free attempts and the paid ones added up, held to the most a
// count holds: a paid quota granted before grants were bounded does not wrap into a negative total
// that tells the customer they cannot submit.
TEST_F(VerificationTest, AQuotaGrantedBeforeTheBoundDoesNotWrapTheTotal) {
  const std::int64_t user = NewUser();
  // The row is written directly because a purchase takes at most 100 attempts at a time. One free
  // attempt on top of INT64_MAX paid ones would overflow, so the total is expected to stop at
  // INT64_MAX.
  pool().Exec("INSERT INTO user_verification_quotas (user_id, paid_remaining) VALUES (?, ?)", {user, INT64_MAX});
  Reply r = Do("GET", "/api/v1/me/verification-status", user);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["quota"]["free_remaining"], 1);
  EXPECT_EQ(r.data()["quota"]["remaining_total"], INT64_MAX);
  EXPECT_EQ(r.data()["quota"]["can_submit"], true);
}

TEST_F(VerificationTest, StatusShowsTheVerifiedUserMasked) {
  // The name is stored encrypted and the card number as plain text, and both come back masked. The
  // name keeps its first character, with a star for each further one; the number keeps its first
  // six and last four digits.
  std::int64_t user = NewUser({{"real_name", *EncryptOptional("张三丰", kVerificationSecret)},
                               {"id_card_no", "110101199003071234"},
                               {"id_card_verified", "verified"},
                               {"id_card_verify_remark", "manual"}});
  Reply r = Do("GET", "/api/v1/me/verification-status", user);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["id_card_verified"], "verified");
  EXPECT_EQ(r.data()["real_name"], "张**");
  EXPECT_EQ(r.data()["id_card_no"], "110101********1234");
  EXPECT_EQ(r.data()["remark"], "manual");
}

// Calls the gate directly, without a route, so that a refusal arrives as an HTTPError. The cases
// cover its three reasons: the caller is already verified, the card number belongs to another
// account, or five records were made today.
TEST_F(VerificationTest, AttemptGate) {
  const std::string id = "110101199003071234";
  // Hashed with the secret the fixture gives the service, since the gate finds the other account
  // by comparing hashes made from that secret.
  const std::string hash = *DeterministicHash(id, kVerificationSecret);
  struct Case {
    std::string name;
    std::string callerState;
    testsupport::Fields other;  // another account; empty: none
    int recordsToday;
    int recordsYesterday;
    // Zero means the gate must let the attempt through.
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"verified", "verified", {}, 0, 0, 400, "您已完成实名认证"},
      {"other case is not verified", "Verified", {}, 0, 0, 0, ""},
      {"hash held by another", "unverified", {{"id_card_no_hash", hash}}, 0, 0, 400, "该身份证号已绑定其他账号"},
      {"plain number held by another", "unverified", {{"id_card_no", id}}, 0, 0, 400, "该身份证号已绑定其他账号"},
      {"five today", "unverified", {}, 5, 0, 429, "每天最多提交 5 次实名认证"},
      {"four today, more yesterday", "unverified", {}, 4, 3, 0, ""},
  };
  for (const auto& c : cases) {
    // Clears the accounts and records of the case before, whose card number or daily count would
    // otherwise decide this one.
    testsupport::TestDatabase::Get().TruncateAll();
    std::int64_t caller = NewUser({{"id_card_verified", c.callerState}});
    if (!c.other.empty()) NewUser(c.other);
    // Midnight in UTC, because system_clock counts days in UTC. The rows below lie one second on
    // either side of it, so the four of today pass although seven exist in all.
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    for (int i = 0; i < c.recordsToday; ++i) {
      testsupport::InsertRow(pool(), "user_verification_records",
                             {{"user_id", caller}, {"status", i % 2 ? "rejected" : "processing"},
                              {"created_at", db::Time(today + std::chrono::seconds(1))}});
    }
    for (int i = 0; i < c.recordsYesterday; ++i) {
      testsupport::InsertRow(pool(), "user_verification_records",
                             {{"user_id", caller}, {"created_at", db::Time(today - std::chrono::seconds(1))}});
    }
    User user = service->findUserByID(caller);
    try {
      service->ensureVerificationAttemptAllowed(user, id);
      // Reached only when the gate did not throw, so a case that expects a refusal fails here with
      // its own status.
      EXPECT_EQ(c.status, 0) << c.name;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, c.status) << c.name;
      EXPECT_EQ(e.Detail, c.detail) << c.name;
    }
  }
}

// Walks one user through the single free attempt, a refusal with 402, and two bought attempts. The
// balance of 700 cents pays for exactly two at the default 350.
TEST_F(VerificationTest, ConsumptionTakesFreeBeforePaidAndRefusesWhenEmpty) {
  std::int64_t id = NewUser({{"balance", 700}});
  User user = service->findUserByID(id);
  verificationConfig cfg = service->loadVerificationConfig();

  EXPECT_EQ(service->consumeVerificationQuota(user, cfg),
            (Json{{"free_used", 1}, {"free_remaining", 0}, {"paid_remaining", 0}}));
  try {
    service->consumeVerificationQuota(user, cfg);
    ADD_FAILURE() << "no attempt left, yet consumed";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 402);
    // The detail here is an object with a code, not plain text, so a client can tell that a
    // purchase is needed without comparing the message.
    EXPECT_EQ(e.Detail, Json::parse(R"({"code":"VERIFICATION_QUOTA_REQUIRED",
                                        "message":"实名认证免费次数已用完，请先购买实名认证次数"})"));
  }
  // This purchase goes through and costs the whole balance. The two attempts it adds are taken by
  // the next two calls.
  Reply refused = Do("POST", "/api/v1/me/verification/quota/purchase", id, {{"count", 2}});
  ASSERT_EQ(refused.status, 200) << refused.body.dump();
  EXPECT_EQ(service->consumeVerificationQuota(user, cfg)["paid_remaining"], 1);
  EXPECT_EQ(service->consumeVerificationQuota(user, cfg)["paid_remaining"], 0);
  auto row = pool().QueryRow("SELECT free_used, paid_remaining, paid_purchased, paid_used FROM user_verification_quotas "
                             "WHERE user_id = ?", {id});
  // The refused call changed no counter. paid_purchased stays at 2 while attempts move from
  // paid_remaining to paid_used, so the last two always add up to the first.
  EXPECT_EQ(row->Get<int>(0), 1);
  EXPECT_EQ(row->Get<int>(1), 0);
  EXPECT_EQ(row->Get<int>(2), 2);
  EXPECT_EQ(row->Get<int>(3), 2);

  // Lowering the free allowance below what was used never shows a negative remainder.
  Set("verification.free_quota_per_user", 0);
  // The summary is given no configuration and picks up the new setting itself. With one free
  // attempt used, an allowance of 0 shows 0 rather than -1, and an allowance of 3 shows 2.
  EXPECT_EQ(service->verificationQuotaSummary(user)["free_remaining"], 0);
  Set("verification.free_quota_per_user", 3);
  EXPECT_EQ(service->verificationQuotaSummary(user)["free_remaining"], 2);
}

// Each case checks the reply, the balance, the balance log and the quota together, so a refused
// purchase is also shown to have changed none of them.
TEST_F(VerificationTest, Purchase) {
  struct Case {
    std::string name;
    Json count;
    std::int64_t balance;
    // Left empty, the price and the switch keep their defaults: 350 cents, and purchases allowed.
    std::optional<Json> price;
    std::optional<bool> enabled;
    int status;
    std::string detail;
    std::int64_t balanceAfter;
    int logRows;
    int purchased;
  };
  // The first two cases also switch purchases off, yet expect the range message: the count is
  // checked before the switch. Three attempts cost 1050, so 1049 is one cent short. At a price of
  // zero the attempts are granted without a log row, as no money moves.
  const Case cases[] = {
      {"zero", 0, 1000, {}, false, 400, "购买次数必须在 1-100 之间", 1000, 0, 0},
      {"too many", 101, 100000, {}, false, 400, "购买次数必须在 1-100 之间", 100000, 0, 0},
      {"switched off", 1, 1000, {}, false, 400, "实名认证次数购买未启用", 1000, 0, 0},
      {"short", 3, 1049, {}, {}, 400, "余额不足", 1049, 0, 0},
      {"two at the default price", 2, 1000, {}, {}, 200, "", 300, 1, 2},
      {"a hundred needs 35000", 100, 35000, {}, {}, 200, "", 0, 1, 100},
      {"free", 4, 0, 0, {}, 200, "", 0, 0, 4},
      {"negative price", 1, 1000, -1, {}, 400, "实名认证次数价格配置无效", 1000, 0, 0},
      {"fraction", 1.5, 1000, {}, {}, 400, "请求参数不正确", 1000, 0, 0},
  };
  for (const auto& c : cases) {
    testsupport::TestDatabase::Get().TruncateAll();
    if (c.price) Set("verification.quota_price_cents", *c.price);
    if (c.enabled) Set("verification.quota_purchase_enabled", *c.enabled);
    std::int64_t user = NewUser({{"balance", c.balance}});
    Reply r = Do("POST", "/api/v1/me/verification/quota/purchase", user, {{"count", c.count}});
    EXPECT_EQ(r.status, c.status) << c.name << r.body.dump();
    if (c.status != 200) { EXPECT_EQ(r.detail(), c.detail) << c.name; }
    EXPECT_EQ(Balance(user), c.balanceAfter) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user}), c.logRows) << c.name;
    // A refused purchase may leave the user without a quota row. SUM over no rows is NULL, which
    // COALESCE turns into 0.
    EXPECT_EQ(Count("SELECT COALESCE(SUM(paid_purchased), 0) FROM user_verification_quotas WHERE user_id = ?", {user}),
              c.purchased) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.data()["balance_cents"], c.balanceAfter) << c.name;
      EXPECT_EQ(r.data()["paid_remaining"], c.purchased) << c.name;
    }
    if (c.logRows == 1) {
      auto log = pool().QueryRow("SELECT change_type, delta, balance_after FROM balance_logs WHERE user_id = ?", {user});
      EXPECT_EQ(log->Get<std::string>(0), "verification_quota");
      // The logged delta is signed: buying two from a balance of 1000 leaves 300 and logs -700.
      EXPECT_EQ(log->Get<std::int64_t>(1), c.balanceAfter - c.balance);
      EXPECT_EQ(log->Get<std::int64_t>(2), c.balanceAfter);
    }
  }
}

// Many purchases of one user at once spend each cent once: exactly as many succeed as the
// balance pays for, the balance never goes below zero and every success has one log row.
TEST_F(VerificationTest, ConcurrentPurchasesSpendTheBalanceOnce) {
  struct Case {
    int claimants;
    std::int64_t affordable;
  };
  for (const Case c : {Case{16, 1}, Case{20, 10}}) {
    testsupport::TestDatabase::Get().TruncateAll();
    // Leaves 349 cents after the last affordable purchase, one cent short of another. For one
    // affordable attempt the balance is 699, for ten it is 3849.
    std::int64_t id = NewUser({{"balance", 350 * c.affordable + 349}});
    // All threads pass this one User, loaded before the first purchase. Its balance would cover
    // every single call, so the counts below come out right only if the service decides on the
    // stored balance.
    User user = service->findUserByID(id);
    std::atomic<int> wins{0}, short_{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.claimants; ++i) {
      threads.emplace_back([&] {
        try {
          service->PurchaseVerificationQuota(1, user);
          ++wins;
        } catch (const HTTPError& e) {
          (e.Detail == "余额不足" ? short_ : other)++;
        } catch (...) {
          // An exception leaving a thread's function would end the whole test program, so
          // everything else is caught and counted, and the count must stay zero.
          ++other;
        }
      });
    }
    // The threads hold references to the counters and the user of this round, so they must end
    // before the counts are read and those variables go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, c.affordable);
    EXPECT_EQ(short_, c.claimants - c.affordable);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(Balance(id), 349);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'verification_quota'", {id}),
              c.affordable);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE balance_after < 0"), 0);
    // The user starts without a quota row, so the threads compete to create it. Exactly one row
    // may result, holding all the purchases.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_quotas WHERE user_id = ?", {id}), 1);
    EXPECT_EQ(Count("SELECT paid_purchased FROM user_verification_quotas WHERE user_id = ?", {id}), c.affordable);
  }
}

// Of the 25 records, user b owns the five whose i is divisible by 5 and user a the other 20. Even
// values of i are verified, which makes 13, and odd ones rejected, which makes 12.
TEST_F(VerificationTest, RecordListAndView) {
  std::int64_t admin = NewAdmin();
  std::int64_t a = NewUser(), b = NewUser();
  for (int i = 0; i < 25; ++i) {
    testsupport::InsertRow(pool(), "user_verification_records",
                           {{"user_id", i % 5 == 0 ? b : a},
                            {"real_name", i == 24 ? std::string("李四") : *EncryptOptional("王小明", kVerificationSecret)},
                            {"id_card_no", *EncryptOptional("110101199003071234", kVerificationSecret)},
                            {"id_card_no_hash", std::string(64, 'a')},
                            {"id_card_face_image", "/media/x.jpg"},
                            {"provider", "aliyun_idcert"},
                            {"mode", "two_factor"},
                            {"status", i % 2 ? "rejected" : "verified"},
                            {"provider_response", R"({"passed":true})"}});
  }
  struct Case {
    std::string query;
    std::int64_t total, page, perPage;
    size_t listed;
  };
  // Paging values out of range or unreadable fall back to the defaults: per_page=500 gives 20 and
  // is not cut to some maximum. Page 3 of 10 holds the last 5. The status filter is trimmed, and a
  // blank one filters nothing.
  const Case cases[] = {
      {"", 25, 1, 20, 20},
      {"?per_page=0&page=0", 25, 1, 20, 20},
      {"?per_page=500&page=x", 25, 1, 20, 20},
      {"?per_page=10&page=3", 25, 3, 10, 5},
      {"?status=%20verified%20", 13, 1, 20, 13},
      {"?status=%20%20", 25, 1, 20, 20},
      {"?user_id=" + std::to_string(b), 5, 1, 20, 5},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/api/v1/admin/verification-records" + c.query, admin, Json::object(), "admin");
    ASSERT_EQ(r.status, 200) << c.query << r.body.dump();
    EXPECT_EQ(r.data()["meta"], (Json{{"total", c.total}, {"page", c.page}, {"per_page", c.perPage}})) << c.query;
    EXPECT_EQ(r.data()["list"].size(), c.listed) << c.query;
  }
  Reply first = Do("GET", "/api/v1/admin/verification-records?per_page=1", admin, Json::object(), "admin");
  // The newest record comes first, so this is the one made with i = 24, the only one whose name
  // was stored without encryption.
  const Json& view = first.data()["list"][0];
  // The exact field count makes this test fail when a column is added to the view, including a
  // sensitive one missing from the list of hidden names below.
  ASSERT_EQ(view.size(), 13u) << view.dump();
  EXPECT_EQ(view["id"], 25);
  EXPECT_EQ(view["real_name"], "李*");  // stored unencrypted, still masked
  EXPECT_EQ(view["id_card_no"], "110101********1234");
  // Stored as JSON text, but returned as a parsed object.
  EXPECT_EQ(view["provider_response"], (Json{{"passed", true}}));
  for (const char* hidden : {"id_card_no_hash", "id_card_face_image", "material_expires_at", "material_cleaned"}) {
    EXPECT_FALSE(view.contains(hidden)) << hidden;
  }

  // The same route with an ordinary user's token: a user cannot list records here, not even their
  // own.
  Reply user = Do("GET", "/api/v1/admin/verification-records", a);
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.detail(), "Insufficient permissions");
}

TEST_F(VerificationTest, ManualVerification) {
  std::int64_t admin = NewAdmin();
  // Whole seconds keep the equality check below independent of how finely the column stores time.
  // Two days back leaves no doubt that the later verification is newer.
  const auto earlier = db::Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                                std::chrono::hours(48));
  std::int64_t user = NewUser({{"id_card_verified_at", earlier}, {"id_card_verify_remark", "old"}});
  const std::string path = "/api/v1/admin/users/" + std::to_string(user) + "/verification";

  Reply rejected = Do("POST", path, admin, {{"verified", false}, {"reason", "blurred"}}, "admin");
  ASSERT_EQ(rejected.status, 200) << rejected.body.dump();
  EXPECT_EQ(rejected.data(), (Json{{"user_id", user}, {"id_card_verified", "rejected"}}));
  EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verify_remark"), "blurred");
  // A rejection replaces the remark with the reason but leaves the earlier verification time
  // alone. The approval below does the reverse: it clears the remark and sets a new time.
  EXPECT_EQ(UserRow(user).Get<db::Time>("id_card_verified_at"), earlier);

  Reply verified = Do("POST", path, admin, {{"verified", true}}, "admin");
  ASSERT_EQ(verified.status, 200);
  EXPECT_TRUE(UserRow(user).IsNull("id_card_verify_remark"));
  EXPECT_GT(UserRow(user).Get<db::Time>("id_card_verified_at"), earlier);
  // Approval by hand involves no card number, so there is no hash to store.
  EXPECT_TRUE(UserRow(user).IsNull("id_card_no_hash"));

  struct Case {
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  const Case refusals[] = {
      {"/api/v1/admin/users/999999/verification", {{"verified", true}}, 404, "user not found"},
      {"/api/v1/admin/users/abc/verification", {{"verified", true}}, 400, "请求参数不正确"},
      {path, {{"verified", "yes"}}, 400, "请求参数不正确"},
      // A reason longer than the remark column holds is the request's fault, not a server error.
      {path, {{"verified", false}, {"reason", std::string(70000, 'r')}}, 400, "请求参数不正确"},
  };
  for (const auto& c : refusals) {
    Reply r = Do("POST", c.path, admin, c.body, "admin");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }
  // The last refusal asked for verified = false. The state is still "verified" with no remark, so
  // a refused request is not applied in part.
  EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verified"), "verified");
  EXPECT_TRUE(UserRow(user).IsNull("id_card_verify_remark"));
}

// An impersonation token acts as the user but may only read. The balance would pay for the
// purchase, so the 403 and the untouched 5000 cents come from the kind of token and not from a
// lack of money.
TEST_F(VerificationTest, ImpersonationReadsButDoesNotBuy) {
  std::int64_t admin = NewUser({{"role", "super_admin"}});
  std::int64_t user = NewUser({{"balance", 5000}});
  std::string token =
      service->Tokens().CreateImpersonation(std::to_string(user), "user", admin, std::chrono::minutes(5)).Token;
  Reply read = DoRaw("GET", "/api/v1/me/verification-status", "Bearer " + token, "", "");
  EXPECT_EQ(read.status, 200);
  Reply buy = DoRaw("POST", "/api/v1/me/verification/quota/purchase", "Bearer " + token, R"({"count":1})",
                    "application/json");
  EXPECT_EQ(buy.status, 403);
  EXPECT_EQ(buy.detail(), "Impersonation sessions are read-only");
  EXPECT_EQ(Balance(user), 5000);
  // An empty authorization string makes DoRaw send no such header at all; even the options need a
  // signed-in user.
  Reply anonymous = DoRaw("GET", "/api/v1/me/verification-options", "", "", "");
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
}  // namespace orv::identity
