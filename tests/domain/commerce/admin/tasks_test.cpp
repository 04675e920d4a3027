// Named tasks: the task list, the run-log list and manual runs under the MySQL named lock.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/commerce/admin/tasks.h"
#include "domain/commerce/core/named_lock.h"
#include "support/concurrent.h"
#include "../admin_fixture.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;

// Runs named tasks over the admin HTTP routes, and in a few tests by direct call, then checks the
// reply, the task_run_logs rows and the MySQL named lock against each other. A fake executor
// stands in for the task bodies: a test sets its `run` function to return a summary, throw or
// block, and `calls` records which keys got that far. The fixture wires that executor into a
// service and mounts it, so changes to the shared executor take effect without a new mount.
// Several tests need a strict order, such as waiting until one run holds the lock before a second
// one starts.
class FakeExecutor : public TaskExecutor {
 public:
  std::vector<TaskDefinition> defs = DefaultTaskDefinitions();
  std::function<Json(std::string_view)> run = [](std::string_view) { return Json{{"checked", 1}}; };

  std::vector<TaskDefinition> Definitions() const override { return defs; }
  // Notes the key before running the body, so a body that throws still counts as a call. The mutex
  // covers just the push: holding it through `run` would make a blocked body stall other callers
  // here and hide whether the task lock kept them out.
  Json Execute(std::string_view key) override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back(key);
    }
    return run(key);
  }

  std::mutex mu;
  std::vector<std::string> calls;
};

class TasksTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    executor_ = std::make_shared<FakeExecutor>();
    Mount(NewService(db::Handle(pool()), {}, logger_).WithTaskExecutor(executor_));
  }

  // Wraps the service in a fresh router tree and replaces `service_` and `tree_`. SetUp mounts a
  // service with the fake executor; a test that needs another setup calls this again, and later
  // requests go to the new tree.
  void Mount(Service s) {
    service_ = std::make_shared<const Service>(std::move(s));
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin", NewAdminHandler(service_, auth, logger_)->TaskRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // Puts `key` into the path as it stands, so a caller wanting spaces or other special characters
  // must percent-encode them.
  Reply Run(const std::string& key, const std::string& token = "admin") {
    return Do("POST", "/api/v1/admin/tasks/" + key + "/run", nullptr, token);
  }

  // `where` is pasted into the SQL unescaped, so pass only literals written in the test.
  static std::int64_t Count(const std::string& where = "1=1") {
    return pool().QueryRow("SELECT COUNT(*) FROM task_run_logs WHERE " + where)->Get<std::int64_t>(0);
  }

  // Builds the name through `kNamedLockSQL`, the same expression the lock tests use, with the
  // key's lock name bound to its placeholder. IS_FREE_LOCK gives 1 for a free name and 0 for a
  // held one whichever session holds it, so asking over any pool connection will do.
  static bool LockFree(const std::string& key) {
    auto row = pool().QueryRow("SELECT IS_FREE_LOCK(" + std::string(kNamedLockSQL) + ")", {taskLockName(key)});
    return row->Get<std::int64_t>(0) == 1;
  }

  // Writes a row directly, without a run or a lock. An empty `error` is stored as NULL, and
  // finished_at and duration are left unset even for a "success" row. Tests refer to seeded rows
  // by id, counting from 1 in the order of the calls.
  static void Seed(const std::string& key, const std::string& status, const std::string& trigger = "manual",
                   const std::string& error = "", const std::string& name = "名称") {
    pool().Exec(
        "INSERT INTO task_run_logs (task_key, task_name, trigger_type, status, started_at, error_message) "
        "VALUES (?, ?, ?, ?, NOW(3), ?)",
        {key, name, trigger, status, error.empty() ? db::Value() : db::Value(error)});
  }

  std::shared_ptr<FakeExecutor> executor_;
};

