// How upstream answers are read: only a plain refusal is a refusal.
#include "domain/commerce/upstream/answer_outcome.h"

#include <gtest/gtest.h>

#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/dispatch.h"
#include "net/error.h"
#include "plugins/errors.h"

namespace orv::commerce {
namespace {

upstreamCallResult reply(long status, Json body = Json::object(), std::string text = "") {
  upstreamCallResult r;
  r.StatusCode = status;
  r.Body = std::move(body);
  r.Text = text.empty() && !r.Body.empty() ? r.Body.dump() : std::move(text);
  return r;
}

constexpr auto kRelease = UpstreamStepKind::Release;
constexpr auto kSuspension = UpstreamStepKind::Suspension;
constexpr auto kRemoval = UpstreamStepKind::Removal;
constexpr auto kOther = UpstreamStepKind::Other;
constexpr auto kDone = UpstreamOutcome::Done;
constexpr auto kRefused = UpstreamOutcome::Refused;
constexpr auto kUnknown = UpstreamOutcome::Unknown;

TEST(AnswerOutcome, StatusTable) {
  struct Case {
    long status;
    UpstreamStepKind kind;
    UpstreamOutcome want;
  };
  const Case cases[] = {
      {200, kOther, kDone},      {201, kOther, kDone},     {204, kRelease, kDone},   {400, kOther, kRefused},
      {403, kRelease, kRefused}, {404, kOther, kRefused},  {404, kRelease, kDone},   {409, kOther, kUnknown},
      {408, kOther, kUnknown},   {429, kRelease, kUnknown}, {500, kOther, kUnknown}, {502, kRelease, kUnknown},
      {504, kOther, kUnknown},   {302, kOther, kUnknown},  {0, kOther, kUnknown},
      {423, kOther, kUnknown},
      // A data disk's delete: gone is done; refused is a refusal; busy and 5xx unknown.
      {200, kRemoval, kDone},    {404, kRemoval, kDone},   {400, kRemoval, kRefused}, {409, kRemoval, kUnknown},
      {502, kRemoval, kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyUpstreamStatus(c.status, c.kind), c.want) << c.status << " release=" << (c.kind == kRelease);
    EXPECT_EQ(classifyDCIMAnswer(reply(c.status), c.kind), c.want) << c.status;
  }
}

TEST(AnswerOutcome, ZJMFBodiesDecideWithinA2xx) {
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 200}}), kOther), kDone);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", "1001"}}), kOther), kDone);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "余额不足"}}), kOther), kRefused);
  // A release of a host the panel no longer has is done; any other step refused.
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "产品不存在"}}), kRelease), kDone);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "产品不存在"}}), kOther), kRefused);
  // A proxy's page or a cut body under a 200 says nothing.
  EXPECT_EQ(classifyZJMFAnswer(reply(200, Json::object(), "<html>gateway</html>"), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, Json::object(), "{\"status\":2"), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(502, Json::object(), "bad gateway"), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(404), kRelease), kDone);
  EXPECT_EQ(classifyZJMFAnswer(reply(422, {{"status", 400}}), kOther), kRefused);
  // A 2xx whose status is the panel's own failure, or no status at all, does not read as anything.
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 500}, {"msg", "error"}}), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"msg", "ok"}}), kOther), kUnknown);
}

TEST(AnswerOutcome, PluginReplies) {
  EXPECT_EQ(classifyPluginAnswer(true, "", kOther), kDone);
  EXPECT_EQ(classifyPluginAnswer(false, "quota exceeded", kOther), kRefused);
  EXPECT_EQ(classifyPluginAnswer(false, "resource not found", kRelease), kDone);
  EXPECT_EQ(classifyPluginAnswer(false, "Server Not Found", kOther), kRefused);
}

