// The ZJMF provider's value functions: option matching, cycles, reply checks, ids and amounts,
// passwords, the call-back address and host details.

#include <gtest/gtest.h>

#include <cctype>

#include "domain/commerce/core/stored_secret.h"
#include "jobs/provision_zjmf.h"

namespace orv::jobs {
namespace {

using commerce::Instance;

// A null hidden leaves the key out altogether, so most sub-options below have no hidden field, and
// the few that pass one show which spellings of the flag count.
Json Sub(Json id, std::string name, Json hidden = nullptr) {
  Json s{{"id", std::move(id)}, {"option_name", std::move(name)}};
  if (!hidden.is_null()) s["hidden"] = std::move(hidden);
  return s;
}

// One table covers where each option's value comes from: a fixed provision_config field, the
// instance, the slider values, or the option's own first sub-option or minimum. The comparison is
// on the whole map, so an option that should be left out fails the test just as a wrong value
// does.
TEST(ZJMFConfigOptions, OneProductTable) {
  Instance inst;
  // The three sizes each meet a different rule. 2048 picks the sub-option "2048\|2G" although the
  // slider says mem 1024, 200 is cut to the bandwidth option's maximum of 100, and 500 passes
  // untouched because a maximum of 0 sets no limit.
  inst.Memory = 2048;
  inst.OutBW = 200;
  inst.DataDiskSize = 500;
  inst.OSImage = " DEBIAN | Debian 12 自选 ";
  // The cpu appears twice on purpose: the slider asks for 2 and the fixed field for 1, and the
  // expected c1 shows the fixed field winning. "SH" has to find "sh\|上海" under an option spelled
  // "Region", so both the option name and the value match without regard to case.
  const Json snapshot = {
      {"slider_values", {{"cpu", "2|2 核"}, {"mem", 1024}, {"disk_type", "2x"}, {"zero", 0}}},
      {"provision_config",
       {{{"def", "region|地域"}, {"value", "SH"}},                      // type absent: fixed
        {{"def", "cpu|CPU"}, {"type", "fixed"}, {"value", "1"}},        // never replaced by the slider
        {{"def", "line"}, {"type", "slider"}, {"value", "ignored"}}}}};  // only fixed fields count
  // Ids are strings except in two entries, the option 101 and the gpu sub-option 5, and neither
  // option reaches the result. For area, a hidden of "1" skips a1 while the number 1 does not skip
  // a2. nat_acl_limit gives no entry either, while ip_num, with no value supplied, takes its
  // minimum of 2.
  const Json options = Json::array({
      {{"id", 101}, {"option_name", "cpu"}, {"option_type", 1}, {"sub", {Sub("x", "2")}}},
      {{"id", "1"}, {"option_name", "cpu|CPU"}, {"option_type", 1}, {"sub", {Sub("c1", "1|1核"), Sub("c2", "2|2核")}}},
      {{"id", "2"}, {"name", "Memory|内存"}, {"option_type", 1}, {"subs", {Sub("m1", "1024|1G"), Sub("m2", "2048|2G")}}},
      {{"id", "3"}, {"option_name", "bw"}, {"option_type", 4}, {"qty_minimum", 1}, {"qty_maximum", 100}},
      {{"id", "4"}, {"option_name", "data_disk"}, {"option_type", "7"}, {"qty_minimum", 10}, {"qty_maximum", 0}},
      {{"id", "5"}, {"option_name", "ip_num"}, {"option_type", 9}, {"qty_minimum", 2}},
      {{"id", "6"}, {"option_name", "nat_acl_limit"}, {"option_type", 11}},
      {{"id", "7"}, {"option_name", "area"}, {"option_type", 1}, {"sub", {Sub("a1", "hk", "1"), Sub("a2", "sg", 1)}}},
      {{"id", "8"}, {"option_name", "line"}, {"option_type", 1}, {"sub", {Sub("l1", "x", "true"), Sub("l2", "y", "TRUE")}}},
      {{"id", "9"}, {"option_name", "os|系统"}, {"option_type", 5},
       {"sub", {Sub("o1", "centos|CentOS^7"), Sub("o2", "debian|Linux^Debian 12^")}}},
      {{"id", "10"}, {"option_name", "gpu"}, {"option_type", 1}, {"sub", {Sub(5, "none")}}},
      {{"id", "11"}, {"option_name", "disk_type"}, {"option_type", 1}, {"sub", {Sub("d1", "ssd|SSD 1x"), Sub("d2", "hdd|HDD 2x")}}},
      {{"id", "12"}, {"option_name", "Region"}, {"option_type", 1}, {"sub", {Sub("r1", "bj|北京"), Sub("r2", "sh|上海")}}},
      {{"id", "13"}, {"option_name", "zero"}, {"option_type", 14}},
  });
  // The plain string beside the real group must be passed over, not make the whole build throw.
  const Json config = {{"config_groups", {{{"options", options}}, "not a group"}}};

  const ZJMFConfigChoice got = buildZJMFConfigOptions(config, inst, snapshot);
  // Sub-option choices are string ids and quantities are numbers. Option 13 keeps its 0: a slider
  // value of zero is a real choice, not a missing one.
  EXPECT_EQ(got.configoptions, (Json{{"1", "c1"},  {"2", "m2"},  {"3", 100}, {"4", 500}, {"5", 2},    {"7", "a2"},
                                     {"8", "l1"},  {"9", "o2"},  {"11", "d2"}, {"12", "r2"}, {"13", 0}}));
  // The key is the matched sub-option, and the label is the customer's own text after the bar,
  // trimmed, not the panel's "Linux^Debian 12^".
  EXPECT_EQ(got.os, (Json{{"o2", "Debian 12 自选"}}));

  // No os_image: the first visible system, labelled by its display label.
  inst.OSImage.reset();
  EXPECT_EQ(buildZJMFConfigOptions(config, inst, snapshot).os, (Json{{"o1", "7"}}));
}

TEST(ZJMFConfigOptions, SubOptionMatching) {
  // The third entry has name instead of option_name and a qty_minimum, so it can be reached by
  // number: "7 cores" gives 7, which equals its minimum. The trailing caret in "上海^" must not show
  // up in the returned label.
  const Json option = {{"sub", {Sub("r1", "bj|北京"), Sub("r2", "sh|上海^"), {{"id", "r3"}, {"name", "x"}, {"qty_minimum", 7}}}}};
  struct Case {
    Json wanted;
    std::string id, label;
  };
  // The last two rows end in the same fallback. A value that matches nothing selects the first
  // visible entry just as null does, so a caller can't tell a failed match from an absent wish by
  // the result.
  for (const Case& c : std::vector<Case>{{"R2", "r2", "上海"},         // id
                                         {" SH|上海^ ", "r2", "上海"}, // whole name
                                         {"sh", "r2", "上海"},         // key
                                         {"上海", "r2", "上海"},       // label
                                         {"7 cores", "r3", "x"},       // number pass over qty_minimum
                                         {nullptr, "r1", "北京"},      // first visible
                                         {"nothing", "r1", "北京"}}) {
    EXPECT_EQ(matchZJMFSubID(option, c.wanted), std::make_pair(c.id, c.label)) << c.wanted.dump();
  }
  // When sub is not a list there is nothing to fall back on, and the pair comes back with both
  // strings empty.
  EXPECT_EQ(matchZJMFSubID(Json{{"sub", "none"}}, "x"), std::make_pair(std::string(), std::string()));
}

TEST(ZJMFConfigOptions, QuantitiesLabelsNumbersAndCycles) {
  struct Qty {
    Json option, wanted;
    std::optional<std::int64_t> want;
  };
  // The value is raised to the minimum (0 becomes 5), then held to a maximum above zero ("20GB"
  // reads as 20 and becomes 10). Null counts as no wish and gives the minimum, but text without
  // digits gives nullopt, so it is not mistaken for a quantity of 0.
  for (const Qty& c : std::vector<Qty>{{{{"qty_minimum", 5}}, 0, 5},
                                       {Json::object(), 0, 0},
                                       {Json::object(), "abc", std::nullopt},
                                       {{{"qty_maximum", 10}}, "20GB", 10},
                                       {{{"qty_minimum", "3"}, {"qty_maximum", 0}}, 900, 900},
                                       {{{"qty_minimum", 1}}, nullptr, 1}}) {
    EXPECT_EQ(quantityValueForOption(c.option, c.wanted), c.want) << c.option.dump() << " " << c.wanted.dump();
  }
  // The part after the bar is split at carets and the last non-blank piece wins: "k\|a^b^" gives
  // "b" and "a^ ^" gives "a". If every piece is blank the text comes back unchanged, and the
  // literal "<nil>" counts as empty.
  for (const auto& [in, want] : std::vector<std::pair<Json, std::string>>{
           {"k|a^b^", "b"}, {"a^ ^", "a"}, {"^ ^", "^ ^"}, {"plain", "plain"}, {"k|", ""}, {"<nil>", ""}, {nullptr, ""}}) {
    EXPECT_EQ(displayZJMFLabel(in), want) << in.dump();
  }
  // The first run of digits is taken and the rest dropped, so "abc 12.7GB" gives 12 and a minus
  // sign is lost. No digits gives 0, which the caller can't tell from a real zero.
  for (const auto& [in, want] : std::vector<std::pair<Json, std::int64_t>>{
           {"abc 12.7GB", 12}, {"-5", 5}, {"none", 0}, {2.5, 2}, {1000000.0, 1000000}, {true, 0}}) {
    EXPECT_EQ(firstNumber(in), want) << in.dump();
  }
  // Known names are trimmed and matched without regard to case, and an empty cycle means monthly.
  // "SemiAnnually" is not among the names mapped, and it comes back with its capitals intact.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"yearly", "annually"},       {"semi_annually", "semiannually"}, {"SemiAnnually", "SemiAnnually"},
           {" Monthly ", "monthly"},      {"", "monthly"},                   {"daily", "day"},
           {"one_time", "onetime"},       {"weekly", "weekly"},              {"Hourly", "hour"}}) {
    EXPECT_EQ(zjmfBillingCycle(in), want) << in;
  }
}

