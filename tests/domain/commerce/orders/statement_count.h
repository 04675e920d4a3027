#pragma once
// How many statements an operation sends: it runs on a pool of its own that logs every statement
// as "slow" (threshold 0), and the log lines are counted.
//
//   std::size_t n = statementsOf([&](const Service& c) { ListServiceOrders(c, user); });

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "domain/commerce/core/service.h"
#include "support/db_fixture.h"

namespace orv::commerce::testing {

inline std::size_t statementsOf(const std::function<void(const Service&)>& fn) {
  std::stringstream out;
  db::PoolOptions opts;
  opts.slow_threshold = std::chrono::milliseconds(0);
  db::Pool counted = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), opts,
                                    std::make_shared<log::Logger>(out, log::Level::Debug));
  fn(NewService(counted, redis::Client(), nullptr));
  counted.Close();
  const std::string text = out.str();
  std::size_t n = 0;
  for (auto p = text.find("slow sql"); p != std::string::npos; p = text.find("slow sql", p + 1)) ++n;
  return n;
}

}  // namespace orv::commerce::testing
