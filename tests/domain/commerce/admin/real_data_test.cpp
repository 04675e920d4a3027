// Real-data collection against a real database, a fake DCIM node and a fake ZJMF panel.
#include "domain/commerce/admin/real_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/stored_secret.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"
#include "upstream_job_fixture.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDCIMNode;
using testsupport::FakeZJMFPanel;
using testsupport::InsertRow;
using testsupport::JsonReply;
using testsupport::TextReply;

// Runs the collection job against fake upstreams and checks both its summary and the snapshot rows
// it writes. Instances are tied to a node and an upstream id; the job asks the node, turns the
// answer into metric columns and keeps the raw data beside them. A DCIM node answers for its
// instances in one batch, whereas a ZJMF panel is asked chart by chart for each instance. The last
// test checks the reading of numbers, units and series without a database.
class RealDataTest : public testing::UpstreamJobTest {
 protected:
  static std::int64_t Node(const std::string& type, int port, bool disabled = false) {
    return UpstreamJobTest::Node(type, port, {{"disabled", disabled}});
  }
  static std::int64_t Instance(std::int64_t node, std::int64_t upstreamID, const std::string& status = "active") {
    return InsertRow(pool(), "instances",
                     {{"user_id", std::int64_t{1}}, {"order_id", std::int64_t{1}}, {"product_id", std::int64_t{1}},
                      {"status", status}, {"cycle", "monthly"}, {"cloud_server_id", node}, {"upstream_id", upstreamID}});
  }
  // Gives nothing when the instance has no snapshot, which is how the tests tell a failed
  // collection from one with NULL metrics.
  static std::optional<db::Row> Snapshot(std::int64_t instance) {
    return pool().QueryRow("SELECT * FROM instance_real_data_snapshots WHERE instance_id = ?", {instance});
  }
  static Json Failures(const Json& summary) { return summary["failures"]; }
};

TEST_F(RealDataTest, ADCIMNodeIsAskedOnceForAllItsInstances) {
  FakeDCIMNode dcim;
  // The ids come as a number, as padded text and as a floating-point value, and they still have to
  // match the instances. The item with a null id and the plain string are ignored and do not fail
  // the batch.
  dcim.Script("POST", "/clouds/real_data",
              JsonReply(200, {{"data",
                               {{{"id", 101}, {"kvm", " kvm101 "}, {"cpu_usage", "45%"}, {"memory_total", 16777216},
                                 {"memory_usage", 12.5}, {"current_in_bw", "1.2Mbps"}, {"current_read_byte", "x"}},
                                {{"id", " 102 "}, {"cpu_usage", 3}},
                                {{"id", 1234567.0}, {"memory_usable", "<nil>"}},
                                {{"id", nullptr}, {"cpu_usage", 99}},
                                "not an item"}}}));
  const std::int64_t node = Node("dcim_cloud", dcim.port());
  const std::int64_t a = Instance(node, 101);
  const std::int64_t b = Instance(node, 102, "suspended");
  const std::int64_t c = Instance(node, 1234567);
  const std::int64_t missing = Instance(node, 103);
  // A pending instance is not part of the run, so checked is 4 and 104 is not among the ids sent.
  Instance(node, 104, "pending");  // not collected

  const Json summary = CollectInstanceRealData(service(), 0);
  EXPECT_EQ(summary, (Json{{"checked", 4},
                           {"collected", 3},
                           {"failed", 1},
                           {"cleaned", 0},
                           {"failures", {{{"instance_id", missing}, {"error", "上游批量监控响应未包含该实例"}}}}}));
  const auto calls = dcim.Calls("POST", "/clouds/real_data");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> sent;
  // The form repeats the key id once per instance, so the values are gathered in the order they
  // were sent.
  for (const auto& [key, value] : calls[0].form) {
    if (key == "id") sent.push_back(value);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"101", "102", "1234567", "103"}));
  EXPECT_EQ(dcim.Logins().size(), 1u);

  auto row = Snapshot(a);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>("upstream_id"), 101);
  EXPECT_EQ(row->Get<std::string>("kvm"), "kvm101");
  EXPECT_DOUBLE_EQ(row->Get<double>("cpu_usage"), 45);
  EXPECT_DOUBLE_EQ(row->Get<double>("memory_usage"), 12.5);
  // A number stored in a text column takes exponent form when it is this large, while raw_json
  // keeps the plain 16777216.
  EXPECT_EQ(row->Get<std::string>("memory_total"), "1.6777216e+07");
  EXPECT_EQ(row->Get<std::string>("current_in_bw"), "1.2Mbps");
  // The text "x" holds no number, so the column is NULL and not 0.
  EXPECT_TRUE(row->IsNull("current_read_byte"));
  EXPECT_TRUE(row->IsNull("memory_usable"));
  EXPECT_EQ(Json::parse(row->Get<std::string>("raw_json"))["memory_total"], 16777216);
  // A suspended instance is collected like an active one.
  EXPECT_TRUE(Snapshot(b));
  ASSERT_TRUE(Snapshot(c));
  // The text "<nil>" counts as no value.
  EXPECT_TRUE(Snapshot(c)->IsNull("memory_usable"));
}

