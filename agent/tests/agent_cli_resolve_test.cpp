// agent-cli resolve, run as the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_run.hpp"
#include "test_dir.hpp"

namespace {

using testing_support::agent_cli;

std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

TEST(AgentCliResolve, ResolvesRefusesAndRejectsBadUsage) {
  testing_support::TestDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "Work" / "notes");
  testing_support::write_all(root / "Work" / "notes" / "a.txt", "x");
  const nlohmann::json scope = {
      {"grants", {{{"root", (root / "Work").string()}, {"level", "look"}}}},
      {"limits", {{"level", "full"}}}};
  testing_support::write_all(root / "scope.json", scope.dump());
  const std::string with_scope = "resolve --scope " + quoted(root / "scope.json");

  auto ok =
      agent_cli(with_scope + " --path " + quoted(root / "Work/notes/a.txt") + " --level look");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(nlohmann::json::parse(ok.out),
            (nlohmann::json{{"path", (root / "Work/notes/a.txt").string()},
                            {"root", (root / "Work").string()}}));

  auto low =
      agent_cli(with_scope + " --path=" + quoted(root / "Work/notes/a.txt") + " --level=change");
  EXPECT_EQ(low.code, 1);
  EXPECT_EQ(
      nlohmann::json::parse(low.out),
      (nlohmann::json{
          {"error", "Work is set to Look only for that folder. This needs Look and change."}}));

  EXPECT_EQ(
      agent_cli(with_scope + " --path " + quoted(root / "Work/../scope.json") + " --level look")
          .code,
      1);
  for (const std::string& bad :
       {with_scope + " --path /x", with_scope + " --path /x --level all",
        with_scope + " --path /x --level look --extra 1",
        "resolve --scope " + quoted(root / "missing.json") + " --path /x --level look",
        "resolve --scope " + quoted(root / "Work/notes/a.txt") + " --path /x --level look"}) {
    auto ran = agent_cli(bad);
    EXPECT_EQ(ran.code, 2) << bad;
    EXPECT_EQ(ran.out, "") << bad;
  }
}

}  // namespace
