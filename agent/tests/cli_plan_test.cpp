#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// The home folder is pointed into the test's own tree, so the home rules never see the real one.
Outcome run_cli(const fs::path& home, const std::string& args) {
  Outcome result;
  const std::string command =
      "HOME='" + home.string() + "' '" + std::string(AGENT_CLI_PATH) + "' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), got);
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

class CliPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    top = fs::canonical(dir.path());
    work = top / "home" / "work";
    fs::create_directories(work);
    const nlohmann::json scope = {
        {"grants", {{{"root", work.string()}, {"level", "full"}}}},
        {"blocked", nlohmann::json::array()},
        {"always", nlohmann::json::array()},
        {"skip", false},
        {"whole", nullptr},
        {"versions", (top / "versions").string()},
        {"scratch", (top / "scratch").string()},
        {"limits", {{"level", "full"}, {"may_skip", false}, {"whole", false}}},
    };
    std::ofstream(top / "scope.json") << scope.dump();
  }
  Outcome plan(const nlohmann::json& call) {
    std::ofstream(top / "call.json", std::ios::trunc) << call.dump();
    return run_cli(top / "home", "plan --scope '" + (top / "scope.json").string() + "' --call '" +
                                     (top / "call.json").string() + "' 2>/dev/null");
  }
  testing_support::TestDir dir;
  fs::path top, work;
};

}  // namespace

TEST_F(CliPlan, PrintsThePlanOrTheRefusal) {
  std::ofstream(work / "a.txt") << "old\n";
  auto made = plan(
      {{"tool", "copy"}, {"from", (work / "a.txt").string()}, {"to", (work / "b.txt").string()}});
  ASSERT_EQ(made.status, 0) << made.out;
  const auto copy = nlohmann::json::parse(made.out);
  EXPECT_EQ(copy, (nlohmann::json{{"title", "Copy a.txt"},
                                  {"target", (work / "a.txt").string()},
                                  {"detail", "From " + (work / "a.txt").string() + "\nTo " +
                                                 (work / "b.txt").string()},
                                  {"root", work.string()},
                                  {"folder", work.string()},
                                  {"to", (work / "b.txt").string()},
                                  {"digest", nullptr},
                                  {"may_always", true},
                                  {"kind", "change"}}));

  auto edit =
      plan({{"tool", "edit"}, {"path", (work / "a.txt").string()}, {"old", "old"}, {"new", "new"}});
  ASSERT_EQ(edit.status, 0) << edit.out;
  const auto change = nlohmann::json::parse(edit.out);
  EXPECT_EQ(change["to"], nullptr);
  EXPECT_EQ(change["digest"].get<std::string>().size(), 64u);
  EXPECT_EQ(change["detail"], "@@ -1 +1 @@\n-old\n+new\n");

  auto refused = plan({{"tool", "find"}, {"path", work.string()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(nlohmann::json::parse(refused.out),
            (nlohmann::json{{"error", "Say what to look for."}}));

  // A call that can't be read is refused like a plan; bad usage and a bad scope file exit 2.
  auto unreadable = plan({{"tool", "rename"}, {"path", work.string()}});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(nlohmann::json::parse(unreadable.out).contains("error"));
  EXPECT_EQ(run_cli(top / "home", "plan --scope 2>/dev/null").status, 2);
  std::ofstream(top / "scope.json", std::ios::trunc) << "{\"grants\": 1}";
  EXPECT_EQ(plan({{"tool", "list"}, {"path", work.string()}}).status, 2);
}
