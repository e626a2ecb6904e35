// The computer link's own cost.
//
//   bench_link round-trip [calls]   a look call handed out by a workspace on 127.0.0.1 until its
//                                   result arrives there (median of the calls), against the agent's
//                                   own planning and carrying out of the same call in process
//   bench_link idle [seconds]       a linked link with nothing to do, in a child process: its
//                                   requests a minute and its CPU time
//
// The workspace is served by this program (cpp-httplib); the link is the program's own call loop
// with its action log in a temporary data folder.
#include "link/action_log.hpp"
#include "link/desk.hpp"
#include "link/link_app.hpp"
#include "link/linking.hpp"
#include "link/run_call.hpp"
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
  int polls = 0;
  bool stopping = false;
  std::chrono::milliseconds hold{20000};

  Workspace() {
    server.Post("/api/computer/next", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++polls;
      changed.wait_for(lock, hold, [this] { return stopping || !queue.empty(); });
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
                  if (!req.body.empty()) {
                    const auto now = Clock::now();
                    std::lock_guard lock(mutex);
                    results.push_back(now);
                  }
                  changed.notify_all();
                  res.set_content("{\"wanted\":true}", "application/json");
                });
    // As a real web server answers: without waiting to fill a packet.
    server.set_tcp_nodelay(true);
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

struct Folders {
  QTemporaryDir dir;
  fs::path root, data, config;
  Folders() {
    const fs::path base = dir.path().toStdString();
    root = base / "granted";
    data = base / "data";
    config = base / "config";
    fs::create_directories(root);
    fs::create_directories(data);
    fs::create_directories(config);
    for (int i = 0; i < 20; ++i) std::ofstream(root / ("file" + std::to_string(i) + ".txt")) << i;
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
  return v[v.size() / 2];
}

int round_trip(int calls, int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  Folders f;
  Workspace ws;
  QThreadPool pool;
  auto app = make_link(f, ws.base(), &pool);
  const nlohmann::json call = {{"tool", "list"}, {"path", f.root.string()}};

  // The agent alone, in process: the same scope and call, planned and carried out.
  auto scope = desk_scope(*app);
  scope->limits = desk::Limits{desk::Level::full, false, false};
  auto decoded = desk::decode<desk::Call>(*desk::parse_json(call.dump()));
  std::vector<double> agent;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto plan = desk::plan_call(*scope, *decoded);
    auto done = desk::run_call(*scope, *decoded, *plan, nullptr);
    agent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!done) return 1;
  }

  std::vector<double> logging;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    (void)app->log_action("step", nlohmann::json{{"title", "x"}});
    logging.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  start_call_loop(app);
  std::vector<double> trips;
  for (int i = 0; i < calls + 5; ++i) {
    std::size_t before;
    Clock::time_point start;
    {
      std::lock_guard lock(ws.mutex);
      before = ws.results.size();
      start = Clock::now();
      ws.queue.push_back({"c" + std::to_string(i), call});
    }
    ws.changed.notify_all();
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      std::lock_guard lock(ws.mutex);
      if (ws.results.size() > before) {
        // The first few warm the connection and the log.
        if (i >= 5)
          trips.push_back(
              std::chrono::duration<double, std::milli>(ws.results.back() - start).count());
        break;
      }
    }
  }
  app->station.generation->fetch_add(1);
  const double link = median_ms(trips), alone = median_ms(agent);
  std::printf("look call round trip, median of %d: %.3f ms\n", calls, link);
  std::printf("the agent alone, in process:       %.3f ms\n", alone);
  std::printf("the link's own cost:               %.3f ms\n", link - alone);
  std::printf("of which one action-log entry:     %.3f ms\n", median_ms(logging));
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
