#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "exec_fixture.hpp"

namespace {

using Json = nlohmann::json;

class CliRun : public exec_test::TempTree {
 protected:
  // Runs agent-cli run with the given call (and snapshot), giving its exit code and output.
  std::pair<int, Json> run(const Json& call, const Json* snapshot = nullptr) {
    const Json scope_json = {{"grants", {{{"root", root.string()}, {"level", "full"}}}},
                             {"blocked", {(base / "appdata").string()}},
                             {"versions", scope.versions.string()},
                             {"scratch", scope.scratch.string()},
                             {"limits", {{"level", "full"}}}};
    put(base / "scope.json", scope_json.dump());
    put(base / "call.json", call.dump());
    std::string command = std::string(AGENT_CLI_PATH) + " run --scope '" +
                          (base / "scope.json").string() + "' --call '" +
                          (base / "call.json").string() + "'";
    if (snapshot != nullptr) {
      put(base / "snapshot.json", snapshot->dump());
      command += " --snapshot '" + (base / "snapshot.json").string() + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Json::parse(out, nullptr, false)};
  }
};

TEST_F(CliRun, RunsTheCallOrRefusesAStaleSnapshot) {
  put(root / "a.txt", "hello world");
  const Json edit = {
      {"tool", "edit"}, {"path", (root / "a.txt").string()}, {"old", "world"}, {"new", "there"}};
  auto [code, out] = run(edit);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.at("result").at("changed"), (root / "a.txt").string());
  EXPECT_EQ(get(root / "a.txt"), "hello there");

  const Json list = {{"tool", "list"}, {"path", root.string()}};
  const Json stale = {{"title", "Look in elsewhere"},
                      {"target", root.string()},
                      {"detail", ""},
                      {"root", root.string()},
                      {"folder", root.string()},
                      {"to", nullptr},
                      {"digest", nullptr},
                      {"may_always", true},
                      {"kind", "look"}};
  std::tie(code, out) = run(list, &stale);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(
      out,
      (Json{{"error", "That changed after you were asked, so nothing was done. Try it again."}}));
}

}  // namespace
