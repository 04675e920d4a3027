// The rate at which MariaDB answers the statements behind one customer instance list (the user's
// visible instances, their products by id, the products' groups by id), read into the same
// records through the same pool, from N threads for D seconds. Prints lists per second.
//   bench_instance_list_queries <dsn> <user id> [threads=64] [seconds=10]
// With "token" first it prints a customer access token for the user instead:
//   bench_instance_list_queries token <jwt secret> <user id>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_maker.h"
#include "db/db.h"
#include "db/handle.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"

namespace {

using namespace orv;

std::string inList(std::size_t n, db::Params& params, const std::vector<std::int64_t>& ids) {
  std::string out = "WHERE `id` IN (";
  for (std::size_t i = 0; i < n; ++i) {
    out += i == 0 ? "?" : ", ?";
    params.emplace_back(ids[i]);
  }
  return out + ")";
}

void LoadList(const db::Handle& h, std::int64_t userID) {
  auto rows = db::Find<commerce::Instance>(
      h,
      "WHERE user_id = ? AND status NOT IN (?, ?, ?, ?, ?, ?) ORDER BY id DESC",
      {userID, "failed", "provision_failed", "terminated", "deleted", "cancelled", "canceled"});
  std::vector<std::int64_t> productIDs;
  for (const auto& r : rows) {
    bool seen = false;
    for (std::int64_t id : productIDs) seen = seen || id == r.ProductID;
    if (!seen) productIDs.push_back(r.ProductID);
  }
  if (productIDs.empty()) return;
  db::Params pp;
  auto products = db::Find<commerce::Product>(h, inList(productIDs.size(), pp, productIDs), pp);
  std::vector<std::int64_t> groupIDs;
  for (const auto& p : products) {
    bool seen = false;
    for (std::int64_t id : groupIDs) seen = seen || id == p.GroupID;
    if (!seen) groupIDs.push_back(p.GroupID);
  }
  if (groupIDs.empty()) return;
  db::Params gp;
  db::Find<commerce::ProductGroup>(h, inList(groupIDs.size(), gp, groupIDs), gp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "token") {
    const auth::TokenMaker tokens = auth::NewTokenMaker(argv[2], 120, 7);
    std::printf("%s\n", tokens.Create(argv[3], "user", "access").Token.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dsn> <user id> [threads] [seconds]\n       %s token <jwt secret> <user id>\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::int64_t userID = std::atoll(argv[2]);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 64;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;

  db::PoolOptions opts;
  opts.max_open = threads;
  opts.max_idle = threads;
  db::Handle h = db::Open(argv[1], nullptr, opts);

  std::atomic<bool> stop{false};
  std::atomic<long> lists{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        LoadList(h, userID);
        lists.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  std::printf("%.2f\n", static_cast<double>(lists.load()) / seconds);
  return 0;
}
