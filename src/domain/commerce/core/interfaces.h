#pragma once
// Interfaces that the commerce code declares and other packages implement: the task executor of
// the jobs package and the administrator impersonation of the identity service.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::commerce {

// One named background task. Rows come from the task executor.
struct TaskDefinition {
  std::string Key;
  std::string Name;
  std::string Group;
  std::string Description;
  bool ManualEnabled = false;
  std::string IntervalLabel;  // display text only; nothing schedules by it
};

// A task that fails after part of its work throws this to keep its partial summary in the run log,
// nesting the cause: catch (...) { std::throw_with_nested(TaskRunError(text, summary)); }
class TaskRunError : public std::runtime_error {
 public:
  TaskRunError(const std::string& message, nlohmann::ordered_json summary)
      : std::runtime_error(message), Summary(std::move(summary)) {}
  nlohmann::ordered_json Summary;
};

class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual std::vector<TaskDefinition> Definitions() const = 0;
  // Runs the task once and returns its summary object; failures are thrown.
  virtual nlohmann::ordered_json Execute(std::string_view taskKey) = 0;
};

class AdminImpersonator {
 public:
  virtual ~AdminImpersonator() = default;
  // The impersonation reply object; refusals are thrown (HTTPError-like errors of the implementer).
  virtual nlohmann::ordered_json ImpersonateUser(std::int64_t operatorID, std::int64_t userID,
                                                 const std::string& reason, const std::string& ipAddress,
                                                 const std::string& userAgent) = 0;
};

}  // namespace orv::commerce
