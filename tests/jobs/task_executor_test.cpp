/*
 * Checks how a task key turns into a run: the executor looks for a database first, then for the
 * key's operation, and gives that operation a service and the current configuration. Results come
 * back as JSON counts, and failures as exceptions that may carry an HTTP status or the counts
 * reached so far. The dispatch tests share one application object with the executor, so a setting
 * changed on it applies to the next run. Register replaces the operation behind a key, which lets
 * a test watch a run or take a task away.
 */
#include "jobs/task_executor.h"

#include "domain/commerce/admin/tasks.h"
#include "domain/commerce/core/errors.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace orv::jobs {
namespace {

using commerce::Json;

// The size, the first key and the last key are fixed here, so adding a task or moving one at
// either end means changing this test too. The set drops duplicates, so equal sizes prove that the
// keys are unique.
TEST(TaskExecutorTest, TableHoldsTwelveManualTasksInOrderWithUniqueKeys) {
  auto defs = commerce::DefaultTaskDefinitions();
  ASSERT_EQ(defs.size(), 12u);
  EXPECT_EQ(defs.front().Key, "provision");
  EXPECT_EQ(defs.back().Key, "cloud_node_health");
  std::set<std::string> keys;
  for (const auto& d : defs) {
    EXPECT_TRUE(d.ManualEnabled) << d.Key;
    EXPECT_FALSE(d.Name.empty()) << d.Key;
    keys.insert(d.Key);
  }
  EXPECT_EQ(keys.size(), defs.size());
  // A copy each time: callers may change what they get.
  defs[0].Key = "changed";
  EXPECT_EQ(commerce::DefaultTaskDefinitions()[0].Key, "provision");
}

TEST(TaskExecutorTest, RefusesWithoutDatabaseBeforeLookingAtTheKey) {
  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  auto app = std::make_shared<bootstrap::App>();  // database switched off
  // Covers both ways to lack a database: no application at all, and an application without one.
  // The key is unknown on purpose. If the key were looked up first, the message would name it
  // instead.
  for (auto executor : {NewTaskExecutor(nullptr, logger, nullptr), NewTaskExecutor(app, logger, nullptr)}) {
    try {
      executor->Execute("no_such_task");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "database is not configured");
    }
  }
}

class TaskDispatchTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    app_ = std::make_shared<bootstrap::App>();
    app_->DB = pool();
    // An unusual number, so that finding it in a run's configuration shows it came from this
    // application object.
    app_->Config.SettlementWorkerBatchSize = 7;
    executor_ = NewTaskExecutor(app_, logger_, nullptr);
  }

  // The text of what Execute throws, and the HTTP status it carries (0: none).
  std::pair<std::string, int> Failure(std::string_view key) {
    // A run that throws nothing gives -1, which differs from both a real status and the 0 of a
    // plain error, so an unexpected success can't match a case.
    try {
      executor_->Execute(key);
    } catch (...) {
      auto http = commerce::FindHTTPError(std::current_exception());
      return {commerce::ErrorText(std::current_exception()), http ? http->Status : 0};
    }
    return {"", -1};
  }

  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<bootstrap::App> app_;
  std::shared_ptr<TaskExecutor> executor_;
};

// The run's service has no executor, so an operation can't start further tasks through it.
TEST_F(TaskDispatchTest, EachRunGetsAServiceOfItsOwnWithoutAnExecutor) {
  bool seen = false;
  executor_->Register("settlement", [&](const TaskRun& run) {
    EXPECT_TRUE(run.service.db);
    EXPECT_EQ(run.service.taskExecutor, nullptr);
    EXPECT_EQ(run.config.SettlementWorkerBatchSize, 7);
    // The run's database is the application's.
    EXPECT_EQ(run.service.db.QueryRow("SELECT DATABASE()")->Get<std::string>(0),
              testsupport::TestDatabase::Get().name());
    seen = true;
    return Json{{"orders", 0}, {"settlements", 0}};
  });
  EXPECT_EQ(executor_->Execute("settlement"), (Json{{"orders", 0}, {"settlements", 0}}));
  // The counts are all zero, which an idle run could also report; the flag proves that the
  // registered function was the one called.
  EXPECT_TRUE(seen);
}