// The encoded spaces must be gone by the time the key reaches the executor, the reply and the log
// row; all three are compared with the bare key.
TEST_F(TasksTest, RunTrimsKeyAndStoresTheFinishedRow) {
  executor_->run = [](std::string_view) { return Json{{"updated", 2}, {"checked", 3}}; };
  Reply r = Run("%20cloud_node_health%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["accepted"], true);
  EXPECT_EQ(r.data()["status"], "success");
  EXPECT_EQ(r.data()["task_key"], "cloud_node_health");
  EXPECT_EQ(r.data()["summary"], (Json{{"updated", 2}, {"checked", 3}}));
  EXPECT_EQ(executor_->calls, std::vector<std::string>{"cloud_node_health"});

  const Json& run = r.data()["run"];
  EXPECT_EQ(run["task_key"], "cloud_node_health");
  EXPECT_EQ(run["task_name"], "云节点健康检查");
  EXPECT_EQ(run["trigger_type"], "manual");
  EXPECT_EQ(run["status"], "success");
  EXPECT_EQ(run["operator_id"], 1);
  EXPECT_FALSE(run["finished_at"].is_null());
  EXPECT_GE(run["duration_ms"].get<std::int64_t>(), 0);
  EXPECT_TRUE(run["error_message"].is_null());
  // The run row carries its summary as JSON text, while the reply's own `summary` is an object, so
  // this one is parsed before comparing.
  EXPECT_EQ(Json::parse(run["summary"].get<std::string>()), (Json{{"checked", 3}, {"updated", 2}}));
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(LockFree("cloud_node_health"));
}

// A run that left something waiting for a person decided nothing about it: its row and its reply
// say "needs_attention" with how many wait, never plain success; a run that left nothing (0, or
// no count) is a success.
TEST_F(TasksTest, ARunThatLeftSomethingForAPersonIsNoPlainSuccess) {
  executor_->run = [](std::string_view key) {
    return key == "provision" ? Json{{"processed", true}, {"awaiting_person", 2}} : Json{{"awaiting_person", 0}};
  };
  Reply r = Run("provision");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["accepted"], true);
  EXPECT_EQ(r.data()["status"], "needs_attention");
  EXPECT_EQ(r.data()["run"]["status"], "needs_attention");
  // `rfind(text, 0) == 0` means "starts with": the count and its wording are pinned, whatever
  // follows is free to change.
  EXPECT_EQ(r.data()["run"]["error_message"].get<std::string>().rfind("2 项待人工处理", 0), 0u)
      << r.data()["run"]["error_message"];
  EXPECT_EQ(Count("status = 'needs_attention'"), 1);
  EXPECT_EQ(Count("status = 'failed'"), 0);

  r = Run("upstream_actions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["status"], "success");
  EXPECT_TRUE(r.data()["run"]["error_message"].is_null());
}

TEST_F(TasksTest, RefusedRunsWriteNothing) {
  // The fifth field turns manual runs off. The key is known, so it must be refused for that reason
  // and not as an unknown task.
  executor_->defs.push_back({"auto_only", "自动", "资源", "", false, ""});
  struct Case {
    std::string key;
    int status;
    std::string detail;
  };
  // The first key differs from a real one in letter case alone, so key matching has to stay
  // case-sensitive.
  for (const Case& c : std::vector<Case>{{"Cloud_Node_Health", 400, "unknown task"},
                                         {"no_such_task", 400, "unknown task"},
                                         {"auto_only", 400, "task does not support manual execution"}}) {
    Reply r = Run(c.key);
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(r.detail(), c.detail) << c.key;
  }
  // Refusal comes before both the executor call and the insert of a log row.
  EXPECT_TRUE(executor_->calls.empty());
  EXPECT_EQ(Count(), 0);
}

TEST_F(TasksTest, WithoutExecutorTheDefaultsAreListedAndRunsAre503) {
  Mount(NewService(db::Handle(pool()), {}, logger_));
  Reply list = Do("GET", "/api/v1/admin/tasks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().size(), 12u);
  EXPECT_EQ(list.data()[0]["key"], "provision");

  Reply r = Run("provision");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "task executor is not configured");
  // An unknown key is reported as such even with no executor, so the key is checked before the
  // executor is.
  EXPECT_EQ(Run("nope").detail(), "unknown task");
  EXPECT_EQ(Count(), 0);
}

TEST_F(TasksTest, WithoutDatabaseEveryRouteIs503) {
  // The executor is present here, so the 503 can come from the empty database handle alone; the
  // detail text tells it apart from the missing-executor 503.
  Mount(NewService(db::Handle(), {}, logger_).WithTaskExecutor(executor_));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/admin/tasks"},
           {"GET", "/api/v1/admin/tasks/runs"},
           {"POST", "/api/v1/admin/tasks/provision/run"}}) {
    Reply r = Do(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.detail(), "数据库未启用") << path;
  }
}

