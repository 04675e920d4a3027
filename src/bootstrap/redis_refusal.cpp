#include "bootstrap/redis_refusal.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orv::bootstrap {

bool redisReplyRefusedForGood(std::string_view reply) {
  const std::string_view word = reply.substr(0, reply.find(' '));
  if (word == "NOAUTH" || word == "WRONGPASS") return true;
  if (word != "ERR") return false;
  std::string text(reply.substr(word.size()));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view about : {"auth", "password", "db index", "select"}) {
    if (text.find(about) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orv::bootstrap
