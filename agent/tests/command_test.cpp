#include "vellora/agent/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "output_buffer.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::TestDir;
using testing_support::write_all;

class CommandRun : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path scratch = dir / "data/scratch";

  desk::DeskResult<command::CommandOutput> run(const std::string& line, std::uint64_t limit = 60,
                                               command::StopFlag stop = nullptr) {
    return command::run(dir.path(), line, scratch, limit, std::move(stop));
  }

  // The process id a command wrote into `name`, waiting briefly for the file.
  int pid_in(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      const std::string text = read_all(dir / name);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(int pid) {
  for (int i = 0; i < 150; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    if (!stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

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
  auto out = run("sleep 60 & echo $! > child; sleep 60", 1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->stopped);
  EXPECT_FALSE(out->code);
  EXPECT_GE(out->ms, 1'000u);
  EXPECT_LT(out->ms, 10'000u);
  const int grandchild = pid_in("child");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(CommandRun, StopEndsTheWholeGroup) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread stopper([&] {
    pid_in("child");
    stop->store(true);
  });
  const auto before = std::chrono::steady_clock::now();
  auto out = run("sleep 60 & echo $! > child; sleep 60", 60, stop);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->stopped);
  EXPECT_FALSE(out->timed_out);
  EXPECT_FALSE(out->code);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(process_gone(pid_in("child")));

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
      {"a new session", "setsid sleep 1000 & echo $! > child; sleep 60"},
      {"a daemon that forked twice",
       "sh -c 'setsid sh -c \"sleep 1000 & echo \\$! > child\" &'; sleep 60"},
      {"a process ignoring TERM",
       "trap '' TERM; setsid sh -c \"trap '' TERM HUP INT; echo \\$\\$ > child; "
       "while :; do sleep 1; done\" & sleep 60"},
  };
  for (const auto& c : cases) {
    for (const bool by_stop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_stop ? ", stopped" : ", timed out"));
      std::filesystem::remove(dir / "child");
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::chrono::steady_clock::time_point ended_at;
      std::jthread stopper([&] {
        pid_in("child");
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
      const int left = pid_in("child");
      ASSERT_GT(left, 0);
      EXPECT_TRUE(process_gone(left));
      if (by_stop)
        EXPECT_LT(returned - ended_at, std::chrono::milliseconds(2'000));
      else
        EXPECT_LT(out->ms, 2'000u + 2'000u);  // the limit, but no drain on top
      if (!process_gone(left)) ::kill(left, SIGKILL);
    }
  }
}

TEST_F(CommandRun, LeftBehindProcessDelaysTheResultByTheDrainOnly) {
  auto out = run("sleep 30 & echo $! > child; echo started");
  const int left = pid_in("child");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->output, "started\n");
  EXPECT_GE(out->ms, 1'500u);
  EXPECT_LE(out->ms, 6'000u);
  ASSERT_GT(left, 0);
  EXPECT_EQ(::kill(left, 0), 0) << "a command that ended by itself leaves its children alone";
  ::kill(left, SIGKILL);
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