TEST_F(TasksTest, OnlyAdministratorsReachTheRoutes) {
  EXPECT_EQ(Do("GET", "/api/v1/admin/tasks", nullptr, "user").status, 403);
  EXPECT_EQ(Run("provision", "user").status, 403);
  EXPECT_EQ(Run("provision", "super_admin").status, 200);
  // Three requests were sent but one call was recorded: the refused "user" run never reached the
  // executor.
  EXPECT_EQ(executor_->calls.size(), 1u);
}

TEST_F(TasksTest, SecondRunOfAKeyIsSkippedWhileTheFirstHoldsTheLock) {
  std::promise<void> started, finish;
  std::shared_future<void> finishSignal = finish.get_future().share();
  // Signals from inside the task body, when the first run already has the lock and its row, then
  // blocks until the test lets go. `started` can be set once only; a second entry would throw
  // instead of passing unnoticed.
  executor_->run = [&](std::string_view) {
    started.set_value();
    finishSignal.wait();
    return Json{{"done", 1}};
  };
  auto first = std::async(std::launch::async, [&] { return Run("provision"); });
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

  Reply second = Run("provision");
  EXPECT_EQ(second.status, 200);
  // Compares the whole object, so a skipped reply may not gain a `run` or `summary` field.
  EXPECT_EQ(second.data(), (Json{{"accepted", false},
                                 {"status", "skipped"},
                                 {"reason", "task is already running"},
                                 {"task_key", "provision"}}));
  EXPECT_FALSE(LockFree("provision"));
  EXPECT_EQ(Count(), 1);
  // Read while the body is still blocked: the "running" row must be visible to other connections
  // before the task ends.
  EXPECT_EQ(Count("status = 'running'"), 1);

  // Must come before `first.get()`, which would otherwise wait on a body that is itself waiting
  // for this signal.
  finish.set_value();
  Reply done = first.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.data()["accepted"], true);
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(LockFree("provision"));
}

// Each way a task body can throw must leave a finished "failed" row and a free lock, while the
// HTTP answer depends on what was thrown.
TEST_F(TasksTest, FailedRunsAreFinalisedAndAnsweredThroughTheAdminMapping) {
  // 3,999 ASCII bytes then a two-byte character across the 4,000-byte limit.
  const std::string longText = std::string(3999, 'x') + "é tail";
  struct Case {
    std::string name;
    std::function<Json(std::string_view)> run;
    int status;
    std::string detail;
    std::string errorMessage;
    Json summary;
  };
  // In the first case the order of trimming and cutting shows. Trimmed first, the text is 3,999
  // x's and then "é" on bytes 4,000 and 4,001, so the whole character is dropped and 3,999 bytes
  // stay. Cut first, the three leading blanks would use up room and only 3,997 x's would remain.
  // The runtime_error case keeps the bare text in the row, while the reply adds the "task
  // settlement failed: " prefix. A `nullptr` summary means the stored text parses as JSON null.
  const std::vector<Case> cases = {
      {"partial summary kept, error trimmed and cut",
       [&](std::string_view) -> Json { throw TaskRunError("  \n" + longText + "  ", Json{{"settlements", 1}, {"orders", 2}}); },
       500, "服务异常，请稍后重试", std::string(3999, 'x'), Json{{"orders", 2}, {"settlements", 1}}},
      {"HTTPError cause answered as itself",
       [](std::string_view) -> Json { throw HTTPError(503, "数据库未启用"); }, 503, "数据库未启用", "数据库未启用",
       nullptr},
      {"upstream failure 502 with the wrapped text",
       [](std::string_view) -> Json { throw std::runtime_error("dial tcp 10.0.0.1:80: refused"); }, 502,
       "task settlement failed: dial tcp 10.0.0.1:80: refused", "dial tcp 10.0.0.1:80: refused", nullptr},
      {"fault of another type", [](std::string_view) -> Json { throw 42; }, 500, "服务异常，请稍后重试",
       "task handler panic: int", nullptr},
      {"thrown text", [](std::string_view) -> Json { throw std::string("nil map write"); }, 500,
       "服务异常，请稍后重试", "task handler panic: nil map write", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query below has no WHERE clause, so the row of the previous case has to go first.
    pool().Exec("DELETE FROM task_run_logs");
    executor_->run = c.run;
    Reply r = Run("settlement");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);

    auto row = pool().QueryRow("SELECT * FROM task_run_logs");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::string>("status"), "failed");
    EXPECT_EQ(row->Get<std::string>("error_message"), c.errorMessage);
    EXPECT_EQ(Json::parse(row->Get<std::string>("summary")), c.summary);
    EXPECT_TRUE(row->GetOpt<db::Time>("finished_at"));
    EXPECT_TRUE(LockFree("settlement"));
  }
  // After all the failures the same key must still be able to run, here with an empty summary.
  executor_->run = [](std::string_view) { return Json::object(); };
  EXPECT_EQ(Run("settlement").status, 200);
}

