// The computer link's own cost.
//
//   bench_link round-trip [calls]   a call handed out on a poll the workspace (on 127.0.0.1) is
//                                   holding, until its result arrives there: a look call, a 14 KB
//                                   and a 20 KB read, taken in turn (medians), each against the
//                                   agent's own planning and carrying out of the same call in
//                                   process, measured in the same turn
//   bench_link idle [seconds]       a linked link with nothing to do, in a child process: its
//                                   requests a minute and its CPU time
//
// The workspace is served by this program (cpp-httplib), as a web server answers: without Nagle's
// wait, keeping connections open, and uncompressed (the link offers no compression). The link is
// the program's own call loop with its action log in a temporary data folder.
#include "link/action_log.hpp"
#include "link/desk.hpp"
#include "link/link_app.hpp"
#include "link/linking.hpp"
#include "link/run_call.hpp"
#include "link_folders.hpp"
#include "vellora/agent/execute.hpp"
#include "vellora/agent/plan.hpp"

#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace vellora::link;

// Hands out queued calls at once, holds an idle poll for `hold`, notes when each result came.
struct Workspace {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, nlohmann::json>> queue;
  std::vector<Clock::time_point> results;
  std::set<int> connections;  // the link's client ports seen
  int polls = 0;
  int held = 0;  // polls being held now
  bool stopping = false;
  std::chrono::milliseconds hold{20000};

  Workspace() {
    server.Post("/api/computer/next", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++polls;
      connections.insert(req.remote_port);
      ++held;
      changed.notify_all();
      changed.wait_for(lock, hold, [this] { return stopping || !queue.empty(); });
      --held;
      nlohmann::json answer = {{"limits", {{"level", "full"}, {"may_skip", false}}}};
      if (!queue.empty()) {
        answer["id"] = queue.front().first;
        answer["call"] = queue.front().second;
        queue.pop_front();
      }
      res.set_content(answer.dump(), "application/json");
    });
    server.Post(R"(/api/computer/calls/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const auto now = Clock::now();
                  {
                    std::lock_guard lock(mutex);
                    connections.insert(req.remote_port);
                    if (!req.body.empty()) results.push_back(now);
                  }
                  changed.notify_all();
                  res.set_content("{\"wanted\":true}", "application/json");
                });
    // As a real web server answers: without waiting to fill a packet.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1 << 30);
    server.set_keep_alive_timeout(120);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Workspace() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The link's folders, with 20 small files and the two files read in the granted folder.
struct Folders : test::LinkFolders {
  Folders() {
    for (int i = 0; i < 20; ++i) std::ofstream(root / ("file" + std::to_string(i) + ".txt")) << i;
    std::ofstream(root / "read-14k.txt") << std::string(14 * 1000, 'a');
    std::ofstream(root / "read-20k.txt") << std::string(20 * 1000, 'a');
    // The action log goes to the data folder of the program named below.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8() + "/xdg");
  }
};

