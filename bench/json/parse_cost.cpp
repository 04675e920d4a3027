// The cost of reading a JSON object body against its member count: the server's parser
// (http::ParseJSON) beside nlohmann's own ordered parser, whose time grows with the square of the
// member count. Members are short ("123":0), as a hostile body would send them.
//
//   bench_json_parse_cost [largest=100000] [own-parser-up-to=40000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/json_body.h"

namespace {

std::string ObjectOf(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

template <class F>
double BestMillis(F&& parse) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    parse();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t ownUpTo = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 40000;
  std::printf("%10s %10s %12s %12s %14s\n", "members", "bytes", "server ms", "ns/byte", "nlohmann ms");
  for (std::size_t n = 1000; n <= largest; n *= 2) {
    const std::string text = ObjectOf(n);
    const double ours = BestMillis([&] {
      auto v = orv::http::ParseJSON(text);
      if (v.size() != n) std::abort();
    });
    std::string own = "-";
    if (n <= ownUpTo) {
      own = std::to_string(BestMillis([&] {
        auto v = nlohmann::ordered_json::parse(text);
        if (v.size() != n) std::abort();
      }));
    }
    std::printf("%10zu %10zu %12.2f %12.2f %14s\n", n, text.size(), ours, ours * 1e6 / static_cast<double>(text.size()),
                own.c_str());
  }
  return 0;
}