TEST_F(RealDataTest, ZJMFChartsBecomeMetrics) {
  FakeZJMFPanel panel;
  auto chart = [](const Json& data) { return JsonReply(200, {{"status", 200}, {"data", data}}); };
  panel.Script("GET", "/v1/hosts/12/module/charts", [&](const testsupport::UpstreamCall& call) {
    const std::string type = call.Value("type");
    // The last point of a series is the current value, so 20 is taken and not 10, even though it
    // is text.
    if (type == "cpu") return chart({{"list", {{{{"value", 10}}, {{"value", "20"}}}}}});
    // The used series ends in a point without a number: the last number before it counts.
    if (type == "memory") return chart({{"list", {{8192}, {1024, 2048, nullptr}}}});
    // The first series is inbound and the second outbound. 1536 KB/s times 1024, divided by
    // 1048576, gives 1.50.
    if (type == "flow") return chart({{"unit", "KB/s"}, {"list", {{1536}, {512}}}});
    // HTTP 200 is not enough: a status of 400 in the body drops this chart, and the other three
    // are still used.
    return JsonReply(200, {{"status", 400}, {"msg", "unsupported"}});  // disk: not a success
  });
  // With no usable chart at all the instance fails and gets no snapshot.
  panel.Script("GET", "/v1/hosts/13/module/charts", JsonReply(500, {{"msg", "down"}}));
  const std::int64_t node = Node("zjmf_finance", panel.port());
  const std::int64_t ok = Instance(node, 12);
  const std::int64_t silent = Instance(node, 13);

  const Json summary = CollectInstanceRealData(service(), 500);
  EXPECT_EQ(summary["checked"], 2);
  EXPECT_EQ(summary["collected"], 1);
  EXPECT_EQ(Failures(summary), (Json{{{"instance_id", silent}, {"error", "魔方财务未返回有效监控指标"}}}));
  EXPECT_EQ(panel.Logins().size(), 1u);
  // Four calls, one each for cpu, memory, flow and disk.
  EXPECT_EQ(panel.Calls("GET", "/v1/hosts/12/module/charts").size(), 4u);

  auto row = Snapshot(ok);
  ASSERT_TRUE(row);
  EXPECT_DOUBLE_EQ(row->Get<double>("cpu_usage"), 20);
  EXPECT_EQ(row->Get<std::string>("memory_total"), "8192");
  // Usable memory is total minus used, 8192 - 2048 = 6144, and the usage is 2048 / 8192, or 25
  // percent.
  EXPECT_EQ(row->Get<std::string>("memory_usable"), "6144");
  EXPECT_DOUBLE_EQ(row->Get<double>("memory_usage"), 25);
  EXPECT_EQ(row->Get<std::string>("current_in_bw"), "1.50Mbps");
  EXPECT_EQ(row->Get<std::string>("current_out_bw"), "0.50Mbps");
  EXPECT_TRUE(row->IsNull("current_read_byte"));
  const Json raw = Json::parse(row->Get<std::string>("raw_json"));
  EXPECT_EQ(raw["id"], 12);
  EXPECT_EQ(raw["provider"], "zjmf_finance");
  EXPECT_TRUE(raw["charts"].contains("flow"));
  EXPECT_FALSE(raw["charts"].contains("disk"));
  EXPECT_FALSE(Snapshot(silent));
}