TEST_F(TaskDispatchTest, MissingOperationsAndUnknownKeysFailDistinctly) {
  // A null operation keeps the key known but leaves nothing to run. That gives a 501, while an
  // unknown key gives a plain error without a status.
  executor_->Register("provision", nullptr);  // a listed task whose area this build lacks
  struct Case {
    std::string key;
    std::string text;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"provision", "task is not available in this build", 501},
           {"no_such_task", "unknown task: no_such_task", 0},
           {"verification_material_cleanup", "identity service is not configured", 0},
       }) {
    EXPECT_EQ(Failure(c.key), std::make_pair(c.text, c.status)) << c.key;
  }
}

TEST_F(TaskDispatchTest, UpstreamActionRunsUseTheBatchSizeAndKeepNoSummaryWhenARefreshFails) {
  for (int i = 0; i < 3; ++i) {
    pool().Exec("INSERT INTO upstream_action_logs (action_type, status, order_refund_id) VALUES ('reboot', 'submitted', 5)");
  }
  // Three rows wait and the batch size is 2, so one run checks two and leaves the third. The value
  // is set after the executor was built and still counts, because the configuration is read at the
  // run.
  app_->Config.UpstreamActionWorkerBatchSize = 2;
  EXPECT_EQ(executor_->Execute("upstream_actions"),
            (Json{{"checked", 2},
                  {"success", 0},
                  {"failed", 0},
                  {"running", 0},
                  {"no_task", 2},
                  {"errored", 0},
                  {"awaiting_person", 0}}));

  // Moving the table away makes the refresh fail inside the run. It is moved back afterwards
  // because the test needs the schema whole again.
  pool().Exec("RENAME TABLE order_refunds TO order_refunds_away");
  try {
    executor_->Execute("upstream_actions");
    ADD_FAILURE() << "no error";
  } catch (const commerce::TaskRunError& e) {
    // The summary is an empty object here, not a set of zero counts as in the lifecycle test
    // below.
    EXPECT_EQ(e.Summary, Json::object());
  }
  pool().Exec("RENAME TABLE order_refunds_away TO order_refunds");
}

// A failed lifecycle run still reports its full set of counts. They are zero here because the
// table is gone before any instance could be handled.
TEST_F(TaskDispatchTest, InstanceLifecycleReportsItsCountsAndKeepsThemOnFailure) {
  const Json zeros{{"auto_renewed", 0}, {"auto_renew_failed", 0}, {"reminded", 0},
                   {"suspended", 0},    {"deleted", 0},           {"failed", 0},
                   {"upstream_pending", 0}, {"awaiting_person", 0}};
  EXPECT_EQ(executor_->Execute("instance_lifecycle"), zeros);
  pool().Exec("RENAME TABLE `instances` TO `instances_away`");
  try {
    executor_->Execute("instance_lifecycle");
    ADD_FAILURE() << "no error";
  } catch (const commerce::TaskRunError& e) {
    EXPECT_EQ(e.Summary, zeros);
  }
  pool().Exec("RENAME TABLE `instances_away` TO `instances`");
}

// Runs the task through the layer that logs runs, which needs a service with an executor attached.
// The error must reach the caller with its status intact and also leave a row, so a failed start
// stays visible in the history.
TEST_F(TaskDispatchTest, ARunOfATaskMissingFromTheBuildLeavesAFailedRow) {
  executor_->Register("provision", nullptr);
  const commerce::Service s = commerce::NewService(db::Handle(pool()), {}, logger_).WithTaskExecutor(executor_);
  try {
    commerce::runRegisteredTask(s, "provision", "manual", 1);
    ADD_FAILURE() << "no error";
  } catch (...) {
    auto http = commerce::FindHTTPError(std::current_exception());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->Status, 501);
    EXPECT_EQ(http->Error(), "task is not available in this build");
  }
  // The query has no filter, so it relies on this run being the only one logged.
  auto row = pool().QueryRow("SELECT status, error_message FROM task_run_logs");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0), "failed");
  EXPECT_EQ(row->Get<std::string>(1), "task is not available in this build");
}

}  // namespace
}  // namespace orv::jobs
