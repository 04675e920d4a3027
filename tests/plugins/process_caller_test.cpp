/*
 * Runs plugin scripts as real child processes through ProcessCaller and checks what its callers
 * get: decoded results, error kinds and texts, and the processes and descriptors left afterwards.
 * The fixture writes a plugin directory under a fresh temporary root, reads its manifest back and
 * hands that to Call. Test and script then talk through files in that directory: the test writes a
 * reply, an exit code or a marker, and the script leaves pids, logs or its environment. The slot
 * tests hold scripts open from threads, wait for entries in the running directory, and write a
 * release file before joining.
 */
#include "plugins/process_caller.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "plugin_fixture.h"
#include "plugins/types.h"
#include "support/wait.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;
using namespace std::chrono_literals;

// The descriptor that opendir itself holds is part of the count. Compare the result only with
// another count from this function, where the same extra one is included.
int OpenDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// No child of this process is left, running or unreaped.
void ExpectNoChildren() {
  int status;
  errno = 0;
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid when it has just reaped one.
  // Only -1 with ECHILD means that there was no child at all.
  pid_t r = ::waitpid(-1, &status, WNOHANG);
  EXPECT_TRUE(r == -1 && errno == ECHILD) << "waitpid gave " << r;
}

// A process that is gone or only waits for its parent to reap it.
bool ProcessGone(pid_t pid) {
  // ReadText gives an empty string for a file it can't open, so a pid without a /proc entry counts
  // as gone.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name stands in parentheses and may contain spaces or a ')' itself, so the search
  // runs from the end. The state letter follows one space later: in "12 (sh) Z 1" the last ')' is
  // at index 6 and the state at index 8.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Sets (or, with nullptr, unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(key)) old_ = old;
    if (value != nullptr) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(key_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(key_.c_str());
    }
  }

 private:
  std::string key_;
  // Holds nothing when the variable was unset before, which is not the same as set to an empty
  // string. The destructor unsets it in the first case and puts the empty string back in the
  // second.
  std::optional<std::string> old_;
};

class ProcessCallerTest : public ::testing::Test {
 protected:
  // The directory is p1 on each call, so a second call within a test replaces the script and
  // manifest but leaves other files, such as reply.txt, in place. A Manifest obtained earlier
  // still points at that directory and would run the new script.
  Manifest Plugin(const std::string& script, Json manifest = BasicManifest("p1")) {
    fs::path dir = tmp_.path() / "p1";
    WritePlugin(dir, std::move(manifest), script);
    return readManifest((dir / "plugin.json").string());
  }

  // Runs `method` and returns the raw result (null when there was none).
  Json Run(const Manifest& m, const std::string& method = "sms.send", std::optional<Json> params = Json::object()) {
    // Stays null if the callback doesn't run, so a null result and a missing one look the same to
    // the test.
    Json result;
    caller_.Call(m, method, params, [&result](const Json& r) { result = r; });
    return result;
  }

  // Declared before caller_, so it is destroyed after it and the plugin directory outlives the
  // caller.
  TempDir tmp_;
  ProcessCaller caller_{testsupport::kCallDeadline, nullptr};
};

