/*
 * Runs one plugin method by starting the plugin's executable, passing it a JSON-RPC request and
 * turning whatever comes back into a decoded result or a typed Error. Call resolves the entry,
 * encodes the request, claims slots, runs the child and then sorts the outcome, and a failure at
 * one stage ends the call there. Slot counts, live process groups and the stop flag sit in one
 * State behind one mutex, so Stop and concurrent calls see a consistent picture. The scope objects
 * write thread-local variables that Call reads, so they must be alive on the thread that makes the
 * call.
 */
#include "plugins/process_caller.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "plugins/child_process.h"
#include "plugins/internal.h"
#include "plugins/json_read.h"
#include "http/json_body.h"
#include "text/utf8.h"

namespace orv::plugins {
namespace {

using internal::TrimSpace;

std::string NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop keeps
    // filling from where it stopped.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw internal::SysError("getrandom", "", errno);
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version 4 and variant bits of a random UUID: a random byte 6 of 0xC7 becomes 0x47,
  // and byte 8 always lands in 0x80 to 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, four hyphens and the terminating NUL make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// realpath(3), with the error told the way the callers wrap it.
std::string Resolve(const std::string& path, std::string_view context) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    throw Error(Error::Kind::Other, std::string(context) + ": " + path + ": " + internal::ErrnoText(errno));
  }
  return buf;
}

struct ProcessEntry {
  std::string entry;
  std::string dir;
};

// The executable, every link resolved, checked to lie inside the resolved plugin directory and
// to be a regular file.
ProcessEntry secureProcessEntry(const Manifest& m) {
  std::string entry = m.EntryForCurrentPlatform();
  // The directory is resolved before the entry is joined to it, because ensureWithin compares text
  // only. With a linked plugin directory left unresolved, the resolved entry would appear to lie
  // outside it.
  std::string dir = Resolve(internal::AbsPath(m.Dir), "resolve plugin directory");
  std::string resolved = Resolve(internal::JoinPath(dir, entry), "resolve plugin entry");
  ensureWithin(dir, resolved);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) throw internal::SysError("stat", resolved, errno);
  if (!S_ISREG(st.st_mode)) throw Error::Wrap(Error::Kind::InvalidManifest, "plugin entry is not a regular file");
  return {resolved, dir};
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (std::string_view key : pluginEnvironmentKeys) {
    std::string k(key);
    // A variable unset in the server is left out, while one set to nothing is still passed as
    // "KEY=".
    if (const char* v = std::getenv(k.c_str())) env.push_back(k + "=" + v);
  }
  return env;
}

std::string EncodeRequest(const Manifest& m, const std::string& method, const std::optional<Json>& params) {
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = NewUUID();
  req["method"] = method;
  if (params) req["params"] = *params;
  Json meta = Json::object();
  // An empty capability list goes out as null, not as an empty array.
  meta["capabilities"] = m.Capabilities.empty() ? Json(nullptr) : Json(m.Capabilities);
  meta["plugin_id"] = m.ID;
  meta["plugin_version"] = m.Version;
  req["meta"] = std::move(meta);
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would make dump
  // throw on such bytes in the parameters.
  return req.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct RpcResponse {
  bool has_error = false;
  int64_t code = 0;
  std::string message;
  const Json* result = nullptr;  // points into the parsed document; null when absent or null
};

// Exactly one JSON value: an object, or null for an empty response.
RpcResponse DecodeResponse(const Json& doc) {
  RpcResponse r;
  if (doc.is_null()) return r;
  internal::RequireObject(doc, "json-rpc response", false);
  std::string text;
  internal::ReadString(doc, "jsonrpc", text);
  internal::ReadString(doc, "id", text);
  // An explicit null error counts as no error, so a response carrying both members with "error":
  // null is still a success.
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    internal::RequireObject(*it, "json-rpc error", false);
    internal::ReadInt(*it, "code", r.code);
    internal::ReadString(*it, "message", r.message);
    r.has_error = true;
  }
  if (auto it = doc.find("result"); it != doc.end() && !it->is_null()) r.result = &*it;
  return r;
}