// Calls the run function directly because it accepts a clock. The first reading is t0 and later
// ones are t0 - 5 s, so a plain subtraction would give -5000 ms; the stored duration must stop at
// 0. No operator is passed, which must show as null and not as 0.
TEST_F(TasksTest, ClockSteppingBackGivesZeroDuration) {
  const db::Time t0 = db::Now();
  int calls = 0;
  Json reply = runRegisteredTask(*service_, "provision", "manual", std::nullopt, [&] {
    return calls++ == 0 ? t0 : t0 - 5s;
  });
  EXPECT_EQ(reply["run"]["duration_ms"], 0);
  EXPECT_TRUE(reply["run"]["operator_id"].is_null());
}

// Rows get ids 1 to 5 in this order. "provision" must show row 3 as its latest and still count the
// two older failures; "settlement" must show row 5 and count none, so failures are kept apart by
// key.
TEST_F(TasksTest, TaskListShowsLatestRunRunningAndFailedCounts) {
  Seed("provision", "failed");
  Seed("provision", "failed");
  Seed("provision", "success");
  Seed("settlement", "success");
  Seed("settlement", "running");

  Reply r = Do("GET", "/api/v1/admin/tasks");
  ASSERT_EQ(r.status, 200);
  const Json& items = r.data();
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0]["key"], "provision");
  EXPECT_EQ(items[0]["name"], "开通队列");
  EXPECT_EQ(items[0]["group"], "资源");
  EXPECT_EQ(items[0]["manual_enabled"], true);
  EXPECT_EQ(items[0]["interval_label"], "按系统设置");
  EXPECT_EQ(items[0]["latest_run"]["id"], 3);
  EXPECT_EQ(items[0]["running"], false);
  EXPECT_EQ(items[0]["failed_runs"], 2);

  EXPECT_EQ(items[1]["key"], "settlement");
  EXPECT_EQ(items[1]["latest_run"]["id"], 5);
  EXPECT_EQ(items[1]["running"], true);
  EXPECT_EQ(items[1]["failed_runs"], 0);

  // A task with no rows at all still appears in the list, with null, false and 0.
  EXPECT_TRUE(items[2]["latest_run"].is_null());
  EXPECT_EQ(items[2]["running"], false);
  EXPECT_EQ(items[2]["failed_runs"], 0);
}

