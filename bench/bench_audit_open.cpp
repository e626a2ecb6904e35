// Writes an action log of N entries shaped like the app's own, then times opening and checking
// it. Usage: bench_audit_open FILE [N]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "vellora/agent/audit.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_audit_open FILE [N]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::uint64_t n = argc > 2 ? std::stoull(argv[2]) : 100'000;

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

  double best = 1e100;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto log = audit::open(path, "bench-desk");
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!log || log->next_seq != n) {
      std::fprintf(stderr, "open failed: %s\n",
                   log ? "wrong count" : audit::describe_error(log.error()).c_str());
      return 1;
    }
    best = std::min(best, s);
  }
  std::printf("entries=%llu open_s=%.4f entries_per_s=%.0f\n", static_cast<unsigned long long>(n),
              best, static_cast<double>(n) / best);
  return 0;
}