// A step the upstream cannot take now (busy with a task) is not refused: the node may have queued
// it, or take it once its task ended. A release is sent again; any other step is read back.
TEST(AnswerOutcome, ABusyAnswerIsUnknownNotRefused) {
  EXPECT_EQ(classifyUpstreamStatus(409, kRelease), kUnknown);
  EXPECT_EQ(classifyUpstreamStatus(423, kRelease), kUnknown);
  EXPECT_EQ(classifyUpstreamStatus(423, kOther), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(409, {{"msg", "conflict"}}), kRelease), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "Cloud is busy, a task is running"}}), kRelease), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(403, {{"msg", "实例有任务进行中"}}), kRelease), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "task running"}}), kOther), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "package not allowed"}}), kOther), kRefused);
  EXPECT_EQ(classifyDCIMAnswer(reply(403, {{"msg", "locked"}}), kRelease), kRefused);
  EXPECT_TRUE(upstreamAnsweredBusy(reply(423)));
  EXPECT_FALSE(upstreamAnsweredBusy(reply(500, {{"msg", "busy"}})));
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "产品正在执行任务，系统繁忙"}}), kRelease), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "系统繁忙"}}), kOther), kUnknown);
  EXPECT_EQ(classifyPluginAnswer(false, "server busy", kRelease), kUnknown);
  EXPECT_EQ(classifyPluginAnswer(false, "server busy", kOther), kUnknown);
}

// A 2xx says the step was done only when its body reads as success; anything else under a 2xx
// (a proxy's page, an error code, a failure word) only says "look".
TEST(AnswerOutcome, A2xxIsDoneOnlyWhenItsBodyReadsAsSuccess) {
  struct Case {
    const char* text;
    UpstreamOutcome want;
  };
  const Case cases[] = {
      {"", kDone},
      {R"({"code":0,"msg":"success"})", kDone},
      {R"({"data":{"taskid":90}})", kDone},
      {R"({"status":200,"data":{}})", kDone},
      {R"({"status":"success"})", kDone},
      {R"({"success":true})", kDone},
      {"<html>502 bad gateway</html>", kUnknown},
      {R"({"code":0,"note":"xx)", kUnknown},
      {R"({"code":500,"msg":"internal error"})", kUnknown},
      {R"({"status":500})", kUnknown},
      {R"({"status":"error","msg":"failed"})", kUnknown},
      {R"({"success":false})", kUnknown},
      {R"([1,2])", kUnknown},
      // Busy or queued with no success code or status named: nothing was carried out yet, and a
      // release waits before it is sent again as after a 409.
      {R"({"msg":"cloud is busy, try later"})", kUnknown},
      {R"({"message":"request queued behind task 12"})", kUnknown},
      {R"({"msg":"系统繁忙"})", kUnknown},
      {R"({"code":0,"msg":"task queued"})", kDone},
      {R"({"status":200,"msg":"busy","data":{"taskid":5}})", kDone},
      {R"({"data":{"name":"busybox"}})", kDone},
  };
  for (const Case& c : cases) {
    upstreamCallResult r;
    r.StatusCode = 200;
    r.Text = c.text;
    const Json parsed = Json::parse(r.Text, nullptr, false);
    r.Body = parsed.is_object() ? parsed : Json::object();
    EXPECT_EQ(classifyDCIMAnswer(r, kOther), c.want) << c.text;
    const bool busyWords = std::string_view(c.text).find("busy, try") != std::string_view::npos ||
                           std::string_view(c.text).find("behind") != std::string_view::npos ||
                           std::string_view(c.text).find("繁忙") != std::string_view::npos;
    EXPECT_EQ(upstreamAnsweredBusy(r), busyWords) << c.text;
  }
}

// Any refusal of a step sent before says only "look": the node may still run, or have just
// applied, the first send.
TEST(AnswerOutcome, ARefusalOfAResendIsUnknown) {
  EXPECT_EQ(outcomeOfResend(kRefused), kUnknown);
  EXPECT_EQ(outcomeOfResend(kDone), kDone);
  EXPECT_EQ(outcomeOfResend(kUnknown), kUnknown);
  EXPECT_EQ(outcomeOfResend(classifyDCIMAnswer(reply(400, {{"msg", "no change"}}), kOther)), kUnknown);
}

