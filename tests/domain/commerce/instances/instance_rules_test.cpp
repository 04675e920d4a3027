// The pure rules of instances: the renewal quote, the display helpers and the readers of an
// upstream detail.
#include <gtest/gtest.h>

#include <chrono>

#include "db/record_json.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/instances/instance_views.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/instances/renew_preview.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;

// The quotes take the clock as an argument, so expected dates can be written as plain offsets from
// this instant. The expiry readings below use the same instant, as the number 1767225600 and as
// date texts.
const db::Time kNow = db::Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

// Leaves the expiry and the next renewal amount unset. A quote for it therefore prices each cycle
// at the unit price of 5000 and counts the new term from the clock it is given, unless a test sets
// those fields.
Instance Renewable(std::string status = "active", std::string cycle = "monthly") {
  Instance inst;
  inst.ID = 9;
  inst.Status = std::move(status);
  inst.Cycle = std::move(cycle);
  inst.UnitPrice = 5000;
  return inst;
}

// 0 when the quote succeeds, else the refusal's status; the detail goes to `detail`.
int Refusal(const Instance& inst, std::int64_t cycles, std::string* detail = nullptr) {
  // Only HTTPError counts as a refusal; another exception escapes and fails the test. On success
  // `detail` stays as the caller left it, so a status of 0 is the sign to go by, not the text.
  try {
    renewPreview(inst, 0, cycles, kNow);
  } catch (const HTTPError& e) {
    if (detail) *detail = e.Error();
    return e.Status;
  }
  return 0;
}

TEST(RenewPreview, CyclesDefaultToOneAndStopAtThirtySix) {
  const Instance inst = Renewable();
  struct Case {
    std::int64_t asked, quoted;
  };
  // The two ends of the range are treated differently. Anything below one is raised to one, so -5
  // is quoted as a single cycle for 5000, while 36 is the last count accepted and 37 below is
  // refused rather than cut back to 36.
  for (Case c : {Case{-5, 1}, Case{0, 1}, Case{1, 1}, Case{36, 36}}) {
    RenewPreviewResponse q = renewPreview(inst, 0, c.asked, kNow);
    EXPECT_EQ(q.Cycles, c.quoted) << c.asked;
    EXPECT_EQ(q.TotalAmount, 5000 * c.quoted) << c.asked;
  }
  std::string detail;
  EXPECT_EQ(Refusal(inst, 37, &detail), 400);
  EXPECT_EQ(detail, "续费周期数不合法");
}

TEST(RenewPreview, RefusesStatusesAndAmountsThatCannotRenew) {
  struct Case {
    std::string status;
    std::int64_t unit, next;
    std::string detail;
  };
  // The first three rows carry a good price of 5000, so only their status can cause the refusal.
  // The last two have a renewable status, but neither the next amount nor the unit price it falls
  // back to is above zero.
  for (const Case& c : {Case{"provisioning", 5000, 0, "当前实例状态不支持续费"},
                        Case{"provision_failed", 5000, 0, "当前实例状态不支持续费"},
                        Case{"terminated", 5000, 0, "当前实例状态不支持续费"},
                        Case{"active", 0, 0, "续费金额异常，请联系管理员"},
                        Case{"suspended", -10, -1, "续费金额异常，请联系管理员"}}) {
    Instance inst = Renewable(c.status);
    inst.UnitPrice = c.unit;
    inst.NextRenewAmount = c.next;
    std::string detail;
    EXPECT_EQ(Refusal(inst, 1, &detail), 400) << c.status;
    EXPECT_EQ(detail, c.detail) << c.status;
  }
  // A unit so large that the total would overflow is refused, not wrapped.
  Instance huge = Renewable();
  // Half of INT64_MAX is the tightest useful value here: twice it still fits in 64 bits, three
  // times it does not. The refusal has to come before the multiplication, since signed overflow is
  // undefined in C++.
  huge.UnitPrice = INT64_MAX / 2;
  EXPECT_EQ(Refusal(huge, 3), 400);
}