std::string Millis(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// Per-thread settings read when a call picks its slots and its waiting time. The two pointers
// refer to strings inside the living scope objects and own nothing.
thread_local bool patientSlotWait = false;
thread_local const std::string* unnamedCallbackCaller = nullptr;
thread_local const std::string* ownedCallbackOwner = nullptr;

// Output quoted in an error text: trimmed, at most kPluginErrorQuoteBytes, not cut inside a
// UTF-8 sequence.
std::string Quote(std::string_view output) {
  output = TrimSpace(output);
  if (output.size() <= kPluginErrorQuoteBytes) return std::string(output);
  // The kept part can be a few bytes below the cap, so the cut count comes from its real size:
  // 10000 ASCII bytes keep 8192 and report 1808 cut.
  const std::string_view kept = orv::text::utf8BytePrefix(output, kPluginErrorQuoteBytes);
  return std::string(kept) + " ...[" + std::to_string(output.size() - kept.size()) + " bytes cut]";
}

std::string_view CapabilityOf(std::string_view method) {
  // Without a dot, find gives npos and substr returns the whole method.
  return method.substr(0, method.find('.'));
}

}  // namespace

// Process slots in use per capability, and the process groups of the calls running now.
struct ProcessCaller::State {
  // Guards every other member; freed is waited on with this mutex.
  std::mutex mu;
  std::condition_variable freed;
  // Keyed by SlotClaim::key. A missing key means zero running.
  std::map<std::string, int, std::less<>> busy;
  std::set<pid_t> groups;
  // Set once by Stop and not cleared again, so a stopped caller stays stopped.
  bool stopped = false;
};

// Picks the bounds that must all have room before a call may start. An ordinary method claims its
// group alone, whatever scope is alive. A call-back under OwnedCallback claims two: for owner 7,
// "payment.notify" and "named payment.notify of owner 7". Under UnnamedCallback it claims a plugin
// key and a caller key instead of the group, and that scope wins when both kinds are alive.
std::vector<ProcessCaller::SlotClaim> ProcessCaller::slotClaims(const Manifest& m, std::string_view method) const {
  const std::string group(SlotGroupOf(method));
  const std::string* caller = UnnamedCallback::CallerAddress();
  const bool callback = std::find(kCallbackMethods.begin(), kCallbackMethods.end(), method) != kCallbackMethods.end();
  if (callback && caller == nullptr && OwnedCallback::Owner() != nullptr) {
    return {{group, limits_.For(group)}, {"named " + group + " of owner " + *OwnedCallback::Owner(),
                                          limits_.named_per_owner}};
  }
  if (caller == nullptr || !callback) return {{group, limits_.For(group)}};
  // Keyed by words no group name has (blanks), so an unnamed call-back never counts as its group.
  return {{"unnamed " + group + " of plugin " + m.ID, limits_.unnamed_per_plugin},
          {"unnamed " + group + " from " + *caller, limits_.unnamed_per_caller}};
}

// The returned view points into the argument, so it must not outlive the caller's string.
std::string_view SlotGroupOf(std::string_view method) {
  for (std::string_view callback : kCallbackMethods) {
    if (method == callback) return method;
  }
  return CapabilityOf(method);
}

int ProcessLimits::For(std::string_view group) const {
  if (auto it = capabilities.find(group); it != capabilities.end()) return it->second;
  // Falls back from the method to its capability: with only "payment" set to 4, "payment.notify"
  // finds no entry, retries as "payment" and gets 4. The prefix holds no dot, so the recursion
  // goes one step at most.
  if (const std::size_t dot = group.find('.'); dot != std::string_view::npos) return For(group.substr(0, dot));
  return per_capability;
}

ProcessLimits ParseProcessLimits(std::string_view text, ProcessLimits base) {
  auto number = [&](std::string_view v) {
    v = TrimSpace(v);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole item, so "4x", an empty value and one too large for int are
    // refused. Negative values parse, and like zero they mean no bound.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      throw std::invalid_argument("invalid plugin process limit \"" + std::string(v) + "\"");
    }
    return n;
  };
  // Items are applied from left to right on top of base, so a repeated name keeps its last value,
  // and blank items between commas are skipped.
  while (!TrimSpace(text).empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = TrimSpace(text.substr(0, comma));
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
      const std::string_view name = TrimSpace(item.substr(0, eq));
      if (name.empty()) throw std::invalid_argument("invalid plugin process limit \"" + std::string(item) + "\"");
      if (name == "unnamed.plugin") {
        base.unnamed_per_plugin = number(item.substr(eq + 1));
      } else if (name == "unnamed.caller") {
        base.unnamed_per_caller = number(item.substr(eq + 1));
      } else if (name == "named.owner") {
        base.named_per_owner = number(item.substr(eq + 1));
      } else {
        base.capabilities[std::string(name)] = number(item.substr(eq + 1));
      }
    } else if (!item.empty()) {
      base.per_capability = number(item);
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last item would be read for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return base;
}

