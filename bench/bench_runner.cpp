// Times running `true` through the command runner against starting `/bin/sh -c true` directly
// and waiting for it. Usage: bench_runner FOLDER [RUNS]
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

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

  const auto direct_start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
    char* args[] = {sh, c, t, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
  }
  const double direct =
      std::chrono::duration<double, std::milli>(Clock::now() - direct_start).count() / runs;

  const auto runner_start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto out = command::run(folder, "true", folder / "scratch", 60, nullptr);
    if (!out || out->code != 0) {
      std::fprintf(stderr, "run failed\n");
      return 1;
    }
  }
  const double runner =
      std::chrono::duration<double, std::milli>(Clock::now() - runner_start).count() / runs;

  std::printf("runs=%d sh_c_true_ms=%.3f runner_ms=%.3f overhead_ms=%.3f ratio=%.2f\n", runs,
              direct, runner, runner - direct, runner / direct);
  return 0;
}
