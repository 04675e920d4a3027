#pragma once
// How many statements an operation sends, and which: it runs on a pool of its own that logs every
// statement as "slow" (threshold 0), and the log lines are counted.
//
//   std::size_t n = statementsOf([&](const Service& c) { ListServiceOrders(c, user); });

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "domain/commerce/core/service.h"
#include "support/db_fixture.h"

namespace orv::commerce::testing {

// The log line of each statement the operation sent, in order (each holds the statement's text).
inline std::vector<std::string> statementLog(const std::function<void(const Service&)>& fn) {
  std::stringstream out;
  db::PoolOptions opts;
  opts.slow_threshold = std::chrono::milliseconds(0);
  db::Pool counted = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), opts,
                                    std::make_shared<log::Logger>(out, log::Level::Debug));
  fn(NewService(counted, redis::Client(), nullptr));
  counted.Close();
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) {
    if (line.find("slow sql") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

inline std::size_t statementsOf(const std::function<void(const Service&)>& fn) { return statementLog(fn).size(); }

}  // namespace orv::commerce::testing
