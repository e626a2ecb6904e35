// Times running `true` through the command runner against starting `/bin/sh -c true` directly
// and waiting for it: the two in turn, medians. Usage: bench_runner FOLDER [RUNS]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vellora/agent/command.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_runner FOLDER [RUNS]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 200;
  using Clock = std::chrono::steady_clock;

  // The two take turns, so a drift of a busy machine reaches both alike; medians.
  std::vector<double> direct_ms, runner_ms;
  for (int i = 0; i < runs; ++i) {
    const auto direct_start = Clock::now();
    char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
    char* args[] = {sh, c, t, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    direct_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - direct_start).count());

    const auto runner_start = Clock::now();
    auto out = command::run(folder, "true", folder / "scratch", 60, nullptr);
    if (!out || out->code != 0) {
      std::fprintf(stderr, "run failed\n");
      return 1;
    }
    runner_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - runner_start).count());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
  };
  const double direct = median(direct_ms), runner = median(runner_ms);

  std::printf("runs=%d sh_c_true_ms=%.3f runner_ms=%.3f overhead_ms=%.3f ratio=%.2f\n", runs,
              direct, runner, runner - direct, runner / direct);
  return 0;
}
