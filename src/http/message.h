#pragma once
// Request and response records that handlers see. Kept free of Beast so that every package can
// include them cheaply; the server converts to and from Beast messages.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // First value of the field, or empty when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Each field once, its name in canonical form ("content-type" -> "Content-Type"), with its first
// value: how a plugin that judges a call-back is shown the caller's headers.
std::map<std::string, std::string> CanonicalHeaderMap(const Headers& headers);

// Values attached to one request by middlewares, keyed by type. A package keeps its key type
// private, so no other code can set or replace its value.
class Context {
 public:
  template <class T>
  void Set(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* Get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct Request;
struct Response;
using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

struct Request {
  std::string method;
  std::string target;     // request target as received
  std::string path;       // decoded URL path
  std::string raw_path;   // URL path as received (percent-encoded)
  std::string raw_query;  // text after '?', without it
  Headers headers;
  std::string body;
  // Set instead of `body` when the route asked for a file-backed body: a temporary file (0600)
  // holding the whole body, removed by the server once the reply is written.
  std::string body_file;
  std::string remote_addr;  // "ip:port" of the peer, or the real client address (middleware)
  Context ctx;

  // Routing state: the part of raw_path the current tree matches, and the parameters so far.
  std::string route_path;
  std::map<std::string, std::string, std::less<>> path_params;
  const Handler* fallback_not_found = nullptr;  // the enclosing tree's not-found reply

  // Decoded path parameter; empty when absent.
  std::string PathParam(std::string_view name) const;
  // First value of a query key (decoded, untrimmed); empty when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> QueryFind(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  // The client address without the port.
  std::string RemoteIP() const;

 private:
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_cache_;
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const;
};

// A reply body read from an open file while the reply is written, so that a file is never held in
// memory whole: `length` bytes from `offset`. Owns the descriptor and closes it. A descriptor of -1
// makes a body of that length with no bytes to read, for a HEAD reply.
class FileBody {
 public:
  FileBody(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

  // Up to `size` bytes at `at` (counted from `offset`) into `out`; returns how many, 0 at the end
  // of the slice. Throws std::system_error when the read fails or the file ends early.
  size_t ReadAt(uint64_t at, char* out, size_t size) const;

 private:
  int fd_;
  uint64_t offset_, length_;
};

// Hands a connection over to a handler (WebSocket upgrade): the server calls it with the
// request once the handler returns, instead of writing `Response`.
struct ConnectionTakeover;
using TakeoverFn = std::function<void(ConnectionTakeover&)>;

struct Response {
  int status = 0;  // 0 until written; sent as 200
  Headers headers;
  std::string body;
  // When set, the reply's body is this file slice instead of `body`; the server streams it.
  std::shared_ptr<const FileBody> file;
  TakeoverFn takeover;

  bool Written() const { return status != 0; }
  void WriteHeader(int code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view data) {
    if (status == 0) status = 200;
    body.append(data);
  }
};

// The reply's body as text: `body`, or the whole file slice read (in-process callers and tests).
std::string BodyText(const Response& res);

// Fills path, raw_path and raw_query from `target` (origin form); false when it is malformed.
bool ParseTarget(Request& req);
// A request as the server would hand it to the router (tests and internal dispatch).
Request NewRequest(std::string method, std::string target, std::string body = {});

// Standard reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

}  // namespace orv::http
