// The log sub-commands of agent-cli, run as the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_run.hpp"
#include "test_dir.hpp"

namespace {

using testing_support::agent_cli;

TEST(AgentCliLog, OpenAppendAndRefusals) {
  testing_support::TestDir dir;
  const std::string log = "'" + (dir / "audit/device.jsonl").string() + "'";

  auto opened = agent_cli("log-open " + log);
  EXPECT_EQ(opened.code, 0);
  EXPECT_EQ(nlohmann::json::parse(opened.out),
            (nlohmann::json{{"next_seq", 0}, {"last_hash", std::string(64, '0')}}));

  auto appended = agent_cli("log-append " + log + " --kind file_read --data '{\"bytes\":3}'");
  ASSERT_EQ(appended.code, 0);
  const auto entry = nlohmann::ordered_json::parse(appended.out);
  EXPECT_EQ(entry["seq"], 0);
  EXPECT_EQ(entry["kind"], "file_read");
  EXPECT_EQ(entry.begin().key(), "seq");  // printed as its log line, in field order

  opened = agent_cli("log-open " + log);
  EXPECT_EQ(nlohmann::json::parse(opened.out),
            (nlohmann::json{{"next_seq", 1}, {"last_hash", entry["hash"]}}));

  for (const char* bad :
       {"log-open", "log-append ", "log-append x --kind k", "log-append x --kind k --data '{'"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(agent_cli(bad).code, 2);
  }

  testing_support::write_all(dir / "audit/device.jsonl", "garbage\n");
  for (const std::string& args : {"log-open " + log, "log-append " + log + " --kind k --data 1"}) {
    auto refused = agent_cli(args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out)["error"].get<std::string>().rfind(
                  "audit log line 1 is not valid: ", 0),
              0u);
  }

  // A named pipe in the log's place answers at once with the file failure.
  const std::string fifo = (dir / "fifo.jsonl").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& args :
       {"log-open '" + fifo + "'", "log-append '" + fifo + "' --kind k --data 1"}) {
    SCOPED_TRACE(args);
    auto refused = agent_cli(args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out)["error"],
              "audit log at " + fifo + ": not a regular file");
  }
}

}  // namespace
