// The cost of one `desk_view`, which the computer access page asks for every 3 seconds: the Desk
// read under its lock into the view object, and the object written as the JSON text the page
// receives. Median and 99th percentile over many runs, for a usual Desk (3 folders, 2 "always"
// answers) and a large one (200 folders, 200 answers).
//
//   bench_desk_view [runs]
#include "link/computer_access.hpp"
#include "link/desk.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

desk::Station station_with(int folders, int answers) {
  desk::Station station;
  (void)station.desk->with([&](desk::Desk& d) {
    d.saved.link = desk::Link{"https://ledra.example.com", "c-1", "Desk at work", "key"};
    d.limits = desk::Limits{desk::Level::full, true, true};
    for (int i = 0; i < folders; ++i)
      d.saved.rules.folders.push_back(
          {"/home/sam/Projects/customer-" + std::to_string(i) + "/documents", desk::Level::change});
    for (int i = 0; i < answers; ++i)
      d.saved.rules.always.push_back({"/home/sam/Projects/customer-" + std::to_string(i),
                                      desk::ActionKind::run, "npm run build -- --mode production"});
  });
  return station;
}

void measure(const char* name, const desk::Station& station, int runs) {
  std::vector<double> us;
  us.reserve(std::size_t(runs));
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto view = vellora::link::desk_view(station, false, "This computer");
    const std::string text = view->dump();
    const auto end = Clock::now();
    bytes = text.size();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%s: median_us=%.1f p99_us=%.1f bytes=%zu\n", name, us[us.size() / 2],
              us[us.size() * 99 / 100], bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  measure("usual (3 folders, 2 answers)", station_with(3, 2), runs);
  measure("large (200 folders, 200 answers)", station_with(200, 200), runs / 10);
  std::printf("goal: under 1000 us for one view\n");
  return 0;
}
