#pragma once
// Which Redis error replies at connect time no restart mends.

#include <string_view>

namespace orv::bootstrap {

// True for a password Redis refuses or lacks (NOAUTH, WRONGPASS, an ERR about AUTH or the
// password) and a database it will not select (an ERR about the DB index or SELECT). Every other
// reply, ERR included ("ERR max number of clients reached"), LOADING and BUSY, may pass with time.
bool redisReplyRefusedForGood(std::string_view reply);

}  // namespace orv::bootstrap
