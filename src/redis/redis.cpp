#include "redis/redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <mutex>
#include <unordered_set>

namespace orv::redis {

namespace detail {

struct ContextDeleter {
  void operator()(redisContext* c) const noexcept {
    if (c) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const noexcept {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ClientState {
  Options options;
  std::string host;
  int port = 6379;
  std::mutex mu;
  std::vector<ContextPtr> idle;
  bool closed = false;

  ContextPtr Connect() const;
  // An idle connection (reused true) or a new one.
  ContextPtr Acquire(bool& reused);
  void Return(ContextPtr c);
};

}  // namespace detail

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

void SplitAddr(const std::string& addr, std::string& host, int& port) {
  std::string_view a = addr;
  std::string_view port_text;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      throw Error("redis: bad address", false);
    }
    host = std::string(a.substr(1, close - 1));
    port_text = a.substr(close + 2);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) throw Error("redis: address has no port", false);
    host = std::string(a.substr(0, colon));
    port_text = a.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port <= 0 ||
      port > 65535) {
    throw Error("redis: bad port in address", false);
  }
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::Nil;
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      throw Error(std::string(r->str, r->len), true);
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      throw Error("redis: unexpected reply type", false);
  }
  return out;
}

// Runs one command on a context; I/O errors leave the context unusable (caller drops it).
Reply Call(redisContext* c, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  detail::ReplyPtr r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data())));
  if (!r) throw Error(std::string("redis: ") + (c->err ? c->errstr : "no reply"), false);
  return Convert(r.get());
}

// The connection failed because the server closed it (end of stream, reset, broken pipe), as
// opposed to a timeout or a protocol error.
bool ClosedByServer(const redisContext* c) {
  if (c->err == REDIS_ERR_EOF) return true;
  if (c->err != REDIS_ERR_IO) return false;
  const std::string_view text = c->errstr;
  return text.find("reset by peer") != std::string_view::npos || text.find("Broken pipe") != std::string_view::npos;
}

std::string MillisText(std::chrono::milliseconds d) { return std::to_string(d.count()); }

const Reply& Expect(const Reply& r, Reply::Type type, const char* what) {
  if (r.type != type) throw Error(std::string("redis: unexpected reply to ") + what, false);
  return r;
}

std::optional<std::string> StringOrNil(const Reply& r, const char* what) {
  if (r.IsNil()) return std::nullopt;
  return Expect(r, Reply::Type::String, what).str;
}

}  // namespace

namespace detail {

ContextPtr ClientState::Connect() const {
  timeval tv = ToTimeval(options.DialTimeout);
  ContextPtr c(redisConnectWithTimeout(host.c_str(), port, tv));
  if (!c) throw Error("redis: cannot allocate a connection", false);
  if (c->err) throw Error(std::string("redis: connect: ") + c->errstr, false);
  if (options.ReadTimeout.count() > 0 && redisSetTimeout(c.get(), ToTimeval(options.ReadTimeout)) != REDIS_OK) {
    throw Error("redis: cannot set the socket timeout", false);
  }
  if (!options.Password.empty()) Call(c.get(), {"AUTH", options.Password});
  if (options.DB != 0) Call(c.get(), {"SELECT", std::to_string(options.DB)});
  return c;
}

ContextPtr ClientState::Acquire(bool& reused) {
  {
    std::lock_guard lock(mu);
    if (closed) throw Error("redis: client is closed", false);
    if (!idle.empty()) {
      ContextPtr c = std::move(idle.back());
      idle.pop_back();
      reused = true;
      return c;
    }
  }
  reused = false;
  return Connect();
}

void ClientState::Return(ContextPtr c) {
  std::lock_guard lock(mu);
  if (!closed && c->err == 0 && static_cast<int>(idle.size()) < options.PoolSize) idle.push_back(std::move(c));
}

}  // namespace detail

Reply Client::Command(const std::vector<std::string>& args) {
  return Command(std::vector<std::string_view>(args.begin(), args.end()));
}

Reply Client::Command(std::initializer_list<std::string_view> args) {
  return Command(std::vector<std::string_view>(args));
}

Reply Client::Command(const std::vector<std::string_view>& args) {
  if (!state_) throw Error("redis: no client", false);
  if (args.empty()) throw Error("redis: empty command", false);
  bool reused = false;
  detail::ContextPtr c = state_->Acquire(reused);
  try {
    Reply r = Call(c.get(), args);
    state_->Return(std::move(c));
    return r;
  } catch (const Error& e) {
    // An error reply leaves the connection usable; an I/O error does not (dropped here).
    if (e.server_reply()) {
      state_->Return(std::move(c));
      throw;
    }
    // A kept connection that the server closed while it sat idle (a Redis restart): the
    // command runs once more on a new connection. A timeout is not repeated, since the
    // server may have run the command.
    if (!reused || !ClosedByServer(c.get())) throw;
  }
  c.reset();
  detail::ContextPtr fresh = state_->Connect();
  try {
    Reply r = Call(fresh.get(), args);
    state_->Return(std::move(fresh));
    return r;
  } catch (const Error& e) {
    if (e.server_reply()) state_->Return(std::move(fresh));
    throw;
  }
}