TEST(RenewPreview, NewExpiryCountsFromTheExpiryWhileTheServerRan) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<db::Time> expires;
    std::string cycle;
    db::Time expected;
  };
  // A server still active past its expiry ran those days, whatever the suspension grace: its new
  // term counts from the expiry. One suspended past it did not run: from now.
  for (const Case& c : {Case{"expired ten days ago, suspended", "suspended", kNow - 240h, "monthly", kNow + 720h},
                        Case{"expired ten days ago, still active", "active", kNow - 240h, "monthly", kNow + 480h},
                        Case{"no expiry", "active", std::nullopt, "quarterly", kNow + 90 * 24h},
                        Case{"expires later", "active", kNow + 48h, "monthly", kNow + 48h + 720h},
                        Case{"expires later, suspended", "suspended", kNow + 48h, "monthly", kNow + 48h + 720h},
                        Case{"yearly", "active", kNow, " annually ", kNow + 365 * 24h},
                        Case{"hourly grants one hour", "active", kNow + 48h, " hourly ", kNow + 49h},
                        Case{"hourly, expired, suspended", "suspended", kNow - 2h, "hourly", kNow + 1h},
                        Case{"hourly, 9 minutes past, still active", "active", kNow - 9min, "hourly", kNow + 51min},
                        Case{"daily", "active", kNow, "daily", kNow + 24h},
                        Case{"active 2 days past", "active", kNow - 48h, "monthly", kNow - 48h + 720h},
                        Case{"active 6 days past", "active", kNow - 144h, "monthly", kNow - 144h + 720h},
                        Case{"active an hour past", "active", kNow - 1h, "monthly", kNow + 719h},
                        Case{"suspended 2 days past", "suspended", kNow - 48h, "monthly", kNow + 720h}}) {
    // Cycle words reach the quote as they are stored, so " annually " and " hourly " also show
    // that blanks around a word are dropped before it is looked up.
    Instance inst = Renewable(c.status, c.cycle);
    inst.ExpiresAt = c.expires;
    RenewPreviewResponse q = renewPreview(inst, 0, 1, kNow);
    // Terms have fixed lengths: 720 hours for a month, 90 days for a quarter, 365 days for a year.
    // An active server ten days past its expiry gets -240 h + 720 h = 480 h from now, while the
    // suspended one gets the full 720 h. Nine minutes past on an hourly cycle leaves 51 minutes.
    EXPECT_EQ(q.NewExpiresAt, c.expected) << c.name;
    // The current expiry is reported exactly as stored, even when the term was counted from now,
    // and stays empty for an instance without one.
    EXPECT_EQ(q.CurrentExpiresAt, c.expires) << c.name;
  }
}