TEST_F(TasksTest, RunListFiltersAndPages) {
  Seed("provision", "failed", "manual", "upstream timeout");   // 1
  Seed("provision", "failed", "schedule", "upstream timeout"); // 2
  Seed("provision", "success");                                // 3
  Seed("settlement", "failed", "manual", "boom", "代理结算释放");  // 4
  Seed("timeout_sweep", "success");                            // 5

  // Returns the ids in reply order, so the comparisons below check newest-first sorting as well as
  // filtering.
  auto ids = [&](const std::string& query) {
    Reply r = Do("GET", "/api/v1/admin/tasks/runs" + query);
    EXPECT_EQ(r.status, 200) << query;
    std::vector<std::int64_t> out;
    for (const auto& item : r.data()["items"]) out.push_back(item["id"].get<std::int64_t>());
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids(""), (V{5, 4, 3, 2, 1}));
  EXPECT_EQ(ids("?status=failed"), (V{4, 2, 1}));
  // Filters combine with AND, and the key is trimmed: rows 1 to 3 are "provision", and of these
  // row 2 was started by "schedule".
  EXPECT_EQ(ids("?task_key=%20provision%20&trigger_type=manual"), (V{3, 1}));
  EXPECT_EQ(ids("?search=timeout"), (V{5, 2, 1}));                       // key or error message
  EXPECT_EQ(ids("?search=timeout&status=failed&trigger_type=schedule"), (V{2}));
  EXPECT_EQ(ids("?keyword=%E7%BB%93%E7%AE%97"), (V{4}));  // task name "代理结算释放"
  // With both parameters given, `search` wins. "boom" matches row 4; using `keyword` instead would
  // give 5, 2, 1, and requiring both would give nothing.
  EXPECT_EQ(ids("?search=boom&keyword=timeout"), (V{4}));

  // Skipping one of 5, 4, 3, 2, 1 and taking two gives rows 4 and 3. `total` stays 5 because it
  // counts the matches before paging.
  Reply page = Do("GET", "/api/v1/admin/tasks/runs?limit=2&offset=1");
  EXPECT_EQ(page.data()["total"], 5);
  EXPECT_EQ(page.data()["limit"], 2);
  EXPECT_EQ(page.data()["offset"], 1);
  EXPECT_EQ(page.data()["items"].size(), 2u);
  EXPECT_EQ(page.data()["items"][0]["id"], 4);
}


TEST_F(TasksTest, RunningRowsOfDeadRunsAreClosedOnlyUnderTheLock) {
  // A run that died (process killed) left its row "running"; another key's row is not ours to close.
  pool().Exec(
      "INSERT INTO task_run_logs (task_key, task_name, trigger_type, status, started_at) "
      "VALUES ('provision', '开通队列', 'manual', 'running', NOW(3) - INTERVAL 90 SECOND)");
  Seed("settlement", "running");

  // While another session holds the key's lock the row may belong to a live run: left alone.
  db::Conn holder = pool().Acquire();
  const std::string lockName = std::string(kNamedLockSQL);
  // Timeout 0 makes GET_LOCK answer at once, with 1 if the lock was obtained.
  ASSERT_EQ(holder.QueryRow("SELECT GET_LOCK(" + lockName + ", 0)", {taskLockName("provision")})->Get<std::int64_t>(0),
            1);
  EXPECT_EQ(Run("provision").data()["status"], "skipped");
  EXPECT_EQ(Count("id = 1 AND status = 'running' AND finished_at IS NULL"), 1);
  holder.QueryRow("SELECT RELEASE_LOCK(" + lockName + ")", {taskLockName("provision")});

  // This run gets the lock, which proves no live run of the key exists, so it may close the old
  // row before finishing its own.
  Reply r = Run("provision");
  ASSERT_EQ(r.status, 200) << r.body;
  auto dead = pool().QueryRow("SELECT status, error_message, finished_at IS NOT NULL, duration_ms FROM task_run_logs WHERE id = 1");
  EXPECT_EQ(dead->Get<std::string>(0), "failed");
  EXPECT_EQ(dead->Get<std::string>(1), "abandoned: the run ended before its log was finalised");
  EXPECT_EQ(dead->Get<std::int64_t>(2), 1);
  // The row began 90 s ago, so about 90,000 ms is expected; the bound leaves one second of slack.
  EXPECT_GE(dead->Get<std::int64_t>(3), 89000);
  EXPECT_EQ(r.data()["run"]["status"], "success");
  EXPECT_EQ(Count("task_key = 'settlement' AND status = 'running'"), 1);

  Reply list = Do("GET", "/api/v1/admin/tasks");
  EXPECT_EQ(list.data()[0]["running"], false);
  // The closed row now counts as a failed run, and the task no longer shows as running.
  EXPECT_EQ(list.data()[0]["failed_runs"], 1);
}

