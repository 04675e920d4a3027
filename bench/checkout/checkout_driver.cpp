// Posts POST /api/v1/orders/checkout once for every buyer of the seeded run, each with its own
// cart line and a bearer token minted with the server's secret, over N keep-alive connections
// (one per thread). Prints one line of counts and rates:
//   sent=<n> ok=<200s> s402=<n> s409=<n> s5xx=<n> other=<n> seconds=<all> sold_out_seconds=<t> checkouts_per_s=<ok/t>
// where t is the time from the start to the last successful checkout.
//   bench_checkout_driver <base url> <jwt secret> <pairs file: "user_id line_id" per line> [connections=64]

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_maker.h"

namespace {

struct Pair {
  long long user = 0;
  long long line = 0;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <base url> <jwt secret> <pairs file> [connections]\n", argv[0]);
    return 2;
  }
  const std::string url = std::string(argv[1]) + "/api/v1/orders/checkout";
  const orv::auth::TokenMaker tokens = orv::auth::NewTokenMaker(argv[2], 120, 7);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 64;
  std::vector<Pair> pairs;
  std::ifstream in(argv[3]);
  for (Pair p; in >> p.user >> p.line;) pairs.push_back(p);
  // Tokens are minted before the clock starts: signing is not part of a checkout.
  std::vector<std::string> auth(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auth[i] = "Authorization: Bearer " + tokens.Create(std::to_string(pairs[i].user), "user", "access").Token;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<std::size_t> next{0};
  std::atomic<long> ok{0}, s402{0}, s409{0}, s5xx{0}, other{0};
  std::atomic<long long> lastOkMicros{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
      for (std::size_t i; (i = next++) < pairs.size();) {
        const std::string body = "{\"cart_item_ids\":[" + std::to_string(pairs[i].line) + "]}";
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, auth[i].c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        long status = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        if (status == 200) {
          ++ok;
          const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start).count();
          for (long long seen = lastOkMicros.load(); us > seen && !lastOkMicros.compare_exchange_weak(seen, us);) {
          }
        } else if (status == 402) {
          ++s402;
        } else if (status == 409) {
          ++s409;
        } else if (status >= 500 || status == 0) {
          ++s5xx;
        } else {
          ++other;
        }
      }
      curl_easy_cleanup(c);
    });
  }
  for (auto& t : threads) t.join();
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double soldOut = static_cast<double>(lastOkMicros.load()) / 1e6;
  std::printf("sent=%zu ok=%ld s402=%ld s409=%ld s5xx=%ld other=%ld seconds=%.3f sold_out_seconds=%.3f "
              "checkouts_per_s=%.1f\n",
              pairs.size(), ok.load(), s402.load(), s409.load(), s5xx.load(), other.load(), all, soldOut,
              soldOut > 0 ? static_cast<double>(ok.load()) / soldOut : 0.0);
  curl_global_cleanup();
  return 0;
}
