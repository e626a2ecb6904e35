// Times running `true` through the command runner against starting `/bin/sh -c true` directly
// and waiting for it, with the reaper in a namespace of its own (where the system allows) and
// without one, the three taking turns (medians of alternating runs); then how long ending a tree
// of TREE processes (half of them in sessions of their own) takes after the stop.
// Usage: bench_runner FOLDER [RUNS] [TREE]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "vellora/agent/command.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using desk::platform::Isolation;

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

double direct_once() {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* args[] = {sh, c, t, nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  return since_ms(start);
}

double runner_once(const std::filesystem::path& folder, Isolation isolation) {
  desk::platform::set_isolation_for_tests(isolation);
  const auto start = Clock::now();
  auto out = command::run(folder, "true", folder / "scratch", 60, nullptr);
  const double took = since_ms(start);
  if (!out || out->code != 0) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  return took;
}

// Milliseconds from the stop to the answer, for a tree of `size` processes.
double tree_end_ms(const std::filesystem::path& folder, int size) {
  const auto ready = folder / "ready";
  std::filesystem::remove(ready);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    while (!std::filesystem::exists(ready))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopped_at = Clock::now();
    stop->store(true);
  });
  const std::string line = "i=0; while [ $i -lt " + std::to_string(size / 2) +
                           " ]; do sleep 1000 & setsid sleep 1000 & i=$((i+1)); done; "
                           "touch ready; sleep 1000";
  auto out = command::run(folder, line, folder / "scratch", 600, stop);
  const auto returned = Clock::now();
  stopper.join();
  if (!out || !out->stopped) {
    std::fprintf(stderr, "tree run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(returned - stopped_at).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_runner FOLDER [RUNS] [TREE]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 200;
  const int tree = argc > 3 ? std::stoi(argv[3]) : 4000;

  std::vector<double> direct, in_namespace, without;
  for (int i = 0; i < runs; ++i) {
    direct.push_back(direct_once());
    in_namespace.push_back(runner_once(folder, Isolation::automatic));
    without.push_back(runner_once(folder, Isolation::without_namespaces));
  }
  const double d = median(direct);
  const struct {
    const char* name;
    Isolation isolation;
    double runner;
  } ways[] = {{"namespace", Isolation::automatic, median(in_namespace)},
              {"no_namespace", Isolation::without_namespaces, median(without)}};
  for (const auto& way : ways) {
    desk::platform::set_isolation_for_tests(way.isolation);
    const double ended = tree > 0 ? tree_end_ms(folder, tree) : 0;
    std::printf(
        "%s: runs=%d sh_c_true_ms=%.3f runner_ms=%.3f overhead_ms=%.3f ratio=%.2f "
        "tree=%d tree_end_ms=%.1f\n",
        way.name, runs, d, way.runner, way.runner - d, way.runner / d, tree, ended);
  }
  return 0;
}