// Saving the previous value lets scopes nest: an inner one restores the outer setting when it
// ends, provided they end in reverse order.
PatientSlotWait::PatientSlotWait() : previous_(patientSlotWait) { patientSlotWait = true; }
PatientSlotWait::~PatientSlotWait() { patientSlotWait = previous_; }
bool PatientSlotWait::Active() { return patientSlotWait; }

UnnamedCallback::UnnamedCallback(std::string callerAddress)
    : address_(std::move(callerAddress)), previous_(unnamedCallbackCaller) {
  // The pointer refers to this object's own member, which stays put because the class can't be
  // copied or moved.
  unnamedCallbackCaller = &address_;
}
UnnamedCallback::~UnnamedCallback() { unnamedCallbackCaller = previous_; }
const std::string* UnnamedCallback::CallerAddress() { return unnamedCallbackCaller; }

OwnedCallback::OwnedCallback(std::string owner) : owner_(std::move(owner)), previous_(ownedCallbackOwner) {
  ownedCallbackOwner = &owner_;
}
OwnedCallback::~OwnedCallback() { ownedCallbackOwner = previous_; }
const std::string* OwnedCallback::Owner() { return ownedCallbackOwner; }

// Works on path text and follows no links, so callers that care about links resolve both paths
// first. For root /p/a, the path /p/a/bin/x gives "bin/x" and passes, while /p/b gives "../b" and
// throws.
void ensureWithin(std::string_view root, std::string_view path) {
  std::string abs_root = internal::AbsPath(root);
  std::string abs_path = internal::AbsPath(path);
  std::filesystem::path rel = std::filesystem::path(abs_path).lexically_relative(abs_root);
  std::string r = rel.string();
  if (r == ".") return;
  if (r.empty() || r.starts_with("..") || rel.is_absolute()) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "unsafe path " + std::string(path));
  }
}

ProcessCaller::ProcessCaller(std::chrono::nanoseconds timeout, log::LoggerPtr logger, ProcessLimits limits)
    : timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultPluginCallTimeout),
      logger_(std::move(logger)),
      limits_(std::move(limits)),
      state_(std::make_shared<State>()) {}

void ProcessCaller::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  // A negative pid signals the whole group, so helpers the plugin started within it die too. The
  // flag is set under the same lock first, so a child registering later sees it.
  for (pid_t group : state_->groups) ::kill(-group, SIGKILL);
  state_->freed.notify_all();
}

namespace {

// The entry a call starts; thrown as the call's own failure when the plugin cannot be started.
ProcessEntry startableEntry(const Manifest& m) {
  if (m.Runtime != "process" && m.Runtime != "jsonrpc-stdio") {
    throw Error::Wrap(Error::Kind::RuntimeUnsupported, m.Runtime);
  }
  return secureProcessEntry(m);
}

}  // namespace

