// The upstream action log: the row writer (defaults, transactions), the unsupported-action
// recorder, the refusal message and the JSON views of a row.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/secrets.h"
#include "support/db_fixture.h"

namespace orv::commerce {
namespace {

// Checks how action rows are written, refused and shown. The database tests build rows with Row(),
// pass them to the code under test through service(), then read them back with Stored() or
// Count(), so what they compare is what the table holds and not just the returned object. The
// plain tests need no database: they call the secret masking, status words, message cutting,
// payload encoding and JSON view directly. Count() covers the whole table, so the tests using it
// rely on starting with no rows.
class ActionLogTest : public testsupport::DatabaseTest {
 protected:
  // Built anew on each call over the shared pool, so two calls have nothing in common but the
  // database. A test that needs one service throughout, such as the transaction test, keeps its
  // own copy.
  Service service() const { return NewService(db::Handle(pool()), {}, nullptr); }

  static std::int64_t Count() {
    return db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM upstream_action_logs")->Get<std::int64_t>(0);
  }
  // Throws when the row is missing, so a lost write fails the test with a clear message instead of
  // dereferencing an empty optional.
  static UpstreamActionLog Stored(std::int64_t id) {
    auto row = db::FindByID<UpstreamActionLog>(db::Handle(pool()), id);
    if (!row) throw std::runtime_error("row not stored");
    return *row;
  }
  // Leaves ResourceType and the user, order and payload fields untouched, so a test sees what the
  // writer does with values the caller never set.
  static UpstreamActionLog Row(std::string source = "user", std::string status = "running") {
    UpstreamActionLog row;
    row.InstanceID = 7;
    row.ActionType = "reboot";
    row.Source = std::move(source);
    row.Status = std::move(status);
    return row;
  }
};

// Blank means empty or white space alone. The word " user " has visible text, so it must come back
// with both spaces: the writer tests for blankness on a trimmed view but stores the original.
TEST_F(ActionLogTest, WriterFillsOnlyBlankWordsAndAnswersTheStoredRow) {
  struct Case {
    std::string resourceType, source, status;
    std::string wantResourceType, wantSource, wantStatus;
  };
  // Columns are the three inputs, then the three expected words in the same order: resource type,
  // source, status.
  const std::vector<Case> cases = {
      {"", "", "", "instance", "system", "submitted"},
      {" \t", "\u3000", " ", "instance", "system", "submitted"},  // white space, ASCII and Unicode
      {"disk", " user ", "failed", "disk", " user ", "failed"},    // kept as given, untrimmed
  };
  for (const auto& c : cases) {
    UpstreamActionLog row = Row(c.source, c.status);
    row.ResourceType = c.resourceType;
    row.RequestPayload = db::JSONRaw(R"({"a":1})");
    UpstreamActionLog out = createUpstreamActionLog(service(), row);
    // Stops the test here on a bad id, since the lookup by id below would have nothing to find.
    ASSERT_GT(out.ID, 0);
    // A default db::Time means the field was never filled, so both stamps must already be on the
    // returned row without a second read by the caller.
    EXPECT_NE(out.CreatedAt, db::Time{});
    EXPECT_NE(out.UpdatedAt, db::Time{});
    EXPECT_EQ(out.ResourceType, c.wantResourceType);
    EXPECT_EQ(out.Source, c.wantSource);
    EXPECT_EQ(out.Status, c.wantStatus);

    UpstreamActionLog stored = Stored(out.ID);
    EXPECT_EQ(stored.ResourceType, c.wantResourceType);
    EXPECT_EQ(stored.Source, c.wantSource);
    EXPECT_EQ(stored.Status, c.wantStatus);
    EXPECT_EQ(stored.InstanceID, 7);
    // An unset user must be stored as NULL, not as user 0.
    EXPECT_FALSE(stored.UserID.has_value());
    // Holds only if the returned time has no finer precision than the column keeps; a stamp with
    // extra digits would differ after the round trip.
    EXPECT_EQ(stored.CreatedAt, out.CreatedAt);
    EXPECT_EQ(jsonAnyValue(stored.RequestPayload), Json({{"a", 1}}));
  }
}

// The same payload goes into all three columns, so masking that skips one of them fails. It holds
// secrets at the top level, in a nested object and in an object inside an array, while
// password_type must keep its 0.
TEST_F(ActionLogTest, WriterMasksSecretsInEveryPayloadColumn) {
  const std::string payload =
      R"({"password":"P1","password_type":0,"x":{"root_password":"P2"},"l":[{"NewPassword":"P3"}],"vnc_pass":"P4"})";
  UpstreamActionLog row = Row();
  row.RequestPayload = db::JSONRaw(payload);
  row.ResponsePayload = db::JSONRaw(payload);
  row.TaskPayload = db::JSONRaw(payload);
  const UpstreamActionLog stored = Stored(createUpstreamActionLog(service(), row).ID);
  const Json want = Json::parse(
      R"({"password":"***","password_type":0,"x":{"root_password":"***"},"l":[{"NewPassword":"***"}],"vnc_pass":"***"})");
  for (const db::JSONRaw* column : {&stored.RequestPayload, &stored.ResponsePayload, &stored.TaskPayload}) {
    // Searches the raw stored text as well as the decoded value, because decoding could hide a
    // leftover secret, for example under a repeated key.
    for (const char* secret : {"P1", "P2", "P3", "P4"}) EXPECT_EQ(column->bytes().find(secret), std::string::npos);
    EXPECT_EQ(jsonAnyValue(*column), want);
  }
}

// The match ignores case and looks at the end of the key: "NewPassword" and "vnc_pass" are secret,
// while "password_type" and "passport" merely begin with such a word.
TEST(UpstreamSecrets, KeysEndingInAPasswordWordAreSecret) {
  for (const char* key : {"password", "root_password", "NewPassword", "PASSWD", "vnc_pass", "pass"}) {
    EXPECT_TRUE(isSecretKey(key)) << key;
  }
  for (const char* key : {"password_type", "passport", "passed", "username", ""}) EXPECT_FALSE(isSecretKey(key)) << key;
  // A secret key is masked whatever its value, so null becomes "***" too. Stripping removes the
  // key but leaves the emptied object in the list, so the elements after it keep their positions.
  const Json in = Json::parse(R"({"a":{"password":null,"keep":1},"l":[{"pass":"x"},"text"],"n":2})");
  EXPECT_EQ(maskSecrets(in), Json::parse(R"({"a":{"password":"***","keep":1},"l":[{"pass":"***"},"text"],"n":2})"));
  EXPECT_EQ(stripSecrets(in), Json::parse(R"({"a":{"keep":1},"l":[{},"text"],"n":2})"));
}

TEST_F(ActionLogTest, RowWrittenInsideACallersTransactionRollsBackWithIt) {
  Service s = service();
  // Declared outside the lambda because the exception discards everything local to it, and the
  // value is checked after the rollback.
  std::int64_t seen_inside = 0;
  EXPECT_THROW(s.db.Transaction([&](db::Handle tx) {
    // withDB(tx) puts the insert on the caller's transaction. Written through the plain service,
    // the row would not belong to tx and would survive the rollback.
    UpstreamActionLog out = createUpstreamActionLog(s.withDB(tx), Row());
    seen_inside = tx.QueryRow("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ?", {out.ID})->Get<std::int64_t>(0);
    throw std::runtime_error("caller fails later");
  }),
               std::runtime_error);
  EXPECT_EQ(seen_inside, 1);
  EXPECT_EQ(Count(), 0);

  // The same write without the exception must stay, which shows that the zero above came from the
  // rollback and not from a write that never happened.
  s.db.Transaction([&](db::Handle tx) { createUpstreamActionLog(s.withDB(tx), Row()); });
  EXPECT_EQ(Count(), 1);
}

// The resource id is the upstream id when the instance has one (987 gives "987") and otherwise the
// instance's own id (12 gives "12").
TEST_F(ActionLogTest, UnsupportedActionWritesAFailedRowAndThrows400) {
  Instance bound;
  bound.ID = 11;
  bound.UserID = 3;
  bound.CloudServerID = 5;
  bound.UpstreamID = 987;
  Instance unbound;
  unbound.ID = 12;
  unbound.UserID = 4;

  struct Case {
    const Instance* instance;
    std::string method, path, message;
    std::optional<std::int64_t> order, refund;
    std::string wantResourceID, wantMessage;
    std::optional<std::string> wantMethod, wantPath;
  };
  // The first case passes blanks: method and path become NULL and the message falls back to the
  // default. The second passes real values, and its message loses the surrounding spaces.
  const std::vector<Case> cases = {
      {&bound, " ", "", "  \n", std::nullopt, std::nullopt, "987", std::string(kUnsupportedActionDefaultMessage),
       std::nullopt, std::nullopt},
      {&unbound, "DELETE", "/resource", " 实例尚未绑定上游资源，无法提交真实删除动作 ", 21, 22, "12",
       "实例尚未绑定上游资源，无法提交真实删除动作", "DELETE", "/resource"},
  };
  for (const auto& c : cases) {
    const Json payload = {{"reason", "退款"}};
    try {
      recordUnsupportedResourceAction(service(), *c.instance, "instance_delete", "refund", c.order, c.refund, c.method,
                                      c.path, payload, c.message);
      // Reached when the recorder returns normally; without it the checks in the handler would be
      // skipped and the test would pass.
      ADD_FAILURE() << "no error";
    } catch (const UpstreamActionRefused& e) {
      EXPECT_EQ(e.Status, 400);
      EXPECT_EQ(e.Detail, c.wantMessage);
      // Must run inside the handler, as std::current_exception() is null outside one. It checks
      // that the general HTTP error lookup also recognises this refusal as a 400.
      EXPECT_EQ(FindHTTPError(std::current_exception())->Status, 400);

      UpstreamActionLog stored = Stored(e.Row.ID);
      EXPECT_EQ(stored.Status, "failed");
      EXPECT_TRUE(stored.CompletedAt.has_value());
      EXPECT_EQ(stored.ErrorMessage, c.wantMessage);
      EXPECT_EQ(stored.Remark, c.wantMessage);
      EXPECT_EQ(stored.ResourceType, "instance");
      EXPECT_EQ(stored.ResourceID, c.wantResourceID);
      EXPECT_EQ(stored.RequestMethod, c.wantMethod);
      EXPECT_EQ(stored.RequestPath, c.wantPath);
      EXPECT_EQ(stored.UserID, c.instance->UserID);
      EXPECT_EQ(stored.InstanceID, c.instance->ID);
      EXPECT_EQ(stored.CloudServerID, c.instance->CloudServerID);
      EXPECT_EQ(stored.UpstreamID, c.instance->UpstreamID);
      EXPECT_EQ(stored.OrderID, c.order);
      EXPECT_EQ(stored.OrderRefundID, c.refund);
      EXPECT_EQ(stored.ActionType, "instance_delete");
      EXPECT_EQ(stored.Source, "refund");
      EXPECT_EQ(jsonAnyValue(stored.RequestPayload), payload);
    }
  }
  // One row per case, so a refusal neither loses its row nor writes it twice.
  EXPECT_EQ(Count(), 2);
}

// The default handle has no database behind it, so the insert fails. The caller must see that
// failure, because a 400 would suggest that the refusal had been recorded.
TEST_F(ActionLogTest, UnsupportedActionWriteFailureIsThrownInsteadOf400) {
  Instance inst;
  inst.ID = 1;
  try {
    recordUnsupportedResourceAction(NewService(db::Handle(), {}, nullptr), inst, "instance_renew", "renewal", 1,
                                    std::nullopt, "POST", "/renew", Json::object(), "x");
    ADD_FAILURE() << "no error";
  } catch (const HTTPError&) {
    // Handlers are tried in order, so this one stands before the std::exception handler, which
    // could otherwise accept the 400 as the expected failure.
    ADD_FAILURE() << "the 400 hides the write failure";
  } catch (const std::exception&) {
  }
}

// Open and final are not opposites: "superseded" is neither, so code must not derive one from the
// negation of the other. Comparing the constants with literals pins the spelling that goes into
// stored rows.
TEST(ActionLogWords, StatusKindsAndVocabularies) {
  struct Case {
    std::string_view word, want;
    bool open, final;
  };
  const std::vector<Case> statuses = {
      {kActionStatusSubmitted, "submitted", true, false},
      {kActionStatusRunning, "running", true, false},
      {kActionStatusSuccess, "success", false, true},
      {kActionStatusFailed, "failed", false, true},
      {kActionStatusNoTask, "no_task", false, true},
      {kActionStatusManualHandled, "manual_handled", false, true},
      {kActionStatusIgnored, "ignored", false, true},
      {kActionStatusSuperseded, "superseded", false, false},
      {"Submitted", "Submitted", false, false},  // exact words only
  };
  for (const auto& c : statuses) {
    EXPECT_EQ(c.word, c.want);
    EXPECT_EQ(upstreamActionStatusOpen(c.word), c.open) << c.word;
    EXPECT_EQ(upstreamActionStatusFinal(c.word), c.final) << c.word;
  }
  const std::vector<std::string_view> sources = {kActionSourceUser, kActionSourceRenewal, kActionSourceRefund,
                                                 kActionSourceLifecycle, kActionSourceSystem};
  EXPECT_EQ(sources, (std::vector<std::string_view>{"user", "renewal", "refund", "lifecycle", "system"}));
  const std::vector<std::string_view> types = {kActionTypeInstanceRenew, kActionTypeInstanceDelete,
                                               kActionTypeInstanceSuspend, kActionTypeInstanceUnsuspend,
                                               kActionTypeInstanceRefund, kActionTypePluginPrefix};
  EXPECT_EQ(types, (std::vector<std::string_view>{"instance_renew", "instance_delete", "instance_suspend",
                                                  "instance_unsuspend", "instance_refund", "plugin_"}));
}

TEST(ActionLogText, RefusalMessageCutsTheTrimmedReplyAt200BytesOnACharacterBoundary) {
  const std::string prefix = "上游返回异常（HTTP 500）：";
  struct Case {
    std::string reply, wantTail;
  };
  // Trimming comes before cutting. In the second case the leading space is dropped first, so 200
  // letters remain and the "b" goes; cutting first would leave 199.
  const std::vector<Case> cases = {
      {"  short \n", "short"},
      {" " + std::string(200, 'a') + "b", std::string(200, 'a')},
      // 199 ASCII bytes, then a three-byte character spanning bytes 200 to 202: it is left out whole.
      {"\t" + std::string(199, 'a') + "错误", std::string(199, 'a')},
      {std::string(197, 'a') + "错误", std::string(197, 'a') + "错"},  // a character ending on byte 200 stays
  };
  // The 200 bytes apply to the reply alone; the prefix comes on top of them.
  for (const auto& c : cases) EXPECT_EQ(upstreamHTTPFailureMessage(500, c.reply), prefix + c.wantTail);
  EXPECT_EQ(upstreamHTTPFailureMessage(503, ""), "上游返回异常（HTTP 503）：");
}

TEST(ActionLogPayload, PayloadColumnIsNullWhenAbsentOrNotWritable) {
  EXPECT_TRUE(upstreamActionPayloadJSON(nullptr).empty());
  // JSON has no form for NaN or infinity, and one such number, however deep, empties the whole
  // payload instead of being written as null in its place.
  EXPECT_TRUE(upstreamActionPayloadJSON(Json{{"a", {1.0, std::nan("")}}}).empty());
  EXPECT_TRUE(upstreamActionPayloadJSON(Json{{"x", std::numeric_limits<double>::infinity()}}).empty());
  // The keys come out sorted although "force" was given first, so equal payloads yield equal
  // bytes. An empty object, below, is a value and is stored as "{}", unlike an absent payload.
  EXPECT_EQ(upstreamActionPayloadJSON(Json{{"force", 1}, {"delete_data_only", 0}}).bytes(),
            R"({"delete_data_only":0,"force":1})");
  EXPECT_EQ(upstreamActionPayloadJSON(Json::object()).bytes(), "{}");
}

TEST(ActionLogView, EveryColumnUnderItsSnakeCaseNameWithPayloadsDecoded) {
  using namespace std::chrono;
  const db::Time created = sys_days{2024y / 5 / 1} + 8h + 30min;
  UpstreamActionLog row;
  row.ID = 9;
  row.UserID = 1;
  row.OrderID = 2;
  row.OrderRefundID = 3;
  row.InstanceID = 4;
  row.CloudServerID = 5;
  row.UpstreamID = 6;
  row.ActionType = "instance_delete";
  row.ResourceType = "instance";
  row.ResourceID = "6";
  row.Source = "refund";
  row.Status = "submitted";
  row.UpstreamTaskID = 77;
  row.RequestMethod = "DELETE";
  row.RequestPath = "/clouds/6";
  row.RequestPayload = db::JSONRaw(R"({"force":1,"delete_data_only":0})");
  // Text that does not parse must show as null in the view and not make the whole response fail.
  row.ResponsePayload = db::JSONRaw("not json {");
  row.TaskPayload = db::JSONRaw(R"([1,"two"])");
  row.ErrorMessage = "boom";
  row.Remark = "退款/取消实例资源删除";
  row.AttemptCount = 2;
  row.LastCheckedAt = created + 1min;
  // Gives 08:32:00.5Z: the fraction appears without trailing zeros, while the whole-second times
  // around it carry none.
  row.CompletedAt = created + 2min + 500ms;
  row.CreatedAt = created;
  row.UpdatedAt = created + 3min;

  const Json want = Json::parse(R"({
    "id": 9, "user_id": 1, "order_id": 2, "order_refund_id": 3, "instance_id": 4, "cloud_server_id": 5,
    "upstream_id": 6, "action_type": "instance_delete", "resource_type": "instance", "resource_id": "6",
    "source": "refund", "status": "submitted", "upstream_task_id": 77, "request_method": "DELETE",
    "request_path": "/clouds/6", "request_payload": {"force": 1, "delete_data_only": 0},
    "response_payload": null, "task_payload": [1, "two"], "error_message": "boom",
    "remark": "退款/取消实例资源删除", "attempt_count": 2,
    "last_checked_at": "2024-05-01T08:31:00Z", "completed_at": "2024-05-01T08:32:00.5Z",
    "created_at": "2024-05-01T08:30:00Z", "updated_at": "2024-05-01T08:33:00Z"})");
  const Json got = newUpstreamActionLogResponse(row);
  EXPECT_EQ(got, want);  // ordered: key order counts too