TEST(ZJMFReplies, BodyChecksIdsAndAmounts) {
  // A string body stands for a reply that isn't JSON: it fills Text while Body stays an empty
  // object. Pass only objects or strings, since get<std::string>() throws on any other type.
  auto reply = [](long status, Json body) {
    commerce::upstreamCallResult r;
    r.StatusCode = status;
    r.Text = body.is_object() ? body.dump() : body.get<std::string>();
    r.Body = body.is_object() ? body : Json::object();
    return r;
  };
  struct Check {
    commerce::upstreamCallResult r;
    std::string error;  // "" passes
  };
  // The status may be a number or a numeric string. On failure the message is taken from msg, then
  // message, then a textual status, then the raw text. The 502 row has a leading space and 300
  // characters to show that the text is trimmed and cut to 200.
  for (const Check& c : std::vector<Check>{
           {reply(200, Json{{"status", 200}}), ""},
           {reply(200, Json{{"status", "1001"}}), ""},
           {reply(502, Json(" " + std::string(300, 'x'))), "HTTP 502：" + std::string(200, 'x')},
           {reply(200, Json{{"status", 400}, {"msg", "库存不足"}}), "库存不足"},
           {reply(200, Json{{"status", 400}, {"message", "m"}}), "m"},
           {reply(200, Json{{"status", "denied"}}), "denied"},
           {reply(200, Json(" plain text ")), "plain text"}}) {
    try {
      ensureZJMFBodyOK(c.r, {200, 1001});
      // Reached only when nothing was thrown, so a row that expects an error fails here instead of
      // passing silently. An exception of another type is not caught and fails the test.
      EXPECT_EQ(c.error, "") << c.r.Text;
    } catch (const ZJMFReplyError& e) {
      EXPECT_EQ(e.what(), c.error) << c.r.Text;
    }
  }

  // Ids are read whole or the reply is unreadable: a fraction, a sign or a number too large to
  // hold exactly names no invoice and no host (never a truncated one).
  struct IDs {
    Json reply;
    std::optional<std::int64_t> invoice;
    std::vector<std::int64_t> hosts;
    bool unreadable;
  };
  // A zero id means none, so the first row moves on from invoice_id "0" to invoiceid 7.0, which is
  // whole and accepted. A null hostid also moves on to host_id, but an empty list does not: it is
  // an answer, and the 9 is ignored. Repeated hosts are kept once, in order of first appearance.
  for (const IDs& c : std::vector<IDs>{
           {Json{{"data", {{"invoice_id", "0"}}}, {"invoiceid", 7.0}}, 7, {}, false},
           {Json{{"invoiceid", 0}, {"hostid", 0}}, {}, {}, false},
           {Json{{"hostid", Json::array()}, {"host_id", 9}}, {}, {}, false},
           {Json{{"hostid", nullptr}, {"host_id", "12"}}, {}, {12}, false},
           {Json{{"data", {{"hostid", {3, "4", 3}}}}}, {}, {3, 4}, false},
           {Json{{"invoiceid", -1}}, {}, {}, true},
           {Json{{"invoiceid", 901.5}, {"hostid", {501}}}, {}, {501}, true},
           {Json{{"data", {{"hostid", {3, "x", 0, "4"}}}}, {"host_id", 9}}, {}, {3, 4}, true},
           {Json{{"hostid", 15.7}}, {}, {}, true},
           {Json{{"hostid", "15.7"}}, {}, {}, true},
           {Json{{"hostid", 1e30}}, {}, {}, true},
           {Json{{"host_id", -15}}, {}, {}, true},
           {Json{{"hostid", {501, 15.7}}}, {}, {501}, true}}) {
    const ZJMFPurchaseIDs got = readZJMFPurchaseIDs(c.reply);
    EXPECT_EQ(got.invoice, c.invoice) << c.reply.dump();
    EXPECT_EQ(got.hosts, c.hosts) << c.reply.dump();
    // The flag does not empty the other fields. {3, "x", 0, "4"} still yields hosts 3 and 4, so
    // whoever reads the ids must look at the flag as well before taking the list as complete.
    EXPECT_EQ(got.unreadable, c.unreadable) << c.reply.dump();
  }

  struct Amount {
    Json data;
    std::string error;
  };
  const std::string prefix = "魔方财务账单校验失败：";
  // The price is 1000 cents, so 10.01 is within the one cent allowed and 10.02 is not. A null
  // total falls back to the subtotal, but "-1" is refused even with a usable subtotal beside it.
  // An explicit zero is a valid amount, unlike a missing one.
  for (const Amount& c : std::vector<Amount>{
           {{{"invoice_total", "10.01"}}, ""},
           {{{"invoice_total", 10.02}}, prefix + "上游账单 10.02 大于本地实收 10.00"},
           {{{"invoice_total", "0.00"}}, ""},
           {{{"invoice_total", nullptr}, {"invoice_subtotal", "9"}}, ""},
           {{{"invoice_total", "-1"}, {"invoice_subtotal", "9"}}, prefix + "账单金额为空"},
           {{{"invoice_total", "ten"}}, prefix + "账单金额为空"},
           {Json::object(), prefix + "账单金额为空"}}) {
    try {
      validateZJMFInvoiceAmount(Json{{"data", c.data}}, 1000);
      EXPECT_EQ(c.error, "") << c.data.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.data.dump();
    }
  }
}

