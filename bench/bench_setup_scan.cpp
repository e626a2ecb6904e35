// The set-up search over a generated home of 200,000 files in 20,000 folders, against GNU find
// doing the same pruning walk (hidden names, tool and package folders, the two application-data
// names, the set-up kinds), both timed in this one run. Medians of warm runs and their ratio.
// Usage: bench_setup_scan [WORK_FOLDER] [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "vellora/agent/setup_walk.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// 200 departments of 100 folders of 10 files; one file in 20 is of a set-up kind (10,000 in all,
// under the 20,000-file limit, so the walk goes through everything). Some folders are projects,
// packages, tool folders or hidden, for both walks to prune.
void make_home(const fs::path& home) {
  const char* kinds[] = {"xlsx", "pdf", "txt", "csv"};
  const char* others[] = {"js", "log", "json", "bin", "odt", "zip", "docm"};
  for (int a = 0; a < 200; ++a) {
    for (int b = 0; b < 100; ++b) {
      std::string name = "project" + std::to_string(b);
      if (b == 97) name = "Library" + std::to_string(a) + ".app";
      if (b == 98) name = "node_modules";
      if (b == 99) name = ".cache";
      const fs::path folder = home / ("dept" + std::to_string(a)) / name;
      fs::create_directories(folder);
      if (b == 96) touch(folder / "package.json");
      for (int f = 0; f < 10; ++f) {
        const int n = (a * 100 + b) * 10 + f;
        const std::string ext = n % 20 == 0 ? kinds[n / 20 % 4] : others[n % 7];
        touch(folder / ("file" + std::to_string(f) + "." + ext));
      }
    }
  }
}

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vellora-bench-setup-scan";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path home = work / "home";
  fs::remove_all(work);
  make_home(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

  desk::Scope scope;
  scope.grants = {desk::FolderGrant{home, desk::Level::look}};
  scope.blocked = {work / "app"};
  scope.limits.level = desk::Level::look;

  std::string kinds;
  for (const auto& kind : desk::setup_kinds())
    kinds += (kinds.empty() ? "" : " -o ") + std::string("-iname '*.") + kind + "'";
  const std::string find =
      "find '" + home.string() +
      "' -mindepth 1 \\( -name '.*' -o -name '~$*' -o -iname '*.app' -o -iname '*.framework' -o "
      "-iname node_modules -o -iname target -o -iname __pycache__ -o -iname applications -o "
      "-iname appdata \\) -prune -o -type f \\( " +
      kinds +
      " -o -iname '*password*' \\) -print "
      "> /dev/null";

  // The walk alone, without the name tests: a floor for any walk that looks at every entry.
  const std::string bare =
      "find '" + home.string() +
      "' -mindepth 1 \\( -name '.*' -o -name node_modules -o -name '*.app' \\) -prune -o -type f "
      "-print > /dev/null";

  desk::ScanResult last;
  (void)desk::scan_for_setup(scope);  // warm the caches for both
  if (std::system(find.c_str()) != 0) return 1;
  std::vector<double> ours, theirs, floor;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(seconds_of([&] { last = desk::scan_for_setup(scope); }));
    theirs.push_back(seconds_of([&] { (void)std::system(find.c_str()); }));
    floor.push_back(seconds_of([&] { (void)std::system(bare.c_str()); }));
  }
  const double o = median(ours), t = median(theirs), b = median(floor);
  std::printf("home: 200,000 files in 20,000 folders (+200 departments); median of %d warm runs\n",
              runs);
  std::printf("scan: %zu files found, %llu folders, %llu seen, %llu projects, more %s\n",
              last.files.size(), static_cast<unsigned long long>(last.folders),
              static_cast<unsigned long long>(last.seen),
              static_cast<unsigned long long>(last.projects), last.more ? "true" : "false");
  std::printf("desk_scan walk  %.3f s\n", o);
  std::printf("GNU find        %.3f s   ratio ours/find = %.2f\n", t, o / t);
  std::printf("find, no names  %.3f s   ratio ours/bare find = %.2f\n", b, o / b);
  fs::remove_all(work);
  return 0;
}
