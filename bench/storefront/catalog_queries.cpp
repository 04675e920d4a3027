// The rate at which MariaDB answers the statements behind one storefront product page (category
// by slug, group by slug, the group's products, their pricings, the cloud servers they use),
// read into the same records through the same pool, from N threads for D seconds, rotating over
// every group of the catalogue. Prints pages per second.
//   bench_storefront_queries <dsn> [threads=64] [seconds=10]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/handle.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"

namespace {

using namespace orv;

struct Page {
  std::string category;
  std::string group;
};

void LoadPage(const db::Handle& h, const Page& page) {
  auto category = db::FindOne<commerce::ProductCategory>(h, "WHERE `slug` = ? ORDER BY `id`", {page.category});
  if (!category) return;
  auto group = db::FindOne<commerce::ProductGroup>(h, "WHERE `category_id` = ? AND `slug` = ? ORDER BY `id`",
                                                   {category->ID, page.group});
  if (!group) return;
  auto products = db::Find<commerce::Product>(h, "WHERE `group_id` = ? ORDER BY `sort_order` ASC, `id` DESC",
                                              {group->ID});
  if (products.empty()) return;
  db::Find<commerce::ProductPricing>(h,
                                     "WHERE `product_id` IN (SELECT `id` FROM `products` WHERE `group_id` = ?) "
                                     "ORDER BY `product_id` ASC, `sort_order` ASC",
                                     {group->ID});
  std::set<std::int64_t> servers;
  for (const auto& p : products) {
    if (p.Status == "active" && p.CloudServerID) servers.insert(*p.CloudServerID);
  }
  if (servers.empty()) return;
  std::string tail = "WHERE `id` IN (";
  db::Params params;
  for (std::int64_t id : servers) {
    tail += params.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  tail += ")";
  db::Find<commerce::CloudServer>(h, tail, params);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dsn> [threads] [seconds]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  db::PoolOptions opts;
  opts.max_open = threads;
  opts.max_idle = threads;
  db::Handle h = db::Open(argv[1], nullptr, opts);
  std::vector<Page> pages;
  for (const auto& row : h.Query("SELECT c.slug, g.slug FROM product_groups g JOIN product_categories c ON "
                                 "c.id = g.category_id ORDER BY g.id")) {
    pages.push_back({row.Get<std::string>(0), row.Get<std::string>(1)});
  }
  if (pages.empty()) {
    std::fprintf(stderr, "no product groups\n");
    return 1;
  }
  LoadPage(h, pages.front());  // warm up

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      std::uint64_t n = 0;
      std::size_t next = static_cast<std::size_t>(i) % pages.size();
      while (!stop.load(std::memory_order_relaxed)) {
        LoadPage(h, pages[next]);
        next = (next + 1) % pages.size();
        ++n;
      }
      done += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f\n", static_cast<double>(done.load()) / elapsed);
  return 0;
}