// The check is in whole cents: one cent above the price passes at any size, two fail, and a
// fraction of a cent counts as a cent more.
TEST(ZJMFValues, TheInvoiceCheckCountsCents) {
  struct Case {
    Json total;
    std::int64_t price;
    bool passes;
  };
  // Each row compares the total in cents with price + 1. "20.00" is 2000 against 1999 + 1 and
  // passes; "10.011" is 1001.1 cents, counts as 1002 and exceeds 1001; "10.0100" is exactly 1001
  // and passes. The seven-digit totals show that the allowance does not grow with the amount.
  for (const Case& c : std::vector<Case>{{"20.00", 1999, true},
                                         {20.0, 1999, true},
                                         {"20.01", 1999, false},
                                         {"1234567.90", 123456789, true},
                                         {"1234567.91", 123456789, false},
                                         {"0.30", 29, true},
                                         {0.3, 28, false},
                                         {"10.011", 1000, false},
                                         {"10.0100", 1000, true},
                                         {"1e1", 1000, true},
                                         {" 10 ", 999, true}}) {
    bool passed = true;
    try {
      validateZJMFInvoiceAmount(Json{{"data", {{"invoice_total", c.total}}}}, c.price);
    } catch (const std::runtime_error&) {
      passed = false;
    }
    EXPECT_EQ(passed, c.passes) << c.total.dump() << " for " << c.price;
  }
  EXPECT_EQ(moneyCents(Json("19.99")), 1999);
  // As a double, 0.07 * 100 comes out slightly above 7, so simply rounding up would give 8.
  // Fractions of a cent must be judged without that binary error.
  EXPECT_EQ(moneyCents(Json(0.07)), 7);
  EXPECT_EQ(moneyCents(Json("-1")), std::nullopt);
}

