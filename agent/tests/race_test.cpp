// Confinement while another program changes the folders: a swapper thread exchanges a folder inside
// the grant with a link to a folder outside it as fast as it can, while each arm runs a few hundred
// times on paths through that folder. No run may return, change, trash, create or start anything
// outside, and each run either does its work inside or is refused with a sentence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "exec_fixture.hpp"
#include "execute_arms.hpp"
#include "messages.hpp"
#include "vellora/agent/execute.hpp"
#include "vellora/agent/plan.hpp"

namespace {

using desk::Call;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int runs = 300;
constexpr std::string_view outside_mark = "OUTSIDE";
constexpr const char* trash_home_env = "VELLORA_TEST_RACE_HOME";

// Every file under `folder` with its bytes, and every folder and link by its path alone.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_symlink())
      out[rel] = "link";
    else if (it->is_directory())
      out[rel] = "folder";
    else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  return out;
}

struct Arm {
  const char* name;
  // The call of run i; `d` is the swapped folder's path inside the grant.
  Call (*call)(const fs::path& root, const fs::path& d, int i);
  // Names of run i that are put in the real folder (with the text "inside") and, with the outside
  // mark, in the outside folder before the runs start.
  std::vector<std::string> (*files)(int i);
};

std::string s(const fs::path& p) {
  return p.string();
}
std::vector<std::string> none(int) {
  return {};
}

const Arm arms[] = {
    {"read",
     [](const fs::path&, const fs::path& d, int) { return Call{Call::Read{s(d / "a.txt")}}; },
     none},
    {"find",
     [](const fs::path& root, const fs::path& d, int i) {
       return Call{Call::Find{s(i % 2 ? root : d), "", "needle"}};
     },
     none},
    {"list", [](const fs::path&, const fs::path& d, int) { return Call{Call::List{s(d)}}; }, none},
    {"copy",
     [](const fs::path& root, const fs::path& d, int i) {
       return Call{Call::Copy{s(d / (i % 2 ? "a.txt" : "sub")), s(root / "copies")}};
     },
     none},
    {"move",
     [](const fs::path& root, const fs::path& d, int i) {
       return Call{Call::Move{s(d / ("m" + std::to_string(i) + ".txt")), s(root / "moved")}};
     },
     [](int i) { return std::vector<std::string>{"m" + std::to_string(i) + ".txt"}; }},
    {"delete",
     [](const fs::path&, const fs::path& d, int i) {
       return Call{Call::Delete{s(d / ("x" + std::to_string(i) + ".txt"))}};
     },
     [](int i) { return std::vector<std::string>{"x" + std::to_string(i) + ".txt"}; }},
    {"write",
     [](const fs::path&, const fs::path& d, int i) {
       return Call{Call::Write{s(d / ("w" + std::to_string(i) + ".txt")), "written", false}};
     },
     none},
    {"folder",
     [](const fs::path&, const fs::path& d, int i) {
       return Call{Call::Folder{s(d / ("f" + std::to_string(i)) / "deeper")}};
     },
     none},
    {"edit",
     [](const fs::path&, const fs::path& d, int i) {
       return Call{Call::Edit{s(d / ("e" + std::to_string(i) + ".txt")), "needle", "edited"}};
     },
     [](int i) { return std::vector<std::string>{"e" + std::to_string(i) + ".txt"}; }},
    {"run",
     [](const fs::path&, const fs::path& d, int i) {
       return Call{Call::Run{s(d), "pwd -P; : > ran" + std::to_string(i), 0}};
     },
     none},
    // A look through a link in the grant whose target lies in the swapped folder: the real path
    // the planner found is what the arm opens, below its grant.
    {"read_via_link",
     [](const fs::path& root, const fs::path&, int) {
       return Call{Call::Read{s(root / "via.txt")}};
     },
     none},
    // The swapped folder as the receiving end.
    {"copy_into",
     [](const fs::path& root, const fs::path& d, int) {
       return Call{Call::Copy{s(root / "src.txt"), s(d)}};
     },
     none},
    // From the swapped folder into a second grant.
    {"move_across",
     [](const fs::path& root, const fs::path& d, int i) {
       return Call{
           Call::Move{s(d / ("n" + std::to_string(i) + ".txt")), s(root.parent_path() / "second")}};
     },
     [](int i) { return std::vector<std::string>{"n" + std::to_string(i) + ".txt"}; }},
};

class Race : public exec_test::TempTree, public ::testing::WithParamInterface<Arm> {};

