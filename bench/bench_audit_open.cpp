// Writes an action log of N entries shaped like the app's own, then times opening and checking
// it: the median of ROUNDS opens. With ROUNDS 0 it only writes; `bench_audit_open --open FILE N`
// opens it once and prints that time, for a script that takes turns with other programs.
// Usage: bench_audit_open FILE [N [ROUNDS]] | bench_audit_open --open FILE N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vellora/agent/audit.hpp"

namespace {

// Seconds to open and check the log, or a negative number when it fails.
double open_once(const std::string& path, std::uint64_t n) {
  const auto start = std::chrono::steady_clock::now();
  auto log = audit::open(path, "bench-desk");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!log || log->next_seq != n) {
    std::fprintf(stderr, "open failed: %s\n",
                 log ? "wrong count" : audit::describe_error(log.error()).c_str());
    return -1;
  }
  return s;
}

void report(std::uint64_t n, double s) {
  std::printf("entries=%llu open_s=%.4f entries_per_s=%.0f\n", static_cast<unsigned long long>(n),
              s, static_cast<double>(n) / s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--open") {
    const double s = open_once(argv[2], std::stoull(argv[3]));
    if (s < 0) return 1;
    report(std::stoull(argv[3]), s);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_audit_open FILE [N [ROUNDS]] | --open FILE N\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::uint64_t n = argc > 2 ? std::stoull(argv[2]) : 100'000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;

  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    audit::Entry e;
    e.device = "bench-desk";
    e.prev = audit::zero_hash();
    for (std::uint64_t i = 0; i < n; ++i) {
      e.seq = i;
      e.at_ms = 1'767'000'000'000 + i;
      e.kind = "step";
      e.data = nlohmann::json{
          {"title", "Changed report " + std::to_string(i) + ".txt"},
          {"path", "/home/ann/Documents/reports/report-" + std::to_string(i) + ".txt"},
          {"to", nullptr},
          {"answer", "once"},
          {"sha256", audit::zero_hash()},
          {"bytes", 1000 + i}};
      e.hash = audit::entry_hash(e);
      out << audit::entry_json(e).dump() << '\n';
      e.prev = e.hash;
    }
  }
  if (rounds <= 0) return 0;

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const double s = open_once(path, n);
    if (s < 0) return 1;
    times.push_back(s);
  }
  std::sort(times.begin(), times.end());
  const std::size_t k = times.size();
  report(n, k % 2 ? times[k / 2] : (times[k / 2 - 1] + times[k / 2]) / 2);
  return 0;
}