TEST(ZJMFValues, PasswordsAndCallBackAddress) {
  // The password rule sits in product.password as JSON text, hence the dump() of the inner object.
  // The last row below gives it as a plain object at the top level instead, and both forms must be
  // read.
  auto config = [](Json lenNum) {
    return Json{{"product", {{"password", Json{{"rule", {{"len_num", lenNum}}}}.dump()}}}};
  };
  // Lengths are held between 6 and 20, so 4 becomes 6 and 30 becomes 20. Zero or no rule at all
  // means the default of 12.
  for (const auto& [cfg, length] : std::vector<std::pair<Json, std::size_t>>{
           {config(4), 6}, {config(30), 20}, {config("8"), 8}, {config(0), 12}, {Json::object(), 12},
           {Json{{"password", {{"rule", {{"len_num", 9}}}}}}, 9}}) {
    // The result is random, so a password that lacks one of the three character classes could slip
    // through a single draw. Repeating makes such a lapse far more likely to show, above all at
    // length 6.
    for (int n = 0; n < 20; ++n) {
      const std::string p = randomZJMFPassword(cfg);
      ASSERT_EQ(p.size(), length) << cfg.dump();
      EXPECT_TRUE(std::any_of(p.begin(), p.end(), ::isupper) && std::any_of(p.begin(), p.end(), ::islower) &&
                  std::any_of(p.begin(), p.end(), ::isdigit))
          << p;
    }
  }
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" https://shop.example.com/api/host/sync/ ", "https://shop.example.com"},
           {"https://shop.example.com/API", "https://shop.example.com"},
           {"http://shop.example.com/base/", "http://shop.example.com/base"},
           {"shop.example.com", "http://127.0.0.1"},
           {"HTTPS://shop", "http://127.0.0.1"},
           {"", "http://127.0.0.1"}}) {
    EXPECT_EQ(normalizeZJMFDownstreamBaseURL(in), want) << in;
  }
}