void Client::Ping() {
  Reply r = Command({"PING"});
  if (r.type != Reply::Type::Status || r.str != "PONG") throw Error("redis: unexpected reply to PING", false);
}

std::optional<std::string> Client::Get(std::string_view key) { return StringOrNil(Command({"GET", key}), "GET"); }

void Client::Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) {
  if (ttl.count() > 0) {
    std::string px = MillisText(ttl);
    Command({"SET", key, value, "PX", px});
  } else {
    Command({"SET", key, value});
  }
}

bool Client::SetNX(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) {
  Reply r = ttl.count() > 0 ? Command({"SET", key, value, "PX", MillisText(ttl), "NX"}) : Command({"SET", key, value, "NX"});
  return !r.IsNil();
}

std::int64_t Client::Incr(std::string_view key) { return Expect(Command({"INCR", key}), Reply::Type::Integer, "INCR").integer; }

std::int64_t Client::IncrBy(std::string_view key, std::int64_t by) {
  return Expect(Command({"INCRBY", key, std::to_string(by)}), Reply::Type::Integer, "INCRBY").integer;
}

bool Client::Expire(std::string_view key, std::chrono::milliseconds ttl) {
  return Expect(Command({"PEXPIRE", key, MillisText(ttl)}), Reply::Type::Integer, "PEXPIRE").integer == 1;
}

std::chrono::milliseconds Client::TTL(std::string_view key) {
  return std::chrono::milliseconds(Expect(Command({"PTTL", key}), Reply::Type::Integer, "PTTL").integer);
}

std::optional<std::string> Client::GetDel(std::string_view key) {
  return StringOrNil(Command({"GETDEL", key}), "GETDEL");
}

std::vector<std::string> Client::Scan(std::string_view pattern, std::int64_t count) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  const std::string count_text = std::to_string(count > 0 ? count : 100);
  do {
    Reply r = Command({"SCAN", cursor, "MATCH", pattern, "COUNT", count_text});
    if (r.type != Reply::Type::Array || r.elements.size() != 2 || r.elements[0].type != Reply::Type::String ||
        r.elements[1].type != Reply::Type::Array) {
      throw Error("redis: unexpected reply to SCAN", false);
    }
    cursor = r.elements[0].str;
    for (auto& k : r.elements[1].elements) {
      if (seen.insert(k.str).second) keys.push_back(std::move(k.str));
    }
  } while (cursor != "0");
  return keys;
}

std::int64_t Client::Exists(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  std::vector<std::string_view> args{"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  return Expect(Command(args), Reply::Type::Integer, "EXISTS").integer;
}

std::int64_t Client::Del(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  std::vector<std::string_view> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return Expect(Command(args), Reply::Type::Integer, "DEL").integer;
}

void Client::Close() {
  if (!state_) return;
  std::vector<detail::ContextPtr> to_close;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  to_close.swap(state_->idle);
}

std::chrono::milliseconds Client::ReadTimeout() const noexcept {
  return state_ ? state_->options.ReadTimeout : std::chrono::milliseconds(0);
}

bool IsUnreachable(const std::exception& e) {
  if (const auto* r = dynamic_cast<const Error*>(&e)) {
    if (!r->server_reply()) return true;
    const std::string_view reply = r->what();
    for (std::string_view word : {"LOADING", "BUSY", "MASTERDOWN", "READONLY"}) {
      if (reply.starts_with(word) && (reply.size() == word.size() || reply[word.size()] == ' ')) return true;
    }
  }
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return IsUnreachable(inner);
  } catch (...) {
  }
  return false;
}

bool IsUnreachable(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return IsUnreachable(x);
  } catch (...) {
  }
  return false;
}

Client Open(const Options& options) {
  auto state = std::make_shared<detail::ClientState>();
  state->options = options;
  SplitAddr(options.Addr, state->host, state->port);
  detail::ContextPtr c = state->Connect();
  Reply r = Call(c.get(), {"PING"});
  if (r.type != Reply::Type::Status || r.str != "PONG") throw Error("redis: unexpected reply to PING", false);
  state->Return(std::move(c));
  return Client(std::move(state));
}

std::string KeyOf(const std::vector<std::string_view>& parts) {
  std::string key = "vexa:";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key.push_back(':');
    key.append(parts[i]);
  }
  return key;
}

}  // namespace orv::redis