TEST_F(ProcessCallerTest, EchoRequestAndTypedResult) {
  Manifest m = Plugin("echo.sh");
  SMSSendRequest req;
  req.Phone = "13800000000";
  req.Code = "1234";
  SMSSendResponse resp;
  caller_.Call(m, "sms.send", ToJson(req), [&resp](const Json& r) { FromJson(r, resp); });

  EXPECT_TRUE(resp.OK);
  EXPECT_EQ(resp.Message, "echo");
  const Json& sent = resp.Raw;  // the request as the plugin read it
  ASSERT_TRUE(sent.is_object());
  std::vector<std::string> keys;
  // The keys are compared in order. A sorted object would start with "id", so this also requires
  // that members keep the order in which they were written.
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jsonrpc", "id", "method", "params", "meta"}));
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(sent["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(sent["method"], "sms.send");
  // Comparing the dumped text fixes the member order too, and fails if the request gains a member
  // that was not set here.
  EXPECT_EQ(sent["params"].dump(), R"({"phone":"13800000000","code":"1234"})");
  EXPECT_EQ(sent["meta"].dump(), R"({"capabilities":["sms"],"plugin_id":"p1","plugin_version":"1.0.0"})");

  // No params: the member is left out.
  Json raw = Run(m, "m", std::nullopt)["raw"];
  EXPECT_FALSE(raw.contains("params"));
}

TEST_F(ProcessCallerTest, ResponseDecoding) {
  Manifest m = Plugin("reply.sh");
  const std::string invalid = "plugin p1 returned invalid json-rpc response: ";
  struct Case {
    std::string reply;
    std::string error;  // empty: success
    Json result;
  };
  // The answer's id need not match the request ("other" passes) and may be absent, but a number
  // there is refused. A missing result counts as null, and an error wins over a result beside it.
  // The error's code must be an integer (1.5 is refused) and its message a string. The output must
  // be exactly one JSON object or null, with only white space around it.
  for (const Case& c :
       std::vector<Case>{{R"({"jsonrpc":"2.0","id":"other","result":{"ok":true}})", "", Json{{"ok", true}}},
                         {R"({"result":{"ok":true}})", "", Json{{"ok", true}}},
                         {"  null\n", "", Json()},
                         {R"({"jsonrpc":"2.0","id":"x","result":null})", "", Json()},
                         {R"({"jsonrpc":"2.0","id":"x"})", "", Json()},
                         {R"({"id":"x","error":{"code":7,"message":"boom"},"result":{"ok":true}})",
                          "plugin p1 sms.send error 7: boom",
                          {}},
                         {"starting up\n{\"result\":{}}", invalid, {}},
                         {R"({"id":1,"result":{}})", invalid, {}},
                         {R"([{"result":{}}])", invalid, {}},
                         {R"("text")", invalid, {}},
                         {"", invalid, {}},
                         {R"({"result":{}} {"result":{}})", invalid, {}},
                         {R"({"result":{}} trailing)", invalid, {}},
                         {R"({"error":{"code":1.5,"message":"x"}})", invalid, {}},
                         {R"({"error":{"code":1,"message":2}})", invalid, {}},
                         {R"({"error":"boom"})", invalid, {}}}) {
    WriteText(tmp_.path() / "p1" / "reply.txt", c.reply);
    if (c.error.empty()) {
      EXPECT_EQ(Run(m), c.result) << c.reply;
      continue;
    }
    Error e = CatchError([&] { Run(m); });
    EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.reply << " -> " << e.what();
    // The expected text also selects the kind: the shared prefix means the output could not be
    // read as an answer, any other text is an error that the plugin itself reported.
    EXPECT_EQ(e.kind(), c.error == invalid ? Error::Kind::InvalidResponse : Error::Kind::RemoteError);
  }

  // The invalid-response text ends with the output itself, trimmed.
  WriteText(tmp_.path() / "p1" / "reply.txt", "starting up\n{\"result\":{}}\n");
  // The thrown Error is a temporary that ends with this statement, so its text is copied into a
  // string rather than kept as a pointer.
  std::string msg = CatchError([&] { Run(m); }).what();
  EXPECT_TRUE(msg.ends_with(": starting up\n{\"result\":{}}")) << msg;
}

TEST_F(ProcessCallerTest, ResultThatDoesNotFitTheRecord) {
  Manifest m = Plugin("reply.sh");
  WriteText(tmp_.path() / "p1" / "reply.txt", R"({"result":{"ok":"yes"}})");
  SMSSendResponse resp;
  // The failure arises inside the callback, where "yes" does not fit a boolean. Call turns it into
  // an Error that names the plugin and the method, which FromJson is never given.
  Error e = CatchError([&] { caller_.Call(m, "sms.send", Json::object(), [&](const Json& r) { FromJson(r, resp); }); });
  EXPECT_EQ(e.kind(), Error::Kind::ResultDecode);
  EXPECT_TRUE(std::string(e.what()).starts_with("plugin p1 sms.send result decode failed: ")) << e.what();
}

TEST_F(ProcessCallerTest, NonZeroExit) {
  Manifest failing = Plugin("fail.sh");
  Error e = CatchError([&] { Run(failing); });
  EXPECT_EQ(e.kind(), Error::Kind::CallFailed);
  EXPECT_EQ(std::string(e.what()), "plugin p1 call sms.send failed: bad config");

  // This overwrites plugin.sh in the directory that `failing` uses too, so `failing` must not be
  // called from here on. The new script gives no message of its own, and the error text falls back
  // to the exit status.
  Manifest silent = Plugin("reply.sh");
  WriteText(tmp_.path() / "p1" / "exit_code", "3");
  EXPECT_EQ(std::string(CatchError([&] { Run(silent); }).what()), "plugin p1 call sms.send failed: exit status 3");
}

TEST_F(ProcessCallerTest, TimeoutKillsTheWholeProcessGroup) {
  Manifest m = Plugin("sleep.sh");
  // A caller of its own with a short deadline, so that the test does not wait for the fixture's
  // usual one.
  ProcessCaller quick(300ms, nullptr);
  auto start = std::chrono::steady_clock::now();
  Error e = CatchError([&] { quick.Call(m, "sms.send", Json::object(), nullptr); });
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(e.kind(), Error::Kind::CallTimeout);
  EXPECT_TRUE(std::string(e.what()).starts_with("plugin p1 call sms.send timed out: ")) << e.what();
  EXPECT_LT(elapsed, 10s);  // far below the script's 30 s sleep
  ExpectNoChildren();
  // ExpectNoChildren sees direct children only. The background sleep is a child of the script, so
  // it is followed through the pid the script recorded, and polled because this process is not the
  // one that reaps it.
  std::string pid = ReadText(tmp_.path() / "p1" / "sleeper.pid");
  // Stops the test before std::stoi below, which throws on empty text.
  ASSERT_FALSE(pid.empty());
  // The background sleep was killed with its parent.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(std::stoi(pid)); }));
}

// Past 1 MiB on standard output there is no answer; standard error past its cap is dropped and
// never fails a good answer, and a failure quotes only the first few KiB of it.
TEST_F(ProcessCallerTest, OutputLimit) {
  Manifest m = Plugin("flood.sh");
  Error e = CatchError([&] { Run(m); });
  EXPECT_EQ(e.kind(), Error::Kind::OutputLimit);
  EXPECT_EQ(std::string(e.what()), "plugin p1 call sms.send exceeded output limit");

  // An empty marker file is enough to switch the script to standard error. It stays there, so the
  // next step adds its own marker and runs with both.
  WriteText(tmp_.path() / "p1" / "to_stderr", "");
  EXPECT_EQ(Run(m), Json({{"ok", true}}));

  WriteText(tmp_.path() / "p1" / "fail", "");
  Error failed = CatchError([&] { Run(m); });
  EXPECT_EQ(failed.kind(), Error::Kind::CallFailed);
  const std::string text = failed.what();
  EXPECT_TRUE(text.starts_with("plugin p1 call sms.send failed: eeee")) << text.substr(0, 80);
  // The 200 bytes leave room for the prefix and the closing note about the cut.
  EXPECT_LT(text.size(), kPluginErrorQuoteBytes + 200);
  EXPECT_TRUE(text.ends_with("bytes cut]")) << text.substr(text.size() - 40);
}

TEST_F(ProcessCallerTest, EntryResolution) {
  // A working, executable program outside p1. The unsafe cases below all lead to it, so they are
  // refused for where it lies and not because it could not run.
  fs::path other = tmp_.path() / "other";
  WritePlugin(other, BasicManifest("other"), "echo.sh");
  fs::copy_file(FixtureDir() / "echo.sh", other / "tool");
  fs::permissions(other / "tool", fs::perms::owner_all);
  fs::path dir = tmp_.path() / "p1";
  fs::create_directories(dir / "bin");
  fs::create_symlink(other / "tool", dir / "link-out");

  struct Case {
    Json entry;
    Error::Kind kind;
    std::string error;
  };
  const std::string unsafe = "invalid plugin manifest: unsafe path ";
  // The parent path, the symlink and the absolute path report the same resolved target, so links
  // are followed before the location is checked. The texts can be built from tmp_.path() because
  // TempDir makes it canonical. A directory inside the plugin passes the location check but is no
  // regular file. A path that does not exist can't be resolved, which gives Other instead of
  // InvalidManifest.
  for (const Case& c : std::vector<Case>{
           {Json{{"linux", "../other/tool"}}, Error::Kind::InvalidManifest, unsafe + (other / "tool").string()},
           {Json{{"linux", "link-out"}}, Error::Kind::InvalidManifest, unsafe + (other / "tool").string()},
           {Json{{"default", (other / "tool").string()}}, Error::Kind::InvalidManifest,
            unsafe + (other / "tool").string()},
           {Json{{"linux", "bin"}}, Error::Kind::InvalidManifest,
            "invalid plugin manifest: plugin entry is not a regular file"},
           {Json{{"linux", "missing"}}, Error::Kind::Other, "resolve plugin entry: " + (dir / "missing").string()},
           {Json{{"windows", "p.exe"}}, Error::Kind::InvalidManifest,
            "invalid plugin manifest: entry for linux-amd64"}}) {
    Json manifest = BasicManifest("p1");
    manifest["entry"] = c.entry;
    // No script is passed, so only the manifest is rewritten and its entry stays as the case gives
    // it.
    WritePlugin(dir, manifest);
    Manifest m = readManifest((dir / "plugin.json").string());
    Error e = CatchError([&] { Run(m); });
    EXPECT_EQ(e.kind(), c.kind) << c.entry.dump();
    EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.entry.dump() << " -> " << e.what();
  }

  // The script and entry are valid here, which leaves the runtime field as the only ground for
  // refusal.
  Json bad_runtime = BasicManifest("p1");
  bad_runtime["runtime"] = "docker";
  Manifest m = Plugin("echo.sh", bad_runtime);
  Error e = CatchError([&] { Run(m); });
  EXPECT_EQ(e.kind(), Error::Kind::RuntimeUnsupported);
  EXPECT_EQ(std::string(e.what()), "plugin runtime unsupported: docker");
}

TEST_F(ProcessCallerTest, ChildGetsOnlyTheListedEnvironment) {
  Manifest m = Plugin("env.sh");
  {
    // One variable that must not reach the child, one with a value, one set but empty and one
    // unset. The empty one must arrive as "TMPDIR=", while the unset one must give no line.
    ScopedEnv dsn("DB_DSN", "root:secret@tcp(127.0.0.1)/shop");
    ScopedEnv lang("LANG", "C.UTF-8");
    ScopedEnv tmpdir("TMPDIR", "");
    ScopedEnv lc_all("LC_ALL", nullptr);
    Run(m);
  }

  std::string env = ReadText(tmp_.path() / "p1" / "env.txt");
  std::vector<std::string> lines;
  std::stringstream ss(env);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  std::vector<std::string> want;
  // The block above has restored the environment, so the same three values are set again. The
  // expected list is then built from what the child was started with.
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv tmpdir("TMPDIR", "");
  ScopedEnv lc_all("LC_ALL", nullptr);
  // The list follows the order of pluginEnvironmentKeys, so the comparison covers the order of the
  // child's variables as well as their values.
  for (std::string_view key : pluginEnvironmentKeys) {
    if (const char* v = std::getenv(std::string(key).c_str())) want.push_back(std::string(key) + "=" + v);
  }
  EXPECT_EQ(lines, want) << env;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TMPDIR="), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "LANG=C.UTF-8"), lines.end());
  EXPECT_EQ(env.find("DB_DSN"), std::string::npos);
  // The script runs in its own plugin directory and gets no arguments.
  EXPECT_EQ(ReadText(tmp_.path() / "p1" / "cwd.txt"), (tmp_.path() / "p1").string() + "\n");
  EXPECT_EQ(ReadText(tmp_.path() / "p1" / "argc.txt"), "0\n");
}

TEST_F(ProcessCallerTest, ConcurrentCallsLeaveNothingBehind) {
  Manifest m = Plugin("echo.sh");
  // 200 shells at once on a small, busy machine take a while; this test is about what is left
  // behind, so the deadline is far beyond any scheduling delay.
  ProcessCaller patient(120s, nullptr);
  // Counted before the first call and compared after all threads have joined, when no call can
  // still hold a pipe open.
  int fds_before = OpenDescriptorCount();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      PatientSlotWait waits;  // past the 32 slots, calls wait their turn
      SMSSendRequest req;
      req.Phone = std::to_string(i);
      SMSSendResponse resp;
      // An exception that leaves a thread's function ends the whole program, so it is caught here
      // and recorded as a test failure.
      try {
        patient.Call(m, "sms.send", ToJson(req), [&resp](const Json& r) { FromJson(r, resp); });
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return;
      }
      // The echoed phone must be this thread's own number, so answers swapped between calls would
      // leave the total below 200.
      if (resp.OK && resp.Raw["params"]["phone"] == std::to_string(i)) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 200);
  ExpectNoChildren();
  EXPECT_EQ(OpenDescriptorCount(), fds_before);
}

TEST(ProcessLimitsTest, ParsesANumberForEveryCapabilityAndOverrides) {
  // Text without a bare number keeps the general bound of 32, spaces around names and numbers are
  // ignored, and 0 is kept as 0 rather than replaced by the default.
  struct Case {
    std::string text;
    int every;
    std::map<std::string, int, std::less<>> capabilities;
  } cases[] = {
      {"", 32, {}},
      {"8", 8, {}},
      {"8,payment=2", 8, {{"payment", 2}}},
      {" payment = 3 , verification=5 ", 32, {{"payment", 3}, {"verification", 5}}},
      {"0", 0, {}},
  };
  for (const Case& c : cases) {
    ProcessLimits l = ParseProcessLimits(c.text);
    EXPECT_EQ(l.per_capability, c.every) << c.text;
    EXPECT_EQ(l.capabilities, c.capabilities) << c.text;
  }
  // A capability with its own number uses it; "sms" has none here and gets the general 8.
  EXPECT_EQ(ParseProcessLimits("8,payment=2").For("payment"), 2);
  EXPECT_EQ(ParseProcessLimits("8,payment=2").For("sms"), 8);
  // A missing name, a missing number and characters after the digits ("4x") are all refused
  // instead of being read in part.
  for (const char* bad : {"x", "payment=", "=3", "4x", "payment=two"}) {
    EXPECT_THROW(ParseProcessLimits(bad), std::invalid_argument) << bad;
  }
}

// Calls of one slot group past its bound give up with Busy after the short wait, unless they are
// made under PatientSlotWait, which waits for a slot; another group is not held back. Payment
// call-backs (payment.notify, which anyone may cause) have slots of their own, bounded like their
// capability ("payment=2"): held by call-backs, they leave a customer's payment.create its slots.
TEST_F(ProcessCallerTest, ProcessesAreBoundedPerSlotGroup) {
  // The call-back methods keep their full name as their group; the other two are cut at the dot,
  // so methods of one capability share slots.
  EXPECT_EQ(SlotGroupOf("payment.notify"), "payment.notify");
  EXPECT_EQ(SlotGroupOf("verification.handle_notify"), "verification.handle_notify");
  EXPECT_EQ(SlotGroupOf("payment.create"), "payment");
  EXPECT_EQ(SlotGroupOf("verification.start_session"), "verification");
  // The bound is looked up from the most specific name outwards: payment.notify's own number (5),
  // else the one for payment (2), else the general one (8).
  EXPECT_EQ(ParseProcessLimits("8,payment=2").For("payment.notify"), 2);
  EXPECT_EQ(ParseProcessLimits("8,payment=2,payment.notify=5").For("payment.notify"), 5);
  EXPECT_EQ(ParseProcessLimits("8").For("payment.notify"), 8);

  Manifest m = Plugin("hold.sh");
  const fs::path dir = tmp_.path() / "p1";
  ProcessLimits limits = ParseProcessLimits("8,payment=2");
  limits.short_wait = 100ms;
  // The deadline lies far beyond the test's waits, so held calls end through the release file and
  // not through a timeout.
  ProcessCaller bounded(300s, nullptr, limits);
  auto running = [&] {
    int n = 0;
    std::error_code ec;
    // Before the first script starts there is no running directory. The overloads taking an error
    // code then give a count of 0 instead of throwing.
    for (fs::directory_iterator it(dir / "running", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  // Waits for at least `want` scripts but returns the number really running, so comparing for
  // equality also catches one too many.
  auto waitRunning = [&](int want) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (running() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return running();
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  auto patientCall = [&](const char* method) {
    // `method` is captured by value because the thread goes on after patientCall has returned and
    // its parameter is gone.
    calls.emplace_back([&, method] {
      PatientSlotWait patient;
      try {
        bounded.Call(m, method, Json::object(), nullptr);
        ++answered;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  };
  // Five call-backs for two slots: two run and three wait their turn under PatientSlotWait.
  for (int i = 0; i < 5; ++i) patientCall("payment.notify");
  ASSERT_EQ(waitRunning(2), 2);
  {
    Error e = CatchError([&] { bounded.Call(m, "payment.notify", Json::object(), nullptr); });
    EXPECT_EQ(e.kind(), Error::Kind::Busy);
    EXPECT_EQ(std::string(e.what()), "plugin p1 call payment.notify busy: 2 payment.notify processes running");
  }
  // The guards alive in the call threads do not reach this thread. That is why the calls made
  // directly from here give up after the 100 ms wait.
  EXPECT_FALSE(PatientSlotWait::Active());
  // The call-backs hold their slots: a top-up's payment.create and an SMS still start.
  patientCall("payment.create");
  patientCall("sms.send");
  // Two call-backs, one payment.create and one sms.send make four; the second payment.create below
  // makes five and fills the payment group.
  EXPECT_EQ(waitRunning(4), 4);
  patientCall("payment.create");
  EXPECT_EQ(waitRunning(5), 5);
  {
    Error e = CatchError([&] { bounded.Call(m, "payment.create", Json::object(), nullptr); });
    EXPECT_EQ(e.kind(), Error::Kind::Busy);
    EXPECT_EQ(std::string(e.what()), "plugin p1 call payment.create busy: 2 payment processes running");
  }
  // Lets the held scripts finish, and the three waiting call-backs then take the freed slots. In
  // all 5 + 1 + 1 + 1 = 8 calls are answered.
  WriteText(dir / "release", "1");
  for (auto& t : calls) t.join();
  EXPECT_EQ(answered.load(), 8);
  std::istringstream seen(ReadText(dir / "seen.log"));
  int most = 0, arrivals = 0;
  for (int n; seen >> n; ++arrivals) most = std::max(most, n);
  // One number per script started. The two calls refused as Busy never started one, so they add
  // nothing here.
  EXPECT_EQ(arrivals, 8);
  EXPECT_LE(most, 5);  // two call-backs, two payment.create and the one sms call
  ExpectNoChildren();
}

// A call-back naming nothing the shop holds (UnnamedCallback) runs apart from its group: at most
// unnamed.plugin of them at once per plugin and unnamed.caller per caller address, Busy past either
// after the short wait, while the group's own call-backs (those naming an open order) still find
// every slot of theirs, and another plugin has a bound of its own.
TEST_F(ProcessCallerTest, UnnamedCallbacksRunApartBoundedPerPluginAndCaller) {
  const ProcessLimits parsed = ParseProcessLimits("8,unnamed.plugin=3,unnamed.caller=1");
  EXPECT_EQ(parsed.unnamed_per_plugin, 3);
  EXPECT_EQ(parsed.unnamed_per_caller, 1);
  // The unnamed.* names fill fields of their own and do not end up among the capabilities.
  EXPECT_TRUE(parsed.capabilities.empty());
  EXPECT_EQ(ProcessLimits{}.unnamed_per_plugin, 8);
  EXPECT_EQ(ProcessLimits{}.unnamed_per_caller, 4);
  EXPECT_EQ(ParseProcessLimits("named.owner=2").named_per_owner, 2);
  EXPECT_EQ(ProcessLimits{}.named_per_owner, 4);

  const Manifest p1 = Plugin("hold.sh");
  // Plugin() writes to p1 only, so the second plugin is set up by hand in its own directory, which
  // also keeps the two running directories apart.
  WritePlugin(tmp_.path() / "p2", BasicManifest("p2"), "hold.sh");
  const Manifest p2 = readManifest((tmp_.path() / "p2" / "plugin.json").string());
  ProcessLimits limits = ParseProcessLimits("8,payment=2,unnamed.plugin=3,unnamed.caller=2");
  limits.short_wait = 100ms;
  ProcessCaller bounded(300s, nullptr, limits);
  auto running = [&](const Manifest& m) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(m.Dir) / "running", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  auto waitRunning = [&](const Manifest& m, int want) {
    testsupport::WaitUntil([&] { return running(m) >= want; });
    return running(m);
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  // A call-back that is held; `caller` empty: one naming an open order.
  auto start = [&](const Manifest& m, const std::string& caller) {
    // The manifest and the address are copied into the thread, since `caller` may refer to a
    // temporary string that is gone once start returns.
    calls.emplace_back([&, m, caller] {
      PatientSlotWait patient;
      // Must live in the calling thread until Call returns. Left empty, the call counts as an
      // ordinary one of the payment.notify group.
      std::optional<UnnamedCallback> unnamed;
      if (!caller.empty()) unnamed.emplace(caller);
      try {
        bounded.Call(m, "payment.notify", Json::object(), nullptr);
        ++answered;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  };
  // Made without PatientSlotWait, so a full bound gives Busy after the short wait instead of
  // blocking the test.
  auto refusal = [&](const Manifest& m, const std::string& caller) {
    std::optional<UnnamedCallback> unnamed;
    if (!caller.empty()) unnamed.emplace(caller);
    const Error e = CatchError([&] { bounded.Call(m, "payment.notify", Json::object(), nullptr); });
    EXPECT_EQ(e.kind(), Error::Kind::Busy);
    return std::string(e.what());
  };

  // These two use up the bound of 2 for one address, so a third from there is refused with a text
  // naming the address.
  start(p1, "198.51.100.1");
  start(p1, "198.51.100.1");
  ASSERT_EQ(waitRunning(p1, 2), 2);
  EXPECT_EQ(refusal(p1, "198.51.100.1"),
            "plugin p1 call payment.notify busy: 2 unnamed payment.notify from 198.51.100.1 processes running");
  // A second address takes the last of p1's 3 places. The third address has nothing running yet,
  // so what refuses it is the plugin's bound and not its own.
  start(p1, "198.51.100.2");
  ASSERT_EQ(waitRunning(p1, 3), 3);
  EXPECT_EQ(refusal(p1, "198.51.100.3"),
            "plugin p1 call payment.notify busy: 3 unnamed payment.notify of plugin p1 processes running");
  start(p2, "198.51.100.3");
  EXPECT_EQ(waitRunning(p2, 1), 1);
  // Three unnamed call-backs hold p1: the two slots of payment.notify are still free.
  start(p1, "");
  start(p1, "");
  EXPECT_EQ(waitRunning(p1, 5), 5);
  EXPECT_EQ(refusal(p1, ""), "plugin p1 call payment.notify busy: 2 payment.notify processes running");
  // The held threads still have their UnnamedCallback objects and those made by refusal are gone.
  // A null here shows that the mark belongs to one thread and ends with its object.
  EXPECT_EQ(UnnamedCallback::CallerAddress(), nullptr);

  WriteText(fs::path(p1.Dir) / "release", "1");
  WriteText(fs::path(p2.Dir) / "release", "1");
  for (auto& t : calls) t.join();
  // Two, one and two calls on p1 (first address, second address, ordinary) and one on p2 make six.
  EXPECT_EQ(answered.load(), 6);
  // Freed, the bounds take new call-backs again.
  UnnamedCallback again("198.51.100.1");
  // Uses the address that was full before, and without a patient wait, so a place that was not
  // given back would show up as Busy. The release file is still there, so the script is not held.
  EXPECT_NO_THROW(bounded.Call(p1, "payment.notify", Json::object(), nullptr));
  ExpectNoChildren();
}

// Stop ends the calls still running (their process groups are killed, not left to their own
// deadline) and refuses later ones at once.
TEST_F(ProcessCallerTest, StopKillsRunningCallsAndRefusesNewOnes) {
  Manifest m = Plugin("hold.sh");
  const fs::path dir = tmp_.path() / "p1";
  ProcessCaller caller(300s, nullptr);
  // Sized before the threads start, so each writes to its own element and no lock or reallocation
  // is involved.
  std::vector<std::string> errors(2);
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, i] {
      errors[i] = CatchError([&] { caller.Call(m, "sms.send", Json::object(), nullptr); }).what();
    });
  }
  std::vector<pid_t> pids;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Each round starts afresh, so the list is one reading of the directory and a pid is not added
    // twice.
    pids.clear();
    std::error_code ec;
    for (fs::directory_iterator it(dir / "running", ec), end; !ec && it != end; it.increment(ec)) {
      // The scripts name their files in the running directory after their own pids.
      pids.push_back(std::stoi(it->path().filename().string()));
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(pids.size(), 2u);
  // Called only once both scripts are known to run, so the calls end by being killed and not by
  // being refused at the start.
  caller.Stop();
  for (auto& t : calls) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "plugin p1 call sms.send failed: signal: killed");
  // Checked without polling: once the threads have joined, both calls have returned and must have
  // dealt with their processes.
  for (pid_t pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
  ExpectNoChildren();
  // The refusal has a text of its own, which tells a call that never started from one killed while
  // running.
  EXPECT_EQ(std::string(CatchError([&] { caller.Call(m, "sms.send", Json::object(), nullptr); }).what()),
            "plugin p1 call sms.send failed: plugin calls stopped");
}

}  // namespace
}  // namespace orv::plugins
