#pragma once
// Redis client over hiredis, and the key builder of the system.
//
//   redis::Client rc = redis::Open({.Addr = "127.0.0.1:6379", .Password = "", .DB = 0});
//   rc.Set(redis::Key("verification_code", "email_login", target), code, std::chrono::minutes(5));
//
// Every argument travels as its own binary-safe bulk string (redisCommandArgv), so keys and values
// may hold any bytes. A Client is a handle: copies share one small pool of connections and may be
// used from any thread.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::redis {

struct Options {
  std::string Addr = "127.0.0.1:6379";  // host:port, IPv6 as [::1]:6379
  std::string Password;
  std::int64_t DB = 0;
  int PoolSize = 16;  // idle connections kept for reuse (more are opened under load)
  std::chrono::milliseconds DialTimeout{5000};
  std::chrono::milliseconds ReadTimeout{3000};  // also bounds writes; 0 = none
};

// A failure talking to Redis: an I/O error, or an error reply of the server (server_reply()).
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, bool server_reply)
      : std::runtime_error(message), server_reply_(server_reply) {}
  bool server_reply() const noexcept { return server_reply_; }

 private:
  bool server_reply_;
};

struct Reply {
  enum class Type { Nil, Status, Integer, String, Array };
  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string str;  // String and Status
  std::vector<Reply> elements;

  bool IsNil() const noexcept { return type == Type::Nil; }
};

namespace detail {
struct ClientState;
}

class Client {
 public:
  Client() = default;  // no client; every use throws
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  // Any command; an error reply throws redis::Error with server_reply() true.
  Reply Command(const std::vector<std::string>& args);
  Reply Command(std::initializer_list<std::string_view> args);
  Reply Command(const std::vector<std::string_view>& args);

  void Ping();
  std::optional<std::string> Get(std::string_view key);
  // ttl 0 keeps the key without expiry.
  void Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // true when the key was set (it did not exist).
  bool SetNX(std::string_view key, std::string_view value, std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  std::int64_t Incr(std::string_view key);
  std::int64_t IncrBy(std::string_view key, std::int64_t by);
  // true when the key exists and got the expiry.
  bool Expire(std::string_view key, std::chrono::milliseconds ttl);
  // Remaining time to live; -1 ms: the key has no expiry; -2 ms: no such key.
  std::chrono::milliseconds TTL(std::string_view key);
  // GETDEL (Redis 6.2+): the value, removed in the same step.
  std::optional<std::string> GetDel(std::string_view key);
  // Every key matching the glob pattern, following the SCAN cursor to the end (no duplicates).
  std::vector<std::string> Scan(std::string_view pattern, std::int64_t count = 100);

  // Number of the given keys that exist / were removed.
  std::int64_t Exists(const std::vector<std::string>& keys);
  std::int64_t Del(const std::vector<std::string>& keys);
  template <class... Keys>
    requires(sizeof...(Keys) > 0 && (std::convertible_to<const Keys&, std::string_view> && ...))
  std::int64_t Exists(const Keys&... keys) {
    return Exists(std::vector<std::string>{std::string(std::string_view(keys))...});
  }
  template <class... Keys>
    requires(sizeof...(Keys) > 0 && (std::convertible_to<const Keys&, std::string_view> && ...))
  std::int64_t Del(const Keys&... keys) {
    return Del(std::vector<std::string>{std::string(std::string_view(keys))...});
  }

  // Closes idle connections; later commands fail.
  void Close();

  // How long a command waits for its reply (Options::ReadTimeout; 0: no limit, or no client).
  std::chrono::milliseconds ReadTimeout() const noexcept;

 private:
  friend Client Open(const Options& options);
  explicit Client(std::shared_ptr<detail::ClientState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ClientState> state_;
};

// Whether `e`, or an error nested in it, says Redis cannot be reached or used now: a connection
// that failed or was lost, a reply that did not come in time (a redis::Error that is no server
// reply), or a server still loading its data, busy with a script, without its master or a
// replica that takes no writes (READONLY: the address still names the old master during a
// failover). Such a failure is answered 503, never 500: nothing is wrong with the request.
bool IsUnreachable(const std::exception& e);
bool IsUnreachable(const std::exception_ptr& e);

// Connects and sends PING; throws redis::Error when that fails (nothing stays open).
Client Open(const Options& options);

// "vexa:" followed by the parts joined with ":" (no parts: "vexa:"; empty parts stay in place).
std::string KeyOf(const std::vector<std::string_view>& parts);

template <class... Parts>
std::string Key(const Parts&... parts) {
  auto text = []<class P>(const P& p) -> std::string {
    if constexpr (std::integral<P> && !std::same_as<P, bool> && !std::same_as<P, char>) {
      return std::to_string(p);
    } else {
      return std::string(std::string_view(p));
    }
  };
  (void)text;
  std::vector<std::string> owned{text(parts)...};
  std::vector<std::string_view> views(owned.begin(), owned.end());
  return KeyOf(views);
}

}  // namespace orv::redis