std::string StartProblem(const Manifest& m) {
  try {
    startableEntry(m);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void ProcessCaller::Call(const Manifest& m, const std::string& method, const std::optional<Json>& params,
                         const ResultDecoder& result) {
  ProcessEntry pe = startableEntry(m);
  std::string request = EncodeRequest(m, method, params);
  const std::string prefix = "plugin " + m.ID + " call " + method;

  // The slots of the method's group first (an unnamed call-back's: those of its plugin and of its
  // caller); the wait counts against the call's own deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::vector<SlotClaim> claims = slotClaims(m, method);
  State& st = *state_;
  {
    std::unique_lock lock(st.mu);
    const auto waitUntil = PatientSlotWait::Active()
                               ? deadline
                               : std::min(deadline, std::chrono::steady_clock::now() + limits_.short_wait);
    // Read without inserting: a refused caller's address leaves nothing behind.
    auto running = [&st](const std::string& key) {
      const auto it = st.busy.find(key);
      return it == st.busy.end() ? 0 : it->second;
    };
    const SlotClaim* full = nullptr;
    // The predicate looks at every claim in one pass and none is taken until all have room, so a
    // call doesn't sit on one slot while waiting for another. full is reset each time because a
    // slot may have been freed since the last wake-up. A limit below 1 can't block.
    const bool free = st.freed.wait_until(lock, waitUntil, [&] {
      full = nullptr;
      for (const SlotClaim& c : claims) {
        if (c.limit >= 1 && running(c.key) >= c.limit) full = &c;
      }
      return st.stopped || full == nullptr;
    });
    // Tested before free, because stopping also makes the predicate true, even with the slots
    // still full.
    if (st.stopped) throw Error(Error::Kind::CallFailed, prefix + " failed: plugin calls stopped");
    if (!free) {
      throw Error(Error::Kind::Busy, prefix + " busy: " + std::to_string(running(full->key)) + " " + full->key +
                                         " processes running");
    }
    for (const SlotClaim& c : claims) ++st.busy[c.key];
  }
  // Gives the slots back on every way out, exceptions included. It lives to the end of Call, so
  // the result decoder still runs with the slots held.
  struct SlotRelease {
    State& st;
    const std::vector<SlotClaim>& claims;
    ~SlotRelease() {
      std::lock_guard lock(st.mu);
      // A group left idle is forgotten: the callers' addresses are not kept for ever.
      for (const SlotClaim& c : claims) {
        if (--st.busy[c.key] <= 0) st.busy.erase(c.key);
      }
      // Waiters may be blocked on different keys, so waking just one could pick a call that still
      // has no room.
      st.freed.notify_all();
    }
  } slot{st, claims};

  internal::ChildSpec spec{pe.entry, pe.dir, ChildEnvironment(), request, deadline, kPluginOutputLimit,
                          kPluginErrorOutputLimit};
  // Checking the flag and adding the group under one lock leaves no gap for Stop: it either finds
  // the group in the set or has already set the flag seen here.
  spec.started = [&st](int group) {
    std::lock_guard lock(st.mu);
    if (st.stopped) return false;
    st.groups.insert(group);
    return true;
  };
  // Once the group has ended its id may be reused by the system, so it must leave the set before a
  // later Stop signals it.
  spec.ended = [&st](int group) {
    std::lock_guard lock(st.mu);
    st.groups.erase(group);
  };
  internal::ChildResult child = internal::RunChild(spec);

  // Tested before the exit status, since a child killed at the deadline would otherwise be
  // reported as a plain failure. The text gives the full timeout, slot wait included.
  if (child.timed_out) {
    throw Error(Error::Kind::CallTimeout, prefix + " timed out: deadline exceeded after " + Millis(timeout_));
  }
  bool failed =
      child.start_error != 0 || child.wait_error != 0 || !WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0;
  if (failed) {
    // The plugin's own words on standard error come first; the start error, wait error or exit
    // status is used only when it wrote nothing but blanks.
    std::string text = Quote(child.err.data());
    if (text.empty()) {
      if (child.start_error != 0) {
        text = "start " + pe.entry + ": " + internal::ErrnoText(child.start_error);
      } else if (child.wait_error != 0) {
        text = "wait: " + internal::ErrnoText(child.wait_error);
      } else {
        text = internal::DescribeWaitStatus(child.status);
      }
    }
    throw Error(Error::Kind::CallFailed, prefix + " failed: " + text);
  }
  // Standard error past its cap was dropped: a good answer on standard output still stands.
  if (child.out.overflow()) throw Error(Error::Kind::OutputLimit, prefix + " exceeded output limit");

  const std::string& out = child.out.data();
  // Declared outside the try block because resp.result points into doc, which must live until the
  // decoder has run.
  Json doc;
  RpcResponse resp;
  try {
    doc = http::ParseJSON<Json>(out);
    resp = DecodeResponse(doc);
  } catch (const std::exception& e) {
    throw Error(Error::Kind::InvalidResponse, "plugin " + m.ID + " returned invalid json-rpc response: " +
                                                  internal::JsonErrorText(e) + ": " + Quote(out));
  }
  if (resp.has_error) {
    throw Error(Error::Kind::RemoteError,
                "plugin " + m.ID + " " + method + " error " + std::to_string(resp.code) + ": " + resp.message);
  }
  // An absent or null result is still a success: the decoder is not run and the caller's record
  // stays as it was.
  if (result && resp.result != nullptr) {
    try {
      result(*resp.result);
    } catch (const std::exception& e) {
      throw Error(Error::Kind::ResultDecode,
                  "plugin " + m.ID + " " + method + " result decode failed: " + internal::JsonErrorText(e));
    }
    if (logger_) logger_->Debug("plugin call completed", {{"plugin", m.ID}, {"method", method}});
  }
}

}  // namespace orv::plugins
