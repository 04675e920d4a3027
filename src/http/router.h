#pragma once
// Route tree with fixed precedence, whatever the order of registration: a static segment beats a
// `{name}` parameter, both beat a mounted tree, and the mount with the longest prefix wins.
// A tree's middlewares wrap everything it answers, its not-found reply included. A path that has
// routes but none for the method is answered 405 with an `Allow` header and an empty body.

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace orv::http {

class Router : public std::enable_shared_from_this<Router> {
 public:
  static std::shared_ptr<Router> New() { return std::shared_ptr<Router>(new Router()); }

  // Middlewares run outermost first, in the order added.
  void Use(Middleware mw);
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  // Hands every path under `prefix` to `tree`, which sees the rest of the path ("/" at least).
  void Mount(std::string_view prefix, std::shared_ptr<Router> tree);
  // Hands every path under `prefix` to a plain handler (same rest-of-path rule).
  void Mount(std::string_view prefix, Handler h);
  // Reply for paths no route claims; a mounted tree without one uses its parent's.
  void NotFound(Handler h);
  // The tree as a handler: matches `route_path` (or the URL path when it is empty).
  // Registration must be complete before the first request.
  Handler AsHandler();

  // Serves one request against this tree.
  void Serve(Request& req, Response& res) const;

  struct RouteInfo {
    std::string method;
    std::string pattern;  // full path below this tree, parameters as `{name}`
  };
  // Every route this tree and the trees mounted in it answer, in path order. Plain handlers
  // mounted with Mount(prefix, Handler) cannot be looked into and are left out.
  std::vector<RouteInfo> Routes() const;

 private:
  struct Node;
  struct Endpoint {
    std::string method;
    Handler handler;
    std::vector<std::string> param_names;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::vector<Endpoint> endpoints;
    Handler mount;  // catch-all for the rest of the path below this node
  };
  struct Match {
    const Node* node = nullptr;
    bool is_mount = false;
    size_t consumed = 0;               // segments consumed up to the matched node
    std::vector<std::string> params;   // raw values of parameter segments, in order
  };

  Router() = default;
  Node* Insert(std::string_view pattern, std::vector<std::string>* names);
  bool MatchAt(const Node* node, const std::vector<std::string_view>& segs, size_t i,
               std::vector<std::string>& params, Match& out) const;
  void Dispatch(Request& req, Response& res) const;
  const Handler& Entry() const;

  void Collect(const Node& node, const std::string& prefix, std::vector<RouteInfo>& out) const;

  Node root_;
  std::vector<Middleware> middlewares_;
  Handler not_found_;
  std::vector<std::shared_ptr<Router>> children_;
  std::map<const Node*, std::shared_ptr<Router>> mounted_trees_;  // mount node -> tree
  mutable std::once_flag entry_once_;
  mutable Handler entry_;  // middlewares around Dispatch, built on first use
};

}  // namespace orv::http
