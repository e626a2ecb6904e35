// The development workspace's computer API as a linked computer meets it: the bearer check, the
// long poll, the still-wanted answer, results and company-log lines, and the injected failures.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The buffer holds two hex digits per digest byte plus the terminator that sodium_bin2hex writes.
// The return type copies it into a std::string, so the local array does not outlive its use.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The default bearer of api(). link() registers only its hash, so a request succeeds when the
// workspace hashes the bearer it receives and finds a match.
constexpr char key[] = "vlrkq0sT2w8bZ1mXc4nV7pL9aR3eY6uI5oK2jH8gF1d";

// The development workspace as a child process on a free port; it ends with the test (and with
// the test process, should that die first).
class Workspace {
 public:
  // Returns only after the child has printed its address, so a constructed Workspace has a known
  // port. If the output ends before an address appears, it throws.
  Workspace() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
      // The death signal setting survives execl, so it must be made here, in the child, before the
      // program is replaced.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(DEV_WORKSPACE_BINARY, DEV_WORKSPACE_BINARY, "--port", "0", nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process.
      _exit(127);
    }
    // While the parent kept its own write end open, read would never report end of file, and a
    // child that died early would hang the loop below.
    close(out[1]);
    std::string said;
    const std::regex announced(R"(http://localhost:(\d+))");
    std::smatch match;
    char chunk[256];
    while (!std::regex_search(said, match, announced)) {
      const ssize_t got = read(out[0], chunk, sizeof chunk);
      if (got <= 0) break;
      said.append(chunk, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (match.empty()) throw std::runtime_error("the development workspace did not start");
    // The match refers to characters inside said, so said must not change between the search and
    // this line.
    m_port = std::stoi(match[1]);
  }
  // Waiting after the signal reaps the child and means the process is gone before the next test
  // starts its own.
  ~Workspace() {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  // The object owns the child process; a copy would signal and wait for the same pid a second
  // time.
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  int port() const { return m_port; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", m_port);
    // Must stay above the longest poll the tests make, 20 seconds, or the client would give up
    // before the server answers.
    c.set_read_timeout(60, 0);
    return c;
  }
  // A request to the computer API with `bearer` as the bearer token (none when empty).
  httplib::Result api(const std::string& method, const std::string& path,
                      const std::string& bearer = key, const std::string& body = {}) const {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    // Each request gets its own client, so a poll held on another thread does not share a
    // connection with the requests that are meant to wake it.
    auto c = client();
    // Any method other than GET and DELETE goes out as a POST, and only a POST carries the body.
    if (method == "GET") return c.Get(path, headers);
    if (method == "DELETE") return c.Delete(path, headers);
    return c.Post(path, headers, body, "application/json");
  }
  // A development route; its answer as JSON (a failed test when it does not answer 200).
  json dev(const std::string& path, const std::string& body = {}) const {
    // The method is part of the path: "GET /dev/computer" is sent as a GET to "/dev/computer", and
    // a path without that prefix is posted. No bearer is sent.
    auto c = client();
    auto res =
        path.starts_with("GET ") ? c.Get(path.substr(4)) : c.Post(path, body, "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << path << " did not answer 200";
      // ADD_FAILURE does not stop the test, so the caller receives null; reading a string out of
      // that null then throws and ends the test.
      return nullptr;
    }
    return json::parse(res->body);
  }
  void link() const {
    dev("/dev/computer/register",
        json{{"key_hash", sha256_hex(key)}, {"name", "Desk"}, {"os", "linux"}, {"version", "0.2.1"}}
            .dump());
  }
  // Waits (generously) until `count` long polls are being held.
  bool wait_for_polls(int count) const {
    // At least 1000 pauses of 10 ms, so about ten seconds before giving up. A poll started with
    // std::async may not have reached the server yet, which is why tests wait here before acting
    // on it.
    for (int i = 0; i < 1000; ++i) {
      if (dev("GET /dev/computer")["waiting"] == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

json body_of(const httplib::Result& res) {
  // Parsing with exceptions off turns a malformed body into a discarded value, and a missing
  // response becomes null, so neither throws here.
  return res ? json::parse(res->body, nullptr, false) : json();
}

TEST(DevWorkspaceComputerApi, AcceptsOnlyABearerWhoseHashIsRegistered) {
  Workspace ws;
  ws.link();
  const json me = body_of(ws.api("GET", "/api/computer/me"));
  EXPECT_EQ(me["id"], "computer-1");
  EXPECT_EQ(me["name"], "Desk");
  EXPECT_EQ(me["limits"], (json{{"level", "full"}, {"may_skip", true}, {"whole", true}}));

  const struct {
    const char* what;
    std::string bearer;
  } refused[] = {
      {"no token", ""},
      {"another key", std::string(key) + "x"},
      {"the hash itself", sha256_hex(key)},
  };
  // Three bearers against four paths make twelve requests. The hash is among the bearers because
  // knowing what is registered must not be enough to get in.
  for (const auto& c : refused)
    for (const char* path : {"/api/computer/me", "/api/computer/next?wait=0", "/api/computer/log",
                             "/api/computer/calls/call-1"}) {
      // The std::string makes this a comparison of text; two const char pointers would compare
      // addresses.
      const auto res = ws.api(path == std::string("/api/computer/me") ? "GET" : "POST", path,
                              c.bearer, R"({"what":"x"})");
      ASSERT_TRUE(res) << c.what << " " << path;
      EXPECT_EQ(res->status, 401) << c.what << " " << path;
    }
  // The right key under another scheme is refused too.
  auto basic =
      ws.client().Get("/api/computer/me", {{"Authorization", std::string("Basic ") + key}});
  EXPECT_EQ(basic->status, 401);

  // Sent through client() because dev() would record a failure for any answer but 200.
  EXPECT_EQ(ws.client()
                .Post("/dev/computer/register", R"({"key_hash":"ABC"})", "application/json")
                ->status,
            400);

  // Unlinked at the program's request: the key no longer counts.
  EXPECT_EQ(ws.api("DELETE", "/api/computer/me")->status, 204);
  EXPECT_EQ(ws.api("GET", "/api/computer/me")->status, 401);
}

TEST(DevWorkspaceComputerApi, LongPollAnswersAtOnceWithACallAndAfterTheWaitWithout) {
  Workspace ws;
  ws.link();

  const auto started = std::chrono::steady_clock::now();
  const json idle = body_of(ws.api("POST", "/api/computer/next?wait=1"));
  // The poll asks for one second; the bound leaves 100 ms of slack for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(idle, (json{{"limits", {{"level", "full"}, {"may_skip", true}, {"whole", true}}}}));

  // A held poll is answered as soon as a call is queued, well before its 20 seconds.
  auto held = std::async(std::launch::async,
                         [&] { return body_of(ws.api("POST", "/api/computer/next?wait=20")); });
  // Without this wait the call could be queued before the poll arrives, and the test would no
  // longer cover waking a held poll.
  ASSERT_TRUE(ws.wait_for_polls(1));
  const json call = {{"tool", "list"}, {"path", "~"}};
  const std::string id = ws.dev("/dev/computer/calls", call.dump())["id"];
  // Fifteen seconds is less than the poll's twenty, so a poll that ends only by running out of
  // time is not taken for one that was woken.
  ASSERT_EQ(held.wait_for(15s), std::future_status::ready);
  const json got = held.get();
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["call"], call);
  EXPECT_TRUE(got.contains("limits"));

  // A call queued before the poll is handed out at once, and only once.
  const std::string second = ws.dev("/dev/computer/calls", R"(["read","~/a.txt"])")["id"];
  EXPECT_EQ(body_of(ws.api("POST", "/api/computer/next?wait=20"))["id"], second);
  EXPECT_FALSE(body_of(ws.api("POST", "/api/computer/next?wait=0")).contains("id"));

  // The workspace forgetting the computer ends a held poll with 401.
  auto forgotten =
      std::async(std::launch::async, [&] { return ws.api("POST", "/api/computer/next?wait=20"); });
  ASSERT_TRUE(ws.wait_for_polls(1));
  ws.dev("/dev/computer/forget");
  ASSERT_EQ(forgotten.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(forgotten.get()->status, 401);
}

TEST(DevWorkspaceComputerApi, WantedUntilCancelledAndResultsAndLogLinesAreListed) {
  Workspace ws;
  ws.link();
  const std::string taken = ws.dev("/dev/computer/calls", R"({"tool":"list","path":"~"})")["id"];
  const std::string queued = ws.dev("/dev/computer/calls", R"({"tool":"find","path":"~"})")["id"];
  // Calls are handed out in the order they were queued, so this leaves one call taken and one
  // still queued, and the cancels below cover both states.
  ASSERT_EQ(body_of(ws.api("POST", "/api/computer/next?wait=0"))["id"], taken);

  const auto wanted = [&](const std::string& id) {
    // The same path serves two purposes: a post without a body asks whether the call is still
    // wanted, and a post with a body delivers its result.
    return body_of(ws.api("POST", "/api/computer/calls/" + id));
  };
  EXPECT_EQ(wanted(taken), (json{{"wanted", true}}));
  ws.dev("/dev/computer/calls/" + taken + "/cancel");
  ws.dev("/dev/computer/calls/" + queued + "/cancel");
  EXPECT_EQ(wanted(taken), (json{{"wanted", false}}));
  // An unknown id is simply not wanted, while a result posted for it further down gets 404.
  EXPECT_EQ(wanted("call-99"), (json{{"wanted", false}}));
  // A cancelled call that was still queued is never handed out.
  EXPECT_FALSE(body_of(ws.api("POST", "/api/computer/next?wait=0")).contains("id"));

  const json result = {{"ok", false},
                       {"title", "Look in ~"},
                       {"answer", "refused"},
                       {"error", "It was stopped before it was answered."}};
  // The call was cancelled above, yet its result is still accepted and listed.
  EXPECT_EQ(ws.api("POST", "/api/computer/calls/" + taken, key, result.dump())->status, 200);
  EXPECT_EQ(ws.api("POST", "/api/computer/calls/call-99", key, result.dump())->status, 404);
  EXPECT_EQ(ws.api("POST", "/api/computer/calls/" + taken, key, "not json")->status, 400);
  const json results = ws.dev("GET /dev/computer/results");
  // Of the three result posts only the first was accepted, so the 404 and the 400 must have stored
  // nothing.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], taken);
  EXPECT_EQ(results[0]["result"], result);

  EXPECT_EQ(ws.api("POST", "/api/computer/log", key, R"({"what":"Opened ~/Work"})")->status, 200);
  EXPECT_EQ(ws.api("POST", "/api/computer/log", key, R"({"line":"x"})")->status, 400);
  const json lines = ws.dev("GET /dev/computer/log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["what"], "Opened ~/Work");
}

TEST(DevWorkspaceComputerApi, InjectedFailuresAnswerTheNextRequestsThenStop) {
  Workspace ws;
  ws.link();
  const struct {
    int status;
    bool empty;
  } cases[] = {{500, false}, {503, false}, {401, false}, {302, true}, {200, true}, {204, true}};
  for (const auto& c : cases) {
    // With count=2 the two polls in the loop get the injected status and the third, after it, gets
    // the ordinary 200. For 401 this also shows that the injected refusal does not unlink the
    // computer.
    ws.dev("/dev/computer/fail?on=next&count=2&status=" + std::to_string(c.status));
    for (int i = 0; i < 2; ++i) {
      const auto res = ws.api("POST", "/api/computer/next?wait=0");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body.empty(), c.empty) << c.status;
      // The client does not follow redirects by default, so the 302 itself is visible here.
      if (c.status == 302) {
        EXPECT_TRUE(res->has_header("Location"));
      }
    }
    EXPECT_EQ(ws.api("POST", "/api/computer/next?wait=0")->status, 200) << c.status;
  }

  // A failure aimed at the result post leaves the still-wanted check alone.
  const std::string id = ws.dev("/dev/computer/calls", R"({"tool":"list","path":"~"})")["id"];
  // No count is given, and the posts below show that one failure is injected: the first result
  // gets 500, the second 200.
  ws.dev("/dev/computer/fail?on=result&status=500");
  EXPECT_EQ(ws.api("POST", "/api/computer/calls/" + id)->status, 200);
  EXPECT_EQ(ws.api("POST", "/api/computer/calls/" + id, key, "{}")->status, 500);
  EXPECT_EQ(ws.api("POST", "/api/computer/calls/" + id, key, "{}")->status, 200);

  // In turn: a status out of range, an unknown target, a negative count and no status at all.
  for (const char* bad : {"status=99", "status=500&on=nowhere", "status=500&count=-1", "count=1"})
    EXPECT_EQ(ws.client().Post(std::string("/dev/computer/fail?") + bad)->status, 400) << bad;
}

TEST(DevWorkspaceComputerApi, LimitsAreSentAsSetOrLeftOut) {
  Workspace ws;
  ws.link();
  const json look = {{"level", "look"}, {"may_skip", false}, {"whole", false}};
  ws.dev("/dev/computer/limits", look.dump());
  EXPECT_EQ(body_of(ws.api("GET", "/api/computer/me"))["limits"], look);
  EXPECT_EQ(body_of(ws.api("POST", "/api/computer/next?wait=0"))["limits"], look);

  // An empty body clears the limits. The field is then left out, not sent as null, so an idle poll
  // answers with an empty object.
  ws.dev("/dev/computer/limits");
  EXPECT_FALSE(body_of(ws.api("GET", "/api/computer/me")).contains("limits"));
  EXPECT_EQ(body_of(ws.api("POST", "/api/computer/next?wait=0")), json::object());
}

// A second workspace on a port a running one holds stops at once with a line saying so, instead
// of sharing the port (and its requests) with the first.
TEST(DevWorkspace, ATakenPortStopsItWithALine) {
  Workspace first;
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t second = fork();
  if (second == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    const std::string port = std::to_string(first.port());
    execl(DEV_WORKSPACE_BINARY, DEV_WORKSPACE_BINARY, "--port", port.c_str(), nullptr);
    _exit(127);
  }
  // The reader below stops at end of file, which comes only when no write end is left open,
  // including this one.
  close(err[1]);
  // A second that did bind runs on: it is stopped after a bounded wait and the test fails.
  std::future<std::string> said = std::async(std::launch::async, [fd = err[0]] {
    std::string text;
    char chunk[256];
    // Reading on its own thread keeps the pipe drained while the main thread polls for the exit.
    // The loop ends when the second process does.
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return text;
  });
  int status = 0;
  pid_t ended = 0;
  // One hundred pauses of 100 ms give the second process about ten seconds. With WNOHANG, waitpid
  // returns 0 while it still runs and its pid once it has ended.
  for (int i = 0; i < 100 && ended == 0; ++i) {
    ended = waitpid(second, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(100ms);
  }
  if (ended == 0) {
    // The kill also closes the pipe, without which said.get() would block. ended stays 0, so the
    // expectation below still fails.
    kill(second, SIGKILL);
    waitpid(second, &status, 0);
  }
  EXPECT_NE(ended, 0) << "the second workspace kept running on the taken port";
  // Exit status 1 tells the program's own refusal from the 127 of a failed execl and from death by
  // a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  // All of stderr is compared, so any extra output fails the test as well.
  EXPECT_EQ(said.get(), "dev-workspace: port " + std::to_string(first.port()) +
                            " on 127.0.0.1 is already in use (is another development workspace "
                            "running?)\n");
  // The first still answers.
  EXPECT_EQ(first.client().Get("/")->status, 200);
}

}  // namespace
