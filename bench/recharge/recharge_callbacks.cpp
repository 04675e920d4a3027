// Writes one signed gateway call-back form body per line, for the orders numbered
// <prefix><first>..<prefix><last> of <cents> cents each, as the gateway would send them.
//   bench_recharge_callbacks <merchant id> <merchant key> <prefix> <first> <last> <cents>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db/decimal.h"
#include "domain/commerce/wallet/epay_gateway.h"
#include "net/http_client.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s <pid> <key> <prefix> <first> <last> <cents>\n", argv[0]);
    return 2;
  }
  const std::string pid = argv[1], key = argv[2], prefix = argv[3];
  const long long first = std::atoll(argv[4]), last = std::atoll(argv[5]), cents = std::atoll(argv[6]);
  const std::string money = orv::db::Decimal::FromCents(cents).String();
  for (long long n = first; n <= last; ++n) {
    const std::string no = prefix + std::to_string(n);
    orv::commerce::EpayParams p = {{"pid", pid},          {"out_trade_no", no},  {"money", money},
                                   {"type", "alipay"},    {"trade_no", "G" + no}, {"trade_status", "TRADE_SUCCESS"}};
    p["sign"] = orv::commerce::epaySign(p, key);
    p["sign_type"] = "MD5";
    std::printf("%s\n", orv::net::EncodeForm(std::vector<std::pair<std::string, std::string>>(p.begin(), p.end())).c_str());
  }
  return 0;
}