TEST(ZJMFValues, HostDetail) {
  struct Ready {
    Json detail;
    bool ready;
  };
  // Either an active status or a dedicated address makes a host ready, so a Pending host with
  // dedicatedip passes. An address found only in assignedips is not enough, and an empty mainip
  // counts as absent. The fields may sit under host_data or at the top level.
  for (const Ready& c : std::vector<Ready>{{Json::object(), false},
                                           {{{"domainstatus", "ACTIVE"}}, true},
                                           {{{"host_data", {{"status", "aCtIvE"}}}}, true},
                                           {{{"host_data", {{"domainstatus", "Pending"}, {"dedicatedip", "1.2.3.4"}}}}, true},
                                           {{{"host_data", {{"domainstatus", "Pending"}, {"assignedips", {"1.2.3.4"}}}}}, false},
                                           {{{"mainip", ""}}, false}}) {
    EXPECT_EQ(zjmfHostReady(c.detail), c.ready) << c.detail.dump();
  }
  // The key is set before the detail is applied because the root password is kept in a form that
  // decryptStoredSecret reads back further down.
  commerce::SetStoredSecretKey("test-secret");
  ProvisionDraft d;
  // With no other address in the detail, the main IP comes from the first assigned one, and the
  // port is accepted as a string.
  applyZJMFHostDetail(d, Json{{"host_data",
                               {{"assignedips", {"10.0.0.9"}}, {"port", "2222"}, {"domain", "vm1"},
                                {"rootpassword", "Pw1"}, {"nextduedate", "2027-01-01"}, {"next_due_date", 1800000000}}}});
  EXPECT_EQ(d.instance.MainIP, "10.0.0.9");
  EXPECT_EQ(d.instance.SSHPort, 2222);
  EXPECT_EQ(d.instance.Hostname, "vm1");
  EXPECT_EQ(commerce::decryptStoredSecret(d.instance.RootPassword.value_or("")), "Pw1");
  EXPECT_FALSE(d.instance.ExpiresAt);
  // The panel's due date is its term with the shop, never the customer's.
  applyZJMFHostDetail(d, Json{{"nextduedate", 1800000000}, {"port", 70000}});
  EXPECT_FALSE(d.instance.ExpiresAt);
  EXPECT_EQ(d.instance.SSHPort, 2222);
  // Password keys are removed at both levels and in any case, while the rest of the payload keeps
  // its shape.
  EXPECT_EQ(sanitizeZJMFHostPayload(Json{{"Password", "x"}, {"host_data", {{"rootpassword", "y"}, {"ip", "1"}}}}),
            (Json{{"host_data", {{"ip", "1"}}}}));
}