  // A row with nothing optional set: every nullable key present and null, payloads null.
  UpstreamActionLog bare;
  bare.ActionType = "reboot";
  const Json empty = newUpstreamActionLogResponse(bare);
  // Pins the full key count, so a key added to or dropped from the view fails here: 17 nullable
  // ones listed below and 8 others. It is an assertion that stops the test, since at() throws on a
  // missing key.
  ASSERT_EQ(empty.size(), 25u);
  for (const char* key : {"user_id", "order_id", "order_refund_id", "instance_id", "cloud_server_id", "upstream_id",
                          "resource_id", "upstream_task_id", "request_method", "request_path", "request_payload",
                          "response_payload", "task_payload", "error_message", "remark", "last_checked_at",
                          "completed_at"}) {
    EXPECT_TRUE(empty.at(key).is_null()) << key;
  }
  EXPECT_EQ(empty.at("attempt_count"), 0);
}

// Here absence means that the key is left out, unlike the row view, where an unset column stays
// present as null.
TEST(ActionLogView, InstanceActionResponseLeavesOutAbsentTaskAndResult) {
  UpstreamActionLog row;
  row.ID = 5;
  InstanceActionResponse without{newUpstreamActionLogResponse(row), std::nullopt, std::nullopt};
  const Json a = without;
  EXPECT_FALSE(a.contains("taskid"));
  EXPECT_FALSE(a.contains("result"));
  EXPECT_EQ(a.at("action").at("id"), 5);

  InstanceActionResponse with{newUpstreamActionLogResponse(row), 88, Json{{"status", "submitted"}}};
  const Json b = with;
  EXPECT_EQ(b.at("taskid"), 88);
  EXPECT_EQ(b.at("result").at("status"), "submitted");
  // The first key is "action" because this JSON type keeps insertion order; a sorting type would
  // also put it first, so the ordering proof is the full comparison in the test above.
  EXPECT_EQ(b.begin().key(), "action");
}

}  // namespace
}  // namespace orv::commerce