// A suspension waits out a busy node as a release does; any other refusal, "not found" included,
// stays a refusal.
TEST(AnswerOutcome, ABusySuspensionIsUnknownNotRefused) {
  EXPECT_EQ(classifyUpstreamStatus(409, kSuspension), kUnknown);
  EXPECT_EQ(classifyUpstreamStatus(423, kSuspension), kUnknown);
  EXPECT_EQ(classifyUpstreamStatus(404, kSuspension), kRefused);
  EXPECT_EQ(classifyUpstreamStatus(400, kSuspension), kRefused);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "cloud is busy"}}), kSuspension), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "suspend rejected"}}), kSuspension), kRefused);
  EXPECT_EQ(classifyDCIMAnswer(reply(404, {{"msg", "not found"}}), kSuspension), kRefused);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "系统繁忙"}}), kSuspension), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "产品不存在"}}), kSuspension), kRefused);
  EXPECT_EQ(classifyPluginAnswer(false, "server busy", kSuspension), kUnknown);
  EXPECT_EQ(classifyPluginAnswer(false, "resource not found", kSuspension), kRefused);
  EXPECT_EQ(upstreamStepKindOf(kActionTypeInstanceSuspend), kSuspension);
  EXPECT_EQ(upstreamStepKindOf(kActionTypeInstanceUnsuspend), kOther);
}

// The unsuspend a renewal sends waits out a busy node as the suspension does; one an owner or an
// administrator asks for stays a step they repeat themselves, refused by a busy node.
TEST(AnswerOutcome, TheRenewalsUnsuspendWaitsOutABusyNode) {
  const UpstreamStepKind renewal = upstreamStepKindOf(kActionTypeInstanceUnsuspend, kActionSourceRenewal);
  EXPECT_EQ(renewal, UpstreamStepKind::Resumption);
  for (std::string_view byHand : {kActionSourceUser, kActionSourceAdmin}) {
    EXPECT_EQ(upstreamStepKindOf(kActionTypeInstanceUnsuspend, byHand), kOther) << byHand;
  }
  EXPECT_EQ(upstreamStepKindOf(kActionTypeInstanceSuspend, kActionSourceLifecycle), kSuspension);
  EXPECT_EQ(classifyUpstreamStatus(409, renewal), kUnknown);
  EXPECT_EQ(classifyUpstreamStatus(423, renewal), kUnknown);
  EXPECT_EQ(classifyUpstreamStatus(400, renewal), kRefused);
  EXPECT_EQ(classifyUpstreamStatus(404, renewal), kRefused);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "task is running"}}), renewal), kUnknown);
  EXPECT_EQ(classifyDCIMAnswer(reply(400, {{"msg", "instance does not need unsuspend"}}), renewal), kRefused);
  EXPECT_EQ(classifyPluginAnswer(false, "server busy", renewal), kUnknown);
  EXPECT_EQ(classifyPluginAnswer(false, "unsuspend rejected", renewal), kRefused);
  EXPECT_EQ(classifyUpstreamStatus(409, kOther), kUnknown);
}