std::shared_ptr<LinkApp> make_link(const Folders& f, const std::string& base, QThreadPool* pool) {
  auto app = std::make_shared<LinkApp>();
  app->pool = pool;
  app->folders = [&f]() -> std::expected<AppFolders, QString> {
    return AppFolders{f.data, f.config};
  };
  const bool no_log = qEnvironmentVariableIsSet("BENCH_NO_LOG");
  app->log_action = [no_log](std::string_view kind,
                             nlohmann::json data) -> std::expected<void, QString> {
    if (no_log) return {};
    return vellora::link::log_action(QStringLiteral("bench.link"), kind, std::move(data));
  };
  app->desk_client = [] { return desk_client(); };
  app->device_name = [] { return std::string("bench"); };
  (void)app->station.desk->with([&](desk::Desk& d) {
    d.saved.link = desk::Link{base, "c", "bench", "vlk_bench-key"};
    d.saved.rules.folders = {desk::FolderGrant{f.root, desk::Level::full}};
  });
  return app;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Kind {
  const char* name;
  nlohmann::json call;
  std::vector<double> trips;  // handed out on a held poll until the result arrived
  std::vector<double> agent;  // the agent alone, in process
};

int round_trip(int calls, int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  Folders f;
  Workspace ws;
  QThreadPool pool;
  auto app = make_link(f, ws.base(), &pool);
  std::vector<Kind> kinds = {
      {"look call (list of 22 entries)", {{"tool", "list"}, {"path", f.root.string()}}, {}, {}},
      {"read of 14 KB", {{"tool", "read"}, {"path", (f.root / "read-14k.txt").string()}}, {}, {}},
      {"read of 20 KB", {{"tool", "read"}, {"path", (f.root / "read-20k.txt").string()}}, {}, {}},
  };
  auto scope = desk_scope(*app);
  scope->limits = desk::Limits{desk::Level::full, false, false};

  std::vector<double> logging;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    (void)app->log_action("step", nlohmann::json{{"title", "x"}});
    logging.push_back(ms_since(start));
  }

  start_call_loop(app);
  const int warm = 5;
  int id = 0;
  for (int round = 0; round < calls + warm; ++round) {
    // The kinds take turns, each round starting with the next one, so a drift of the machine
    // reaches all of them alike.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = kinds[(k + std::size_t(round)) % kinds.size()];
      const auto decoded = desk::decode<desk::Call>(*desk::parse_json(kind.call.dump()));
      const auto alone_start = Clock::now();
      auto plan = desk::plan_call(*scope, *decoded);
      const bool done = plan && desk::run_call(*scope, *decoded, *plan, nullptr).has_value();
      const double alone = ms_since(alone_start);
      if (!done) {
        std::fprintf(stderr, "the agent refused the %s\n", kind.name);
        return 1;
      }

      // Only a poll the workspace holds: the call goes out on its answer.
      for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::lock_guard lock(ws.mutex);
        if (ws.held > 0) break;
      }
      std::size_t before;
      Clock::time_point start;
      {
        std::lock_guard lock(ws.mutex);
        before = ws.results.size();
        start = Clock::now();
        ws.queue.push_back({"c" + std::to_string(id++), kind.call});
      }
      ws.changed.notify_all();
      for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::lock_guard lock(ws.mutex);
        if (ws.results.size() > before) {
          // The first rounds warm the connection and the log.
          if (round >= warm) {
            kind.trips.push_back(ms_since(start, ws.results.back()));
            kind.agent.push_back(alone);
          }
          break;
        }
      }
    }
  }
  app->station.generation->fetch_add(1);
  std::printf("medians of %d alternating rounds, each call handed out on a held poll\n", calls);
  for (const Kind& kind : kinds) {
    const double trip = median_ms(kind.trips), alone = median_ms(kind.agent);
    std::printf("%-32s round trip %7.3f ms, agent alone %7.3f ms, link's own cost %7.3f ms\n",
                kind.name, trip, alone, trip - alone);
  }
  std::printf("read of 20 KB / read of 14 KB, round trips: %.2fx\n",
              median_ms(kinds[2].trips) / median_ms(kinds[1].trips));
  std::printf("one action-log entry:             %.3f ms\n", median_ms(logging));
  {
    std::lock_guard lock(ws.mutex);
    std::printf("connections the link opened:      %zu\n", ws.connections.size());
  }
  return 0;
}

// The linked link with nothing to do, in its own process.
int idle_link(const std::string& base, int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  Folders f;
  QThreadPool pool;
  auto app = make_link(f, base, &pool);
  start_call_loop(app);
  return QCoreApplication::exec();
}

int idle(int seconds, char** argv) {
  Workspace ws;
  const std::string base = ws.base();
  const pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", argv[0], "idle-link", base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int polls;
  {
    std::lock_guard lock(ws.mutex);
    polls = ws.polls;
  }
  kill(child, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("idle for %d s: %d requests (%.2f a minute), CPU %.3f s (%.3f %%)\n", seconds, polls,
              polls * 60.0 / seconds, cpu, 100.0 * cpu / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "round-trip";
  const int n = argc > 2 && mode != "idle-link" ? std::atoi(argv[2]) : 0;
  if (mode == "round-trip") return round_trip(n > 0 ? n : 200, argc, argv);
  if (mode == "idle") return idle(n > 0 ? n : 180, argv);
  if (mode == "idle-link" && argc > 2) return idle_link(argv[2], argc, argv);
  std::fprintf(stderr, "usage: bench_link round-trip [calls] | idle [seconds]\n");
  return 2;
}