// A host only the check names is this purchase's when nothing the panel shows of it differs: the
// boundary cases of the comparison (the integration test drives the worker through the rest).
TEST(ZJMFValues, AHostDetailIsComparedWithWhatThePurchaseSent) {
  const db::Time sent = db::Time(std::chrono::seconds(1'700'000'000));
  const ZJMFPurchaseSent purchase{"web-1", "7", sent};
  struct Case {
    Json host;
    bool matches;
  };
  // Only fields the host shows are compared, so zero dates match, while a date that can't be read,
  // such as "soon", is a mismatch. The allowance is 300 seconds inclusive: "2023-11-15 06:08:20"
  // at UTC+8 is 22:08:20 UTC, exactly 300 seconds before the send time, and still matches, whereas
  // 301 does not.
  for (const Case& c : std::vector<Case>{
           {{{"hostname", "Web-1"}, {"pid", " 7 "}}, true},
           {{{"domain", ""}, {"hostname", "web-2"}}, false},  // a blank domain shows nothing
           {{{"product_id", "7.0"}}, false},                  // no whole id: compared as text
           {{{"regdate", 1'700'000'000 - 299}}, true},        // within the panel's clock allowance
           {{{"regdate", 1'700'000'000 - 301}}, false},
           {{{"regdate", "1700000000"}}, true},
           {{{"created_at", "2023-11-14T22:13:20Z"}}, true},  // 1 700 000 000
           {{{"create_time", "2023-11-15 06:08:20"}}, true},  // the same instant in China time
           {{{"create_time", "2023-11-14 22:13:20"}}, false}, // read as China time: 8 hours earlier
           {{{"regdate", 0}, {"create_time", "0000-00-00 00:00:00"}}, true},
           {{{"regdate", "soon"}}, false}}) {
    // The function returns a description of the difference, and an empty string means that none
    // was found.
    EXPECT_EQ(zjmfHostMismatch(Json{{"host_data", c.host}}, purchase).empty(), c.matches) << c.host.dump();
  }
  // Without a known send time the creation is not compared.
  EXPECT_EQ(zjmfHostMismatch(Json{{"regdate", 1}}, ZJMFPurchaseSent{"web-1", "7", std::nullopt}), "");
}

TEST(ZJMFValues, PendingIsFoundThroughWrapping) {
  // throw_with_nested attaches the exception being handled, so it has to run inside the inner
  // catch. The returned exception_ptr keeps the outer error and its nested one alive after both
  // handlers end.
  auto wrapped = [] {
    try {
      try {
        throw ProvisionPending();
      } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  EXPECT_TRUE(isProvisionPending(wrapped()));
  EXPECT_TRUE(isProvisionPending(std::make_exception_ptr(ProvisionPending())));
  // The text alone must not count: detection goes by type, through however the exception is
  // wrapped.
  EXPECT_FALSE(isProvisionPending(std::make_exception_ptr(std::runtime_error("provision pending"))));
  // Rethrowing a null exception_ptr is undefined behaviour, so null has to be answered before any
  // attempt to look inside.
  EXPECT_FALSE(isProvisionPending(nullptr));
}

}  // namespace
}  // namespace orv::jobs