TEST_F(TasksTest, SixteenRunsOverTwoProcessesRunTheTaskOnce) {
  // Two services on pools of their own stand for two server processes sharing the database.
  db::Pool otherPool = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts());
  auto otherExecutor = std::make_shared<FakeExecutor>();
  const Service other = NewService(db::Handle(otherPool), {}, logger_).WithTaskExecutor(otherExecutor);

  std::atomic<int> skipped{0};
  // The winner holds its reply until every other claimant has been turned away (or 30 s passed).
  auto holdUntilOthersSkipped = [&](std::string_view) {
    for (int i = 0; i < 3000 && skipped.load() < 15; ++i) std::this_thread::sleep_for(10ms);
    return Json{{"done", 1}};
  };
  executor_->run = holdUntilOthersSkipped;
  otherExecutor->run = holdUntilOthersSkipped;

  // Sized up front so that each thread writes to its own slot and needs no mutex.
  std::vector<Json> replies(16);
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    // Even numbers use the first service and odd ones the second, eight claimants each, so the
    // lock has to hold across pools as well as within one.
    const Service& s = i % 2 == 0 ? *service_ : other;
    replies[static_cast<std::size_t>(i)] = runRegisteredTask(s, "zjmf_stock_sync", "manual", 1);
    if (replies[static_cast<std::size_t>(i)]["status"] == "skipped") ++skipped;
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [](const Json& r) { return r["accepted"] == true; }), 1);
  EXPECT_EQ(skipped.load(), 15);
  for (const Json& r : replies) {
    if (r["accepted"] == false) {
      EXPECT_EQ(r, (Json{{"accepted", false}, {"status", "skipped"}, {"reason", "task is already running"},
                         {"task_key", "zjmf_stock_sync"}}));
    }
  }
  // Either service may win, so only the sum of both call lists is fixed.
  EXPECT_EQ(executor_->calls.size() + otherExecutor->calls.size(), 1u);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Count("status = 'success'"), 1);
  EXPECT_TRUE(LockFree("zjmf_stock_sync"));
  otherPool.Close();
}

TEST_F(TasksTest, MovedFromLockReleasesNothing) {
  // An optional, so that the new owner outlives the inner block and can later be destroyed at a
  // chosen moment.
  std::optional<TaskExecutionLock> holder;
  {
    TaskExecutionLock first = acquireTaskExecutionLock(service_->db, "provision");
    ASSERT_TRUE(first.held());
    holder.emplace(std::move(first));
    EXPECT_FALSE(first.held());
    // `first` ends here: only the new owner may release the lock.
  }
  EXPECT_TRUE(holder->held());
  // `first` has been destroyed by now; a release from its destructor would show up here as a free
  // lock.
  EXPECT_FALSE(LockFree("provision"));

  TaskExecutionLock assigned;
  assigned = std::move(*holder);
  // Destroys the moved-from holder, checking move assignment the way the block above checked move
  // construction.
  holder.reset();
  EXPECT_FALSE(LockFree("provision"));
  assigned.Release();
  EXPECT_TRUE(LockFree("provision"));
}

// GET_LOCK names are server-wide; a lock is taken within its connection's database, so another
// database on the same server (another shop, another test program) holds the same name at once.
TEST_F(TasksTest, ALockNameIsHeldWithinItsDatabaseOnly) {
  db::DSNParts elsewhere = testsupport::TestDatabase::Get().dsn_parts();
  // A database present on every MySQL server, so a second one is at hand without creating any.
  elsewhere.database = "information_schema";
  db::Pool otherPool = db::Pool::Open(elsewhere);
  const std::string name = "vexa:instance:1";

  TaskExecutionLock ours = acquireNamedLock(service_->db, name);
  ASSERT_TRUE(ours.held());
  // MySQL grants a name again to the session that already holds it, so a refusal here also shows
  // that the second attempt ran on a connection of its own.
  EXPECT_FALSE(acquireNamedLock(service_->db, name).held());
  TaskExecutionLock theirs = acquireNamedLock(db::Handle(otherPool), name);
  EXPECT_TRUE(theirs.held());
  // Released before its pool is closed, since the lock lives on one of that pool's connections.
  theirs.Release();
  otherPool.Close();
}

}  // namespace
}  // namespace orv::commerce::testing
