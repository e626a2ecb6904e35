#include "vellora/agent/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "output_buffer.hpp"
#include "platform/process.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::TestDir;
using testing_support::write_all;

// The live processes (zombies aside) whose environment holds VELLORA_TEST_MARK=`mark`. A command
// may count process ids in a namespace of its own, so its processes are found by what they
// inherit rather than by the ids it prints.
std::vector<int> marked(const std::string& mark) {
  const std::string needle = "VELLORA_TEST_MARK=" + mark;
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = read_all(entry.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, needle) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

// True once no process carries the mark, waiting up to 3 seconds for the last ones to go.
bool all_gone(const std::string& mark) {
  for (int i = 0; i < 150; ++i) {
    if (marked(mark).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int pid : marked(mark)) ::kill(pid, SIGKILL);  // leave the machine as it was
  return false;
}

class CommandRun : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path scratch = dir / "data/scratch";
  // Every process of the next command gets it through this program's environment.
  std::string mark;

  void SetUp() override { next_mark(); }
  void TearDown() override {
    ::unsetenv("VELLORA_TEST_MARK");
    desk::platform::set_isolation_for_tests(desk::platform::Isolation::automatic);
  }

  void next_mark() {
    static int count = 0;
    mark = std::to_string(::getpid()) + "-" + std::to_string(++count);
    ::setenv("VELLORA_TEST_MARK", mark.c_str(), 1);
  }

  desk::DeskResult<command::CommandOutput> run(const std::string& line, std::uint64_t limit = 60,
                                               command::StopFlag stop = nullptr) {
    return command::run(dir.path(), line, scratch, limit, std::move(stop));
  }

  // Waits up to 60 seconds for the command to make the file `name`.
  bool made(const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(dir / name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

std::string pattern(std::size_t size) {
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = i % 61 == 60 ? '\n' : static_cast<char>('a' + (i * 7 + i / 61) % 26);
  return out;
}

TEST_F(CommandRun, KeepsTheNewestBytesAndSaysWhenSomeWereCut) {
  const std::string euro = "\xe2\x82\xac", bad = "\xef\xbf\xbd";
  std::string euros;
  for (int i = 0; i < 10'000; ++i) euros += euro;
  const struct {
    const char* name;
    std::string printed;
    std::string output;
    bool cut;
  } cases[] = {
      {"70,000 bytes", pattern(70'000), pattern(70'000).substr(40'000), true},
      {"45,000 bytes", pattern(45'000), pattern(45'000).substr(15'000), true},
      {"exactly 30,000 bytes", pattern(30'000), pattern(30'000), false},
      {"30,001 bytes", pattern(30'001), pattern(30'001).substr(1), true},
      {"cut inside a character", euros + "x", bad + bad + euros.substr(3) + "x", true},
      {"nothing", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir / "printed", c.printed);
    auto out = run("cat printed");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(out->output.size(), c.output.size());
    EXPECT_TRUE(out->output == c.output);
    EXPECT_EQ(out->cut, c.cut);
    EXPECT_FALSE(out->timed_out || out->stopped);
  }
}

TEST(OutputBuffer, TrimsOnlyPastSixtyThousandBytes) {
  command::OutputBuffer store(0);
  store.add(std::string(59'999, 'a'));
  store.add("b");
  EXPECT_EQ(store.size(), 60'000u);
  EXPECT_TRUE(store.gather().cut);  // more than 30,000 left at the end
  store.add("c");
  EXPECT_EQ(store.size(), 30'000u);
  const auto gathered = store.gather();
  EXPECT_TRUE(gathered.cut);
  EXPECT_EQ(gathered.bytes, std::string(29'998, 'a') + "bc");
}

TEST_F(CommandRun, BothStreamsExitCodesAndEnvironment) {
  auto both = run("printf out; printf err >&2");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->output.size(), 6u);
  EXPECT_NE(both->output.find("out"), std::string::npos);
  EXPECT_NE(both->output.find("err"), std::string::npos);

  const struct {
    const char* line;
    std::int32_t code;
  } codes[] = {{"true", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 128 + 9}};
  for (const auto& c : codes) {
    auto out = run(c.line);
    ASSERT_TRUE(out) << c.line;
    EXPECT_EQ(out->code, c.code) << c.line;
  }

  // The host's own CI value (often "true" on build machines) is replaced, not doubled.
  ::setenv("CI", "0", 1);
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  scratch = dir / "link/scratch";
  auto env = run("printf '%s|%s|%s|%s' \"$CI\" \"$NO_COLOR\" \"$npm_config_cache\" \"$(pwd -P)\"");
  ::unsetenv("CI");
  ASSERT_TRUE(env) << env.error().text();
  const fs::path real = fs::canonical(dir / "real");
  EXPECT_EQ(env->output,
            "1|1|" + (real / "scratch/npm").string() + "|" + fs::canonical(dir.path()).string());
  EXPECT_TRUE(fs::is_directory(real / "scratch"));

  // A descriptor of this program that would be inherited is not passed to the command.
  const int held = ::open(dir.path().c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(held, 0);
  const std::string probe =
      "[ -e /proc/$$/fd/" + std::to_string(held) + " ] && echo open || echo closed";
  auto fds = run(probe);
  ::close(held);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->output, "closed\n");
}

TEST_F(CommandRun, ReadingInputEndsAtOnce) {
  auto out = run("cat; read line; echo \"done $?\"", 30);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "done 1\n");
  EXPECT_EQ(out->code, 0);
  EXPECT_LT(out->ms, 5'000u);
}

TEST_F(CommandRun, TimeOutEndsTheWholeGroup) {
  auto out = run("sleep 60 & touch child; sleep 60", 1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->stopped);
  EXPECT_FALSE(out->code);
  EXPECT_GE(out->ms, 1'000u);
  EXPECT_LT(out->ms, 10'000u);
  ASSERT_TRUE(made("child"));
  EXPECT_TRUE(all_gone(mark));
}

TEST_F(CommandRun, StopEndsTheWholeGroup) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread stopper([&] {
    made("child");
    stop->store(true);
  });
  const auto before = std::chrono::steady_clock::now();
  auto out = run("sleep 60 & touch child; sleep 60", 60, stop);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->stopped);
  EXPECT_FALSE(out->timed_out);
  EXPECT_FALSE(out->code);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(all_gone(mark));

  // A flag set before the start still starts the command, and ends it at the first look.
  auto already = run("sleep 60", 60, stop);
  ASSERT_TRUE(already);
  EXPECT_TRUE(already->stopped);
  EXPECT_LT(already->ms, 5'000u);
}

// Processes that leave the command's process group, or its family line, still end with it: none
// is left (gone from /proc, or a zombie only), and with nothing holding the output open the
// answer comes without the drain wait.
TEST_F(CommandRun, EndingReachesProcessesThatLeftTheGroup) {
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"a new session", "setsid sleep 1000 & touch child; sleep 60"},
      {"a daemon that forked twice",
       "sh -c 'setsid sh -c \"sleep 1000 & touch child\" &'; sleep 60"},
      {"a process ignoring TERM",
       "trap '' TERM; setsid sh -c \"trap '' TERM HUP INT; touch child; "
       "while :; do sleep 1; done\" & sleep 60"},
  };
  for (const auto& c : cases) {
    for (const bool by_stop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_stop ? ", stopped" : ", timed out"));
      std::filesystem::remove(dir / "child");
      next_mark();
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::chrono::steady_clock::time_point ended_at;
      std::jthread stopper([&] {
        made("child");
        ended_at = std::chrono::steady_clock::now();
        if (by_stop) stop->store(true);
      });
      auto out = run(c.line, by_stop ? 60 : 2, stop);
      const auto returned = std::chrono::steady_clock::now();
      stopper.join();
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->stopped, by_stop);
      EXPECT_EQ(out->timed_out, !by_stop);
      EXPECT_FALSE(out->code);
      EXPECT_TRUE(made("child"));
      EXPECT_TRUE(all_gone(mark));
      if (by_stop)
        EXPECT_LT(returned - ended_at, std::chrono::milliseconds(2'000));
      else
        EXPECT_LT(out->ms, 2'000u + 2'000u);  // the limit, but no drain on top
    }
  }
}

using desk::platform::Isolation;

struct IsolationCase {
  const char* name;
  Isolation isolation;
};
// As root the automatic choice needs no user namespace, so one is asked for as well; without
// namespaces is the way where the system refuses them.
constexpr IsolationCase isolations[] = {
    {"automatic", Isolation::automatic},
    {"in a user namespace", Isolation::user_namespace},
    {"without namespaces", Isolation::without_namespaces},
};

// What the command sees stays as it was: its user and group, its folder, its environment, and the
// files it makes are the person's.
TEST_F(CommandRun, CommandSeesThePersonsUserFolderAndEnvironment) {
  for (const auto& c : isolations) {
    SCOPED_TRACE(c.name);
    desk::platform::set_isolation_for_tests(c.isolation);
    fs::remove(dir / "made");
    auto out =
        run("printf '%s|%s|%s|%s' \"$(id -u)\" \"$(id -g)\" \"$(pwd -P)\" \"$VELLORA_TEST_MARK\"; "
            "touch made");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(out->output, std::to_string(::geteuid()) + "|" + std::to_string(::getegid()) + "|" +
                               fs::canonical(dir.path()).string() + "|" + mark);
    struct stat made {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_gid, ::getegid());
  }
}

// The command stops or kills the process it runs under and every other helper of the runner up
// to the runner itself: the run still answers within its limit plus a few seconds, and no process
// of the command is left, also none that left the group first.
TEST_F(CommandRun, EndsWhateverTheCommandDoesToWhatEndsIt) {
  // Kills or stops $PPID, then every ancestor below this test program.
  const std::string walk_up =
      "p=$PPID; kill -$SIG $p; p=$(cut -d' ' -f4 /proc/$p/stat 2>/dev/null); "
      "while [ -n \"$p\" ] && [ \"$p\" -gt 1 ] && [ \"$p\" != \"$RUNNER\" ]; do "
      "kill -$SIG $p; p=$(cut -d' ' -f4 /proc/$p/stat 2>/dev/null); done; ";
  ::setenv("RUNNER", std::to_string(::getpid()).c_str(), 1);
  for (const auto& c : isolations) {
    desk::platform::set_isolation_for_tests(c.isolation);
    // A system that refuses namespaces gets the plain reaper, which the command can reach.
    auto probe = run("echo $PPID");
    ASSERT_TRUE(probe);
    const bool shielded = probe->output == "1\n";
    if (c.isolation == Isolation::without_namespaces) {
      EXPECT_FALSE(shielded);
    }
    for (const char* signal : {"STOP", "KILL"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + signal);
      next_mark();
      // A process in a session of its own, a daemon the reaper adopted (given a moment to be
      // seen), a process of the group, then the signals.
      const std::string line = std::string("SIG=") + signal +
                               "; setsid sleep 1000 & sh -c 'setsid sleep 1000 &'; sleep 1000 & "
                               "sleep 0.3; " +
                               walk_up + "sleep 1000";
      const auto before = std::chrono::steady_clock::now();
      auto out = run(line, 2);
      const auto took = std::chrono::steady_clock::now() - before;
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_LT(took, std::chrono::seconds(2 + 5));
      // A namespace makes both signals miss; without one, a stopped helper is ended for it at
      // the limit, and a killed one ends the run at once.
      const bool killed_helper = !shielded && std::string(signal) == "KILL";
      EXPECT_EQ(out->timed_out, !killed_helper);
      if (killed_helper) {
        EXPECT_EQ(out->code, 128 + SIGKILL);
      }
      EXPECT_TRUE(all_gone(mark));
    }
  }
  ::unsetenv("RUNNER");
}

// A tree of 4,000 processes, half of them in sessions of their own, ends within a moment of the
// stop (the precise figure is in bench/).
TEST_F(CommandRun, EndsALargeTreeAtOnce) {
  for (const auto& c : isolations) {
    SCOPED_TRACE(c.name);
    desk::platform::set_isolation_for_tests(c.isolation);
    next_mark();
    fs::remove(dir / "ready");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point stopped_at;
    std::jthread stopper([&] {
      made("ready");
      stopped_at = std::chrono::steady_clock::now();
      stop->store(true);
    });
    auto out =
        run("i=0; while [ $i -lt 2000 ]; do sleep 1000 & setsid sleep 1000 & i=$((i+1)); done; "
            "touch ready; sleep 1000",
            300, stop);
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->stopped);
    EXPECT_LT(returned - stopped_at, std::chrono::seconds(5));
    EXPECT_TRUE(all_gone(mark));
  }
}

TEST_F(CommandRun, LeftBehindProcessDelaysTheResultByTheDrainOnly) {
  auto out = run("sleep 30 & echo started");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->output, "started\n");
  EXPECT_GE(out->ms, 1'500u);
  EXPECT_LE(out->ms, 6'000u);
  const auto left = marked(mark);
  EXPECT_EQ(left.size(), 1u) << "a command that ended by itself leaves its children alone";
  for (int pid : left) ::kill(pid, SIGKILL);
}

TEST_F(CommandRun, StartsInTheFolderTheDescriptorHolds) {
  // The folder is opened, then its name is given to a link to another folder: the command still
  // starts in the folder that was opened.
  fs::create_directory(dir / "checked");
  fs::create_directory(dir / "elsewhere");
  const int fd = ::open((dir / "checked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(dir / "checked", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "checked");
  auto out = command::run(fd, dir / "checked", "pwd -P", scratch, 60, nullptr);
  ::close(fd);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->output, fs::canonical(dir / "moved").string() + "\n");

  // A descriptor that is no folder: the shell never starts, and the system says why.
  write_all(dir / "plain", "x");
  const int file = ::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  auto not_folder = command::run(file, dir / "plain", "echo ran", scratch, 60, nullptr);
  ::close(file);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().text(), "The command could not start: Not a directory");
}

TEST_F(CommandRun, Refusals) {
  auto gone = command::run(dir / "gone", "true", scratch, 60, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "The command could not start: No such file or directory");

  auto zero = run(std::string("echo safe\0; rm -rf x", 20));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "The command could not start: Invalid argument");

  write_all(dir / "plain", "x");
  auto no_scratch = command::run(dir.path(), "true", dir / "plain/scratch", 60, nullptr);
  ASSERT_FALSE(no_scratch);
  EXPECT_EQ(no_scratch.error().kind, desk::DeskError::Kind::Said);
  EXPECT_FALSE(no_scratch.error().text().empty());
}

TEST(CommandOutputJson, KeysInByteOrderAndSignedCodes) {
  command::CommandOutput ended{-1073741510, "x", false, false, false, 5};
  EXPECT_EQ(
      nlohmann::json(ended).dump(),
      R"({"code":-1073741510,"cut":false,"ms":5,"output":"x","stopped":false,"timed_out":false})");
  command::CommandOutput stopped{std::nullopt, "", true, false, true, 7};
  EXPECT_EQ(nlohmann::json(stopped).dump(),
            R"({"code":null,"cut":true,"ms":7,"output":"","stopped":true,"timed_out":false})");
}

}  // namespace