TEST(AnswerOutcome, WhatAnUnknownOutcomeLeavesARowIn) {
  struct Case {
    std::string_view type;
    std::string_view status;
  };
  const Case cases[] = {
      {kActionTypeInstanceDelete, kActionStatusQueued},  {kActionTypeInstanceSuspend, kActionStatusQueued},
      {kActionTypeInstanceUnsuspend, kActionStatusQueued}, {"reboot", kActionStatusQueued},
      {"plugin_terminate", kActionStatusQueued},         {kActionTypeInstanceRenew, kActionStatusRunning},
      {"upgrade", kActionStatusRunning},                 {"disk_create", kActionStatusRunning},
      {"disk_resize", kActionStatusRunning},             {"reinstall", kActionStatusFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(unknownOutcomeStatus(c.type, kActionSourceRefund), c.status) << c.type;
  // What a person asked for by hand is not repeated behind their back; a paid change still waits.
  EXPECT_EQ(unknownOutcomeStatus("reboot", kActionSourceUser), kActionStatusFailed);
  EXPECT_EQ(unknownOutcomeStatus(kActionTypeInstanceDelete, kActionSourceAdmin), kActionStatusFailed);
  EXPECT_EQ(unknownOutcomeStatus("upgrade", kActionSourceUser), kActionStatusRunning);
  EXPECT_EQ(upstreamStepKindOf(kActionTypeInstanceDelete), kRelease);
  EXPECT_EQ(upstreamStepKindOf("plugin_terminate"), kRelease);
  EXPECT_EQ(upstreamStepKindOf(kActionTypeInstanceRenew), kOther);
  // A data disk's delete is safe to send again (its 404 is done), as the outbox does.
  EXPECT_EQ(upstreamStepKindOf("disk_delete"), kRemoval);
  EXPECT_TRUE(upstreamStepRepeatable("disk_delete"));
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 400}, {"msg", "磁盘不存在"}}), kRemoval), kDone);
  EXPECT_EQ(classifyPluginAnswer(false, "disk not found", kRemoval), kDone);
}

// Failures before anything reached the upstream put a step back in the queue; every other failure
// may have left the upstream acting on it.
TEST(AnswerOutcome, WhatNeverReachedTheUpstream) {
  using plugins::Error;
  EXPECT_TRUE(upstreamStepNeverSent(net::Error(net::Error::Kind::Connect, "connection refused")));
  EXPECT_TRUE(upstreamStepNeverSent(Error(Error::Kind::Busy, "plugin vm call provision.manage busy")));
  EXPECT_FALSE(upstreamStepNeverSent(Error(Error::Kind::CallTimeout, "plugin vm call provision.manage timed out")));
  EXPECT_FALSE(upstreamStepNeverSent(Error(Error::Kind::CallFailed, "plugin vm call provision.manage failed")));
  EXPECT_FALSE(upstreamStepNeverSent(net::Error(net::Error::Kind::Timeout, "request timed out after 15s")));
}

// Under a 2xx a panel's body status reads as an HTTP status: only a 4xx one refuses; an error of
// its own (500) or no status at all may come after it acted. Its "not found" to a cancellation is
// named so that the sender reads the host instead of taking it as gone.
TEST(AnswerOutcome, ZJMFBodyStatusesReadAsHTTPStatuses) {
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 500}, {"msg", "error"}}), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 500}, {"msg", "error"}}), kRelease), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"msg", "ok"}}), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 302}}), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 429}}), kOther), kUnknown);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 403}, {"msg", "forbidden"}}), kOther), kRefused);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 404}, {"msg", "error"}}), kRelease), kDone);
  EXPECT_EQ(classifyZJMFAnswer(reply(200, {{"status", 409}}), kRelease), kUnknown);
  for (const upstreamCallResult& r : {reply(404), reply(200, {{"status", 404}}), reply(200, {{"status", 400}, {"msg", "产品不存在"}})}) {
    EXPECT_TRUE(zjmfAnswerSaysNotFound(r, kRelease)) << r.Text;
    EXPECT_FALSE(zjmfAnswerSaysNotFound(r, kOther)) << r.Text;
  }
  EXPECT_FALSE(zjmfAnswerSaysNotFound(reply(200, {{"status", 200}}), kRelease));
  EXPECT_FALSE(zjmfAnswerSaysNotFound(reply(200, {{"status", 500}, {"msg", "not found"}}), kRelease));
}

}  // namespace
}  // namespace orv::commerce