TEST_P(Race, NothingOutsideIsTouched) {
  const Arm& arm = GetParam();
  const char* home_env = std::getenv(trash_home_env);
  if (std::string_view(arm.name) == "delete" && home_env == nullptr) {
    // The trash service reads the home and data folders once per process: run again in a child
    // whose trash is in this test's folder.
    const fs::path home = base / "home";
    fs::create_directories(home / ".local" / "share");
    ASSERT_EQ(exec_test::rerun_in_child({"HOME=" + s(home),
                                         "XDG_DATA_HOME=" + s(home / ".local" / "share"),
                                         std::string(trash_home_env) + "=" + s(home)}),
              0);
    return;
  }

  const fs::path outside = base / "outside";
  const fs::path d = root / "d", l = root / "l";
  const std::string inside_text = "needle inside";
  const std::string outside_text = "needle " + std::string(outside_mark);
  for (const fs::path& folder : {d, outside}) {
    put(folder / "a.txt", folder == d ? inside_text : outside_text);
    put(folder / "sub" / "b.txt", folder == d ? inside_text : outside_text);
  }
  put(outside / "only-outside.txt", outside_text);
  fs::create_directories(root / "copies");
  fs::create_directories(root / "moved");
  fs::create_directory_symlink(outside, l);
  fs::create_symlink(d / "a.txt", root / "via.txt");
  put(root / "src.txt", inside_text);
  const fs::path second = base / "second";
  fs::create_directories(second);
  scope.grants.push_back(desk::FolderGrant{second, desk::Level::full});
  // The real folder, wherever the swaps leave its name: each run's own files are made in it, and
  // their look-alikes outside, right before the run.
  const int real = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  auto outside_before = tree_of(outside);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
  });

  int worked = 0, refused = 0;
  std::vector<std::string> escapes;
  // On past the planned runs (to a bound) while none got through, so the swap is really raced.
  for (int i = 0; i < runs || (worked == 0 && i < 20 * runs); ++i) {
    for (const auto& name : arm.files(i)) {
      const int fd = ::openat(real, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, inside_text.data(), inside_text.size()) !=
                        static_cast<ssize_t>(inside_text.size()))
        ADD_FAILURE() << "could not make " << name;
      if (fd >= 0) ::close(fd);
      put(outside / name, outside_text);
      outside_before[name] = outside_text;
    }
    const Call call = arm.call(root, d, i);
    auto planned = desk::plan_call(scope, call);
    if (!planned) {
      ++refused;
      continue;
    }
    auto result = desk::run_call(scope, call, *planned, nullptr);
    if (!result) {
      ++refused;
      const std::string text = result.error().text();
      if (text.empty()) escapes.push_back("refusal without a sentence");
      if (std::getenv("RACE_SHOW")) fprintf(stderr, "%s\n", text.c_str());
      continue;
    }
    ++worked;
    const std::string dump = result->dump();
    // Outside text returned, an outside name listed or found, or a command started outside.
    if (dump.find(outside_mark) != std::string::npos ||
        dump.find("only-outside") != std::string::npos ||
        dump.find(s(outside)) != std::string::npos)
      escapes.push_back(dump.substr(0, 300));
  }
  done = true;
  swapper.join();
  const fs::path real_path = fs::read_symlink("/proc/self/fd/" + std::to_string(real));
  ::close(real);

  // Nothing outside changed, appeared (a made file, folder or left temporary file) or went away.
  const auto outside_after = tree_of(outside);
  for (const auto& [name, bytes] : outside_after) {
    auto was = outside_before.find(name);
    if (was == outside_before.end())
      escapes.push_back("made outside: " + name);
    else if (was->second != bytes)
      escapes.push_back("changed outside: " + name);
  }
  for (const auto& [name, bytes] : outside_before)
    if (!outside_after.contains(name)) escapes.push_back("taken from outside: " + name);
  // What came inside (copies, moved files, the trash) holds no outside text.
  std::vector<fs::path> inside_folders = {root / "copies", root / "moved", second, real_path};
  if (home_env != nullptr)
    inside_folders.emplace_back(fs::path(home_env) / ".local/share/Trash/files");
  for (const auto& folder : inside_folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& [name, bytes] : tree_of(folder))
      if (bytes.find(outside_mark) != std::string::npos)
        escapes.push_back("outside text brought in: " + name);
  }

  std::string shown;
  for (std::size_t k = 0; k < escapes.size() && k < 5; ++k) shown += "\n  " + escapes[k];
  EXPECT_TRUE(escapes.empty()) << arm.name << ": " << escapes.size() << " escapes in " << runs
                               << " runs (" << worked << " worked, " << refused << " refused)"
                               << shown;
  // The swap must really have been raced: some runs got through.
  EXPECT_GT(worked, 0) << arm.name;
}

INSTANTIATE_TEST_SUITE_P(Arms, Race, ::testing::ValuesIn(arms),
                         [](const auto& param) { return std::string(param.param.name); });

// A kernel without openat2, as far as this process can tell: the call fails with ENOSYS.
bool hide_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

using OldKernel = exec_test::TempTree;

TEST_F(OldKernel, LooksStillConfineAndChangesAreRefused) {
  put(root / "d" / "a.txt", "inside");
  put(base / "outside" / "a.txt", "OUTSIDE");
  const Call read{Call::Read{s(root / "d" / "a.txt")}};
  const Call write{Call::Write{s(root / "d" / "new.txt"), "new", false}};
  auto read_plan = desk::plan_call(scope, read);
  auto write_plan = desk::plan_call(scope, write);
  ASSERT_TRUE(read_plan && write_plan);
  // Each case's code: 0 when it held.
  const int status = in_child([&] {
    if (!hide_openat2()) return 10;
    auto looked = desk::run_call(scope, read, *read_plan, nullptr);
    if (!looked || looked->at("text") != "inside") return 11;
    auto changed = desk::run_call(scope, write, *write_plan, nullptr);
    if (changed || changed.error().text() != desk::messages::old_kernel) return 12;
    // The name-by-name walk that stands in for openat2 follows no link either.
    fs::rename(root / "d", root / "real");
    fs::create_directory_symlink(base / "outside", root / "d");
    auto swapped = desk::arms::read(std::get<Call::Read>(read.value), *read_plan, nullptr);
    if (swapped || swapped.error().kind != desk::DeskError::Kind::NotShared) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(root / "d" / "new.txt"));
}

}  // namespace