// What a renewal cannot grant is refused before anything is charged: a term that, counted from the
// expiry a running server ran past, still ends by now (naming the least cycles that reach past it);
// an expiry the server cannot hold (naming the most cycles that fit); a word that is no cycle.
TEST(RenewPreview, RefusesTermsItCannotGrant) {
  struct Case {
    const char* name;
    const char* status;
    db::Time expires;
    const char* cycle;
    std::int64_t cycles;
    // A stored state that conflicts with the renewal, such as a server running past its expiry or
    // an unknown cycle word, answers 409. A date beyond what can be saved answers 400.
    int status_;
    std::string detail;
  };
  // From 2036, 22 one_time terms end before the 2262 limit and 23 do not. Together with the 35
  // terms needed to get from the clock's lower end past now, this puts one term at about ten
  // years.
  const db::Time in2036 = *parseRFC3339("2036-01-01T00:00:00Z");
  // The count that follows this text is the least that ends after now. Two hours past on an hourly
  // cycle, two cycles end exactly at now, which is still refused, so the answer is 3. Thirty days
  // past on a monthly cycle gives 2 in the same way.
  const std::string behind = "实例到期后仍在运行，续费从原到期时间起算，至少需续费 ";
  for (const Case& c :
       {Case{"hourly, two hours past", "active", kNow - 2h, "hourly", 1, 409, behind + "3 个周期"},
        Case{"hourly, two hours past, two cycles", "active", kNow - 2h, "hourly", 2, 409, behind + "3 个周期"},
        Case{"monthly, thirty days past", "active", kNow - 720h, "monthly", 1, 409, behind + "2 个周期"},
        Case{"one_time, 23 cycles", "active", in2036, "one_time", 23, 400,
             "续费后的到期时间超出可保存的范围（至 2262-04-10），最多可续费 22 个周期"},
        Case{"one_time, 36 cycles", "active", in2036, "one_time", 36, 400,
             "续费后的到期时间超出可保存的范围（至 2262-04-10），最多可续费 22 个周期"},
        Case{"unknown word", "active", kNow + 1h, "fortnightly", 1, 409, "计费周期「fortnightly」未知，无法按周期计费"},
        // Stored dates beyond the clock read as its ends (9999-12-31, 1000-01-01).
        Case{"expiry stored as 9999", "active", db::Time::max(), "monthly", 1, 400,
             "续费后的到期时间超出可保存的范围（至 2262-04-10），最多可续费 0 个周期"},
        Case{"expiry stored as 1000, still active", "active", db::Time::min(), "one_time", 1, 409,
             behind + "35 个周期"},
        Case{"another spelling", "suspended", kNow + 1h, "Monthly", 1, 409, "计费周期「Monthly」未知，无法按周期计费"}}) {
    // Cycle words are matched with their case: "Monthly" is as unknown as "fortnightly", and the
    // refusal quotes the word as stored. That row is suspended and not yet expired, so the status
    // and the date play no part in it.
    Instance inst = Renewable(c.status, c.cycle);
    inst.ExpiresAt = c.expires;
    std::string detail;
    EXPECT_EQ(Refusal(inst, c.cycles, &detail), c.status_) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
  // The other side of the limits named above must be accepted: 22 cycles from 2036, and three
  // hourly cycles from two hours ago, which end one hour from now.
  Instance inst = Renewable("active", "one_time");
  inst.ExpiresAt = in2036;
  EXPECT_GT(renewPreview(inst, 0, 22, kNow).NewExpiresAt, in2036);
  inst = Renewable("active", "hourly");
  inst.ExpiresAt = kNow - 2h;
  EXPECT_EQ(renewPreview(inst, 0, 3, kNow).NewExpiresAt, kNow + 1h);
}

// Resources priced per 30 days are paid for the term a renewal buys, rounded once over renewals
// that follow one another: an hourly server with a disk of 1, 15 or 100 GB at 50 a GB, renewed
// hour by hour 720 times, pays the disk within a cent of 50 x its size (once 720 cents for 1 GB,
// and the same for 14 GB).
TEST(RenewPreview, ResourcesAreChargedForTheTermRoundedOnce) {
  for (const std::int64_t gb : {1, 14, 15, 100}) {
    // In cents. One GB costs 50 cents for 720 hours, about 0.07 cents an hour, so no whole price
    // per hour could add up to the right sum: it would come to 0 or to at least 720.
    const std::int64_t per30Days = 50 * gb;
    const RenewedResource disk{per30Days, *resourcePriceForCycle(per30Days, "hourly")};
    Instance inst = Renewable("active", "hourly");
    inst.UnitPrice = 10;
    inst.NextRenewAmount = 10 + disk.perCycleCents;
    // The odd 37 minutes keep the term ends off whole hours, so the rounding cannot depend on
    // where a term happens to start.
    inst.ExpiresAt = kNow + 37min;
    std::int64_t paid = 0;
    for (int hour = 0; hour < 720; ++hour) {
      const RenewPreviewResponse q = renewPreview(inst, 0, 1, kNow, {disk});
      // The unit amount still shows the rounded price per cycle. The total is worked out apart
      // from it, so over one cycle the two may differ by the rounding of the disk's share.
      EXPECT_EQ(q.UnitAmount, 10 + disk.perCycleCents);
      // Taking off the server's own 10 cents leaves what this hour charged for the disk.
      paid += q.TotalAmount - 10;
      // Each quote must start where the last one ended. The 720 terms then cover exactly 30 days
      // without a gap, which is what lets their roundings cancel out.
      inst.ExpiresAt = q.NewExpiresAt;
    }
    EXPECT_LE(std::abs(paid - per30Days), 1) << gb << " GB";
    // Several cycles at once are charged alike; a monthly cycle pays its price exactly.
    inst.ExpiresAt = kNow + 1h;
    // The server's share is 36 x 10 = 360 cents. For 100 GB the disk adds 5000 x 36 / 720 = 250;
    // for 1 GB the division drops 2.5 to 2, which the tolerance of one cent covers.
    EXPECT_LE(std::abs(renewPreview(inst, 0, 36, kNow, {disk}).TotalAmount - 360 - per30Days * 36 / 720), 1);
    Instance monthly = Renewable("active", "monthly");
    monthly.NextRenewAmount = 5000 + per30Days;
    monthly.ExpiresAt = kNow + 1h;
    // Here the price per cycle equals the 30-day price, as a monthly term is 30 days long, so no
    // tolerance is needed: with 1 GB, two cycles cost 2 x 5050 = 10100.
    EXPECT_EQ(renewPreview(monthly, 0, 2, kNow, {{per30Days, per30Days}}).TotalAmount, 2 * (5000 + per30Days));
  }
}

TEST(RenewPreview, UnitBalanceAndJSON) {
  Instance inst = Renewable("suspended");
  inst.NextRenewAmount = 0;  // falls back to unit_price
  RenewPreviewResponse q = renewPreview(inst, 10000, 2, kNow);
  EXPECT_EQ(q.UnitAmount, 5000);
  EXPECT_TRUE(q.EnoughBalance);  // equal is enough
  // Two cycles cost 10000, so a balance of 9999 is one cent short.
  EXPECT_FALSE(renewPreview(inst, 9999, 2, kNow).EnoughBalance);
  inst.NextRenewAmount = 7000;
  EXPECT_EQ(renewPreview(inst, 0, 1, kNow).UnitAmount, 7000);

  // This quote was made before the next amount was set to 7000, so it shows the unit price of
  // 5000. Without an expiry the term counts from now: 60 days after 1 January 2026 is 2 March.
  const Json j = q;
  EXPECT_EQ(j, Json::parse(R"({"instance_id":9,"cycles":2,"unit_amount":5000,"total_amount":10000,"balance":10000,
      "enough_balance":true,"current_expires_at":null,"new_expires_at":"2026-03-02T00:00:00Z"})"));
  // A response nobody filled in writes both dates as null rather than as the epoch. The instance
  // list shows this shape for an instance that cannot be renewed.
  EXPECT_EQ(Json(RenewPreviewResponse{}), Json::parse(R"({"instance_id":0,"cycles":0,"unit_amount":0,
      "total_amount":0,"balance":0,"enough_balance":false,"current_expires_at":null,"new_expires_at":null})"));
}

TEST(InstanceDisplay, OSLabelAndPluginLinks) {
  struct Case {
    std::optional<std::string> image, label;
  };
  // The label is what follows the first bar, trimmed, so "a|b|c" gives "b|c". When nothing is left
  // after the bar, the whole trimmed value is shown instead, which is how "12|  " becomes "12|".
  for (const Case& c : {Case{"12|CentOS 7.9", "CentOS 7.9"}, Case{" Debian 12 ", "Debian 12"}, Case{"12|", "12|"},
                        Case{"12|  ", "12|"}, Case{"a|b|c", "b|c"}, Case{"   ", std::nullopt},
                        Case{std::nullopt, std::nullopt}}) {
    EXPECT_EQ(osLabel(c.image), c.label) << c.image.value_or("<none>");
  }
  struct Links {
    const char* stored;
    Json links;
  };
  // Only an array under provision_plugin.links is passed on. An object in its place, a plugin
  // block that is a string, a top-level array and text that is no JSON each give an empty array,
  // so a caller can loop over the result without checks.
  for (const Links& c : {Links{R"({"provision_plugin":{"links":[{"url":"https://x"}]}})", Json::parse(R"([{"url":"https://x"}])")},
                         Links{R"({"provision_plugin":{"links":{"url":"x"}}})", Json::array()},
                         Links{R"({"provision_plugin":"x"})", Json::array()}, Links{"[1]", Json::array()},
                         Links{"not json", Json::array()}, Links{"", Json::array()}}) {
    EXPECT_EQ(pluginLinks(db::JSONRaw(c.stored)), c.links) << c.stored;
  }
}

TEST(UpstreamDetail, PowerLabels) {
  struct Case {
    const char* word;
    std::optional<std::string> label;
  };
  // Words are trimmed and compared without case. One that is not in the table is shown trimmed and
  // in lower case, so " Rescue " reads "rescue", and a blank one gives no label.
  for (const Case& c : {Case{" Running ", "运行中"}, Case{"on", "运行中"}, Case{"ACTIVE", "运行中"},
                        Case{"off", "已关机"}, Case{"stopped", "已关机"}, Case{"init", "创建中"},
                        Case{"wait_reboot", "等待重启"}, Case{"pending", "等待中"}, Case{"suspend", "已暂停"},
                        Case{"paused", "已挂起"}, Case{" Rescue ", "rescue"}, Case{"  ", std::nullopt}}) {
    EXPECT_EQ(upstreamPowerLabel(c.word), c.label) << c.word;
  }
}

TEST(UpstreamDetail, ExpiryReadings) {
  const db::Time newYear = kNow;
  struct Case {
    Json value;
    std::optional<db::Time> expected;
  };
  // Numbers, also as text, are seconds since the epoch, and a fraction is dropped. A date without
  // a zone is read as UTC in the form with a space, but the form with T needs an offset. Zero,
  // negative numbers and the all-zero date mean no expiry.
  for (const Case& c : {Case{1767225600, newYear}, Case{"1767225600", newYear}, Case{1767225600.9, newYear},
                        Case{"2026-01-01", newYear}, Case{"2026-01-01 00:00:00", newYear},
                        Case{"2026-01-01T08:00:00+08:00", newYear}, Case{"2025-12-31T23:00:00Z", newYear - 1h},
                        Case{" 2026-01-01 00:00:00 ", newYear}, Case{"0000-00-00 00:00:00", std::nullopt},
                        Case{0, std::nullopt}, Case{-5, std::nullopt}, Case{"2026-01-01T00:00:00", std::nullopt},
                        Case{"tomorrow", std::nullopt}, Case{true, std::nullopt}, Case{nullptr, std::nullopt}}) {
    EXPECT_EQ(upstreamExpiry(c.value), c.expected) << c.value.dump();
  }
}

TEST(UpstreamDetail, IntegerReadings) {
  // The first value that can be read wins: "abc" is passed over for 5, but 0 counts as a reading
  // and stops the search before 22. Text is read up to its first non-digit, so "4096MB" gives
  // 4096, and -3.9 is cut towards zero. A boolean is not a number.
  const std::vector<std::pair<std::vector<Json>, std::optional<std::int64_t>>> cases = {
      {{2048}, 2048},        {{"4096MB"}, 4096},         {{1048576}, 1048576}, {{true}, std::nullopt},
      {{-3.9}, -3},          {{" +22 "}, 22},            {{"-7x"}, -7},        {{"abc", 5}, 5},
      {{nullptr, "", 0, 22}, 0}, {{Json::object()}, std::nullopt}, {{"x1"}, std::nullopt}, {{}, std::nullopt}};
  for (const auto& [values, expected] : cases) {
    std::optional<std::int64_t> got;
    // The length of a braced list is fixed where it is written, so each size needs its own call.
    // The last arm reads four values: a new case with three would index past the end of its vector
    // and needs an arm of its own.
    switch (values.size()) {
      case 0: got = intFromAny({}); break;
      case 1: got = intFromAny({values[0]}); break;
      case 2: got = intFromAny({values[0], values[1]}); break;
      default: got = intFromAny({values[0], values[1], values[2], values[3]}); break;
    }
    EXPECT_EQ(got, expected) << Json(values).dump();
  }
}

TEST(UpstreamDetail, SecurityGroup) {
  struct Case {
    const char* detail;
    std::optional<Json> id;
    std::optional<std::string> name;
  };
  // An id of 0, as a number or as text, means no group, though the name beside it is kept. A
  // separate security_name wins over the nested name and is trimmed, and a bare string is taken as
  // the id.
  for (const Case& c : {Case{R"({"security":{"id":0,"name":"default"}})", std::nullopt, "default"},
                        Case{R"({"security":{"id":12,"name":"web"},"security_name":" db "})", Json(12), "db"},
                        Case{R"({"security":"sg-1"})", Json("sg-1"), std::nullopt},
                        Case{R"({"security":"0","security_name":""})", std::nullopt, std::nullopt},
                        Case{R"({"security":null})", std::nullopt, std::nullopt}, Case{"{}", std::nullopt, std::nullopt}}) {
    auto [id, name] = upstreamSecurity(Json::parse(c.detail));
    EXPECT_EQ(id.has_value(), c.id.has_value()) << c.detail;
    // The ids are compared only when both are there; a mismatch in presence has already been
    // reported by the line above.
    if (id && c.id) { EXPECT_EQ(*id, *c.id) << c.detail; }
    EXPECT_EQ(name, c.name) << c.detail;
  }
}

TEST(UpstreamDetail, NestedObjectMergeAndSecretRemoval) {
  // host_data wins over the top level; only the first nested object is merged.
  Json detail = upstreamDetail(Json::parse(R"({"ip":"1.1.1.1","host":{"mainip":"2.2.2.2"},"cloud":{"name":"c"}})"));
  EXPECT_EQ(detail["mainip"], "2.2.2.2");
  EXPECT_FALSE(detail.contains("name"));
  // A host_data that is not an object is passed over, so the next candidate, host, is the one
  // merged.
  detail = upstreamDetail(Json::parse(R"({"host_data":"text","host":{"port":22}})"));
  EXPECT_EQ(detail["port"], 22);

  const Json clean = sanitizeInstanceUpstreamPayload(Json::parse(R"({"Password":"a","rootpass":"b",
      "host":{"vnc_pass":"c","name":"n","disks":[{"root_password":"d","size":10},"password"]},"tags":["x","y"]})"));
  // Keys are matched without case and at every depth shown, also inside objects held by arrays.
  // The string "password" in the disks array stays, because it is a value and not a key.
  EXPECT_EQ(clean, Json::parse(R"({"host":{"name":"n","disks":[{"size":10},"password"]},"tags":["x","y"]})"));
}

}  // namespace
}  // namespace orv::commerce
