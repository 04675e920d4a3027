/*
 * Registration grows a tree of path segments, and a request walks that tree to one endpoint or
 * mounted handler. Serve enters through Entry, which wraps the middlewares around Dispatch.
 * Dispatch splits the path, lets MatchAt pick a node without regard to the method, then runs the
 * handler or answers 404 or 405. A mounted Router repeats all this on the rest of the path, passed
 * to it through the request's route_path.
 */
#include "http/router.h"

#include <boost/url/decode_view.hpp>
#include <stdexcept>

namespace orv::http {
namespace {

// The returned views point into `path`, so its storage must outlive them. Both "" and "/" give no
// segments, which selects the root node, while "/a/" gives "a" and "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segs;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

std::string Decode(std::string_view raw) {
  try {
    boost::urls::decode_view dv(raw);
    return std::string(dv.begin(), dv.end());
  } catch (const std::exception&) {
    return std::string(raw);  // malformed escapes stay as they came
  }
}

bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

void MethodNotAllowed(Response& res, const std::string& allow) {
  res.headers.Set("Allow", allow);
  res.status = 405;
  res.body.clear();
}

}  // namespace

void Router::Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }

Router::Node* Router::Insert(std::string_view pattern, std::vector<std::string>* names) {
  Node* node = &root_;
  for (std::string_view seg : SplitPath(pattern)) {
    if (IsParam(seg)) {
      // Names go to the endpoint, not the node, so "/a/{x}" and "/a/{y}/b" share one parameter
      // node and each keeps its own naming.
      if (names) names->emplace_back(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  return node;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  std::vector<std::string> names;
  Node* node = Insert(pattern, &names);
  for (auto& ep : node->endpoints) {
    // Since names are not part of the node, GET "/a/{x}" and GET "/a/{y}" collide here too.
    if (ep.method == method) throw std::logic_error("duplicate route " + std::string(method) + " " + std::string(pattern));
  }
  node->endpoints.push_back(Endpoint{std::string(method), std::move(h), std::move(names)});
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> tree) {
  children_.push_back(tree);
  Mount(prefix, Handler([tree](Request& req, Response& res) { tree->Serve(req, res); }));
  // The overload above has already thrown if the prefix was taken, so an existing entry is not
  // overwritten. Insert finds the same node again, and its address is a stable key because nodes
  // are held by unique_ptr.
  mounted_trees_[Insert(prefix, nullptr)] = tree;
}

void Router::Mount(std::string_view prefix, Handler h) {
  Node* node = Insert(prefix, nullptr);
  if (node->mount) throw std::logic_error("duplicate mount " + std::string(prefix));
  node->mount = std::move(h);
}

void Router::NotFound(Handler h) { not_found_ = std::move(h); }

// Depth-first search with backtracking: `i` counts the segments consumed, and on a false return
// `params` is as the caller passed it.
bool Router::MatchAt(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                     std::vector<std::string>& params, Match& out) const {
  if (i == segs.size() && !node->endpoints.empty()) {
    out = Match{node, false, i, params};
    return true;
  }
  if (i < segs.size()) {
    // Decoding comes after splitting, so "a%2Fb" stays one segment with the value "a/b".
    std::string seg = Decode(segs[i]);
    if (auto it = node->statics.find(seg); it != node->statics.end()) {
      if (MatchAt(it->second.get(), segs, i + 1, params, out)) return true;
    }
    if (node->param && !seg.empty()) {
      params.push_back(std::move(seg));
      if (MatchAt(node->param.get(), segs, i + 1, params, out)) return true;
      // Undo the capture, so that a mount tried next, here or higher up, does not inherit a value
      // from the failed branch.
      params.pop_back();
    }
  }
  // Tested only after the deeper branches have failed, which is what lets the longest mounted
  // prefix win.
  if (node->mount) {
    out = Match{node, true, i, params};
    return true;
  }
  return false;
}

void Router::Dispatch(Request& req, Response& res) const {
  std::string_view path = req.route_path.empty() ? std::string_view(req.raw_path) : std::string_view(req.route_path);
  // A trailing slash leaves an empty last segment, which never matches a name or parameter; a
  // mounted tree is handed the rest of the path, so "/mount/" reaches the tree's "/".
  std::vector<std::string_view> segs = SplitPath(path);

  // This tree's own reply comes first, then the one inherited from the parent; the choice is
  // passed on to nested mounts below.
  const Handler* not_found = not_found_ ? &not_found_ : req.fallback_not_found;
  std::vector<std::string> params;
  Match m;
  if (!MatchAt(&root_, segs, 0, params, m)) {
    if (not_found && *not_found) (*not_found)(req, res);
    else res.status = 404;
    return;
  }
  if (m.is_mount) {
    // With a mount at "/api", "/api/v1/users" leaves "/v1/users" and "/api" leaves "/". Segments
    // are joined undecoded, so a mounted tree decodes them just once.
    std::string rest = "/";
    for (size_t i = m.consumed; i < segs.size(); ++i) {
      if (i > m.consumed) rest.push_back('/');
      rest.append(segs[i]);
    }
    // `segs` may view route_path, so this move must come after `rest` is built. The saved values
    // are put back after the call for the middlewares still to finish around this tree.
    std::string saved_path = std::move(req.route_path);
    const Handler* saved_nf = req.fallback_not_found;
    req.route_path = std::move(rest);
    req.fallback_not_found = not_found;
    m.node->mount(req, res);
    req.route_path = std::move(saved_path);
    req.fallback_not_found = saved_nf;
    return;
  }
  for (const Endpoint& ep : m.node->endpoints) {
    if (ep.method != req.method) continue;
    // Values pair with names by position, as both were gathered from left to right along the path.
    for (size_t i = 0; i < ep.param_names.size() && i < m.params.size(); ++i) {
      req.path_params[ep.param_names[i]] = m.params[i];
    }
    ep.handler(req, res);
    return;
  }
  std::string allow;
  for (const Endpoint& ep : m.node->endpoints) {
    if (!allow.empty()) allow.append(", ");
    allow.append(ep.method);
  }
  MethodNotAllowed(res, allow);
}

const Handler& Router::Entry() const {
  // Concurrent first requests build the chain once; a middleware added afterwards has no effect.
  std::call_once(entry_once_, [this] {
    Handler h = [this](Request& req, Response& res) { Dispatch(req, res); };
    // Wrapping backwards puts the first one added outermost: A then B gives A(B(Dispatch)).
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    entry_ = std::move(h);
  });
  return entry_;
}

void Router::Serve(Request& req, Response& res) const { Entry()(req, res); }

void Router::Collect(const Node& node, const std::string& prefix, std::vector<RouteInfo>& out) const {
  for (const Endpoint& ep : node.endpoints) {
    // Parameter segments were walked as "{}"; the endpoint knows their names.
    std::string pattern;
    // Counts the placeholders filled so far: "/u/{}/p/{}" with names id and n becomes
    // "/u/{id}/p/{n}".
    size_t next = 0;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (prefix.compare(i, 2, "{}") == 0) {
        pattern += "{" + (next < ep.param_names.size() ? ep.param_names[next] : std::string("param")) + "}";
        ++next;
        ++i;
      } else {
        pattern.push_back(prefix[i]);
      }
    }
    out.push_back(RouteInfo{ep.method, pattern.empty() ? "/" : pattern});
  }
  for (const auto& [seg, child] : node.statics) Collect(*child, prefix + "/" + seg, out);
  if (node.param) Collect(*node.param, prefix + "/{}", out);
  if (node.mount) {
    auto it = mounted_trees_.find(&node);
    if (it != mounted_trees_.end()) {
      for (RouteInfo r : it->second->Routes()) {
        // Under "/api", a subtree's "/" is listed as "/api" and its "/users" as "/api/users".
        r.pattern = r.pattern == "/" ? (prefix.empty() ? "/" : prefix) : prefix + r.pattern;
        out.push_back(std::move(r));
      }
    }
  }
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  Collect(root_, "", out);
  return out;
}

Handler Router::AsHandler() {
  // The handler shares ownership, so the tree lives as long as the handler does. This needs a
  // Router already held by a shared_ptr, as New provides.
  auto self = shared_from_this();
  return [self](Request& req, Response& res) { self->Serve(req, res); };
}

}  // namespace orv::http