TEST_F(RealDataTest, FailingNodesFailTheirInstancesAndTheRunGoesOn) {
  FakeDCIMNode down, off;
  // The error text is trimmed first and then cut, so 200 of the 300 letters remain and none of the
  // spaces.
  down.Script("POST", "/clouds/real_data", TextReply(502, "  " + std::string(300, 'x') + "  "));
  const std::int64_t downNode = Node("dcim_cloud", down.port());
  const std::int64_t offNode = Node("dcim_cloud", off.port(), true);
  // These 38 and the two below make 40 failures, more than the 30 the list can hold.
  for (int i = 0; i < 38; ++i) Instance(downNode, 200 + i);
  const std::int64_t atDisabled = Instance(offNode, 300);
  const std::int64_t atMissing = Instance(999, 301);

  const Json summary = CollectInstanceRealData(service(), 500);
  EXPECT_EQ(summary["checked"], 40);
  EXPECT_EQ(summary["failed"], 40);
  EXPECT_EQ(summary["collected"], 0);
  ASSERT_EQ(summary["failures"].size(), 30u);
  EXPECT_EQ(summary["failures"][0]["error"], "HTTP 502: " + std::string(200, 'x'));
  // A disabled node is not contacted, not even for a login.
  EXPECT_TRUE(off.requests().empty());
  // Past the list's 30 entries the two node failures are still counted; run them alone to see them.
  pool().Exec("DELETE FROM instances WHERE cloud_server_id = ?", {downNode});
  EXPECT_EQ(Failures(CollectInstanceRealData(service(), 500)),
            (Json{{{"instance_id", atDisabled}, {"error", "云节点不存在或已禁用"}},
                  {{"instance_id", atMissing}, {"error", "云节点不存在或已禁用"}}}));
  EXPECT_TRUE(off.requests().empty());
}

TEST_F(RealDataTest, SnapshotsAreKeptSeventyTwoHours) {
  // The same time is used for the seeds and the run, so the 72-hour edge is exact: a snapshot of
  // just that age stays, and one a second older goes. Old rows are removed even though there is no
  // instance to collect.
  const db::Time now = db::Now();
  auto seed = [&](db::Time at) {
    return InsertRow(pool(), "instance_real_data_snapshots",
                     {{"instance_id", std::int64_t{1}}, {"collected_at", at}, {"raw_json", "{}"}});
  };
  const std::int64_t kept = seed(now - 72h);
  seed(now - 72h - 1s);
  seed(now - 100h);
  const Json summary = CollectInstanceRealData(service(), 500, now);
  EXPECT_EQ(summary["cleaned"], 2);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*), MIN(id) FROM instance_real_data_snapshots")->Get<std::int64_t>(1), kept);
}

TEST(RealDataReadingTest, NumbersUnitsAndSeries) {
  struct Number {
    Json value;
    std::optional<double> want;
  };
  // The longest number at the start of a text counts and the rest is dropped: "2e" has an exponent
  // without digits and reads as 2. A boolean is not taken as 1.
  for (const Number& c : std::vector<Number>{{"45%", 45},   {" -1.5e3x", -1500}, {"+.5", 0.5}, {"2e", 2},
                                             {Json(7), 7},  {"abc", std::nullopt}, {nullptr, std::nullopt},
                                             {true, std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}}) {
    EXPECT_EQ(nullableFloatAny(c.value), c.want) << c.value.dump();
  }
  // Units are trimmed, compared without regard to case and scaled by powers of 1024; an empty unit
  // scales by 1.
  for (auto [unit, want] : std::vector<std::pair<std::string, double>>{
           {"KB/s", 1024}, {" mbps", 1048576}, {"G", 1073741824}, {"tb", 1099511627776}, {"B/s", 1}, {"", 1}}) {
    EXPECT_EQ(unitScale(unit), want) << unit;
  }
  // The result has one place per series, so a series without a number leaves an empty place and
  // the later ones keep their position.
  EXPECT_EQ(chartLastValues(Json{{"list", {{1, {{"value", "x"}}}, "flat", Json::array()}}}),
            (std::vector<std::optional<double>>{1, std::nullopt, std::nullopt}));
  EXPECT_TRUE(chartLastValues(Json{{"data", {{"list", "none"}}}}).empty());
  // An empty data list does not end the search, and the items are then taken from list.
  EXPECT_EQ(extractRealDataItems(Json{{"data", Json::array()}, {"list", {{{"id", 1}}}}}).size(), 1u);
  // When data is no list, a payload with an id of its own is taken as the single item.
  EXPECT_EQ(extractRealDataItems(Json{{"id", 5}, {"data", Json::object()}}), (std::vector<Json>{{{"id", 5}, {"data", Json::object()}}}));
}

}  // namespace
}  // namespace orv::commerce
