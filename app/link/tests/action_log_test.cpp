#include "link/action_log.hpp"
#include "link/messages.hpp"
#include "platform/folders.hpp"
#include "support.hpp"
#include "vellora/agent/audit.hpp"
#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <QCoreApplication>
#include <QHostInfo>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vellora::link::log_action;

namespace {

// Each case has its own program identifier, so its own data folder and log.
fs::path audit_folder(const QString& identifier) {
  return fs::path(vellora::platform::data_folder(identifier).toStdString()) / "audit";
}

std::vector<audit::Entry> entries(const fs::path& log) {
  std::vector<audit::Entry> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    out.push_back({j["seq"], j["at_ms"], j["device"], j["kind"], j["data"], j["prev"], j["hash"]});
  }
  return out;
}

TEST(LogAction, FirstEntryMakesTheLogAndAVanishedFileStartsANewOne) {
  const QString id = QStringLiteral("com.example.log-first");
  fs::remove_all(fs::path(vellora::platform::data_folder(id).toStdString()));
  qunsetenv("COMPUTERNAME");
  qputenv("HOSTNAME", "host-from-env");
  ASSERT_TRUE(log_action(id, "computer_linked", {{"as", "PC"}}));
  const fs::path log = audit_folder(id) / "device.jsonl";
  auto written = entries(log);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].seq, 0u);
  EXPECT_EQ(written[0].prev, audit::zero_hash());
  EXPECT_EQ(written[0].device, "host-from-env");
  EXPECT_EQ(written[0].data, nlohmann::json({{"as", "PC"}}));

  ASSERT_TRUE(log_action(id, "computer_unlinked", nlohmann::json::object()));
  fs::remove(log);
  ASSERT_TRUE(log_action(id, "access_set", {{"skip", false}}));
  written = entries(log);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].seq, 0u);
  EXPECT_EQ(written[0].kind, "access_set");
  for (const auto& other : fs::directory_iterator(audit_folder(id)))
    EXPECT_EQ(other.path().filename(), "device.jsonl");
}

TEST(LogAction, ADamagedLogIsSetAsideAndTheNewOneStartsWithLogRestarted) {
  const struct {
    const char* name;
    void (*damage)(const fs::path&);
    std::string why;
  } cases[] = {
      {"bad line", [](const fs::path& log) { std::ofstream(log, std::ios::app) << "not json\n"; },
       "audit log line 3 is not valid: "},
      {"broken chain",
       [](const fs::path& log) {
         std::string bytes = link_test::read_file(log);
         bytes.replace(bytes.find("\"first\""), 7, "\"fir5t\"");
         link_test::write_file(log, bytes);
       },
       "audit log chain breaks at entry 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("com.example.log-damaged-%1").arg(n++);
    const fs::path log = audit_folder(id) / "device.jsonl";
    fs::remove_all(audit_folder(id));
    {
      auto earlier = audit::open(log, "earlier run");
      ASSERT_TRUE(earlier);
      ASSERT_TRUE(audit::append(*earlier, "step", {{"title", "first"}}));
      ASSERT_TRUE(audit::append(*earlier, "step", {{"title", "second"}}));
    }
    c.damage(log);
    const std::string damaged = link_test::read_file(log);

    ASSERT_TRUE(log_action(id, "file_read", {{"file", "a.txt"}}));
    std::vector<fs::path> set_aside;
    for (const auto& e : fs::directory_iterator(audit_folder(id)))
      if (e.path() != log) set_aside.push_back(e.path());
    ASSERT_EQ(set_aside.size(), 1u);
    const std::string name = set_aside[0].filename().string();
    EXPECT_TRUE(name.starts_with("device-damaged-") && name.ends_with(".jsonl")) << name;
    EXPECT_GT(std::stoull(name.substr(15)), 0u);
    EXPECT_EQ(link_test::read_file(set_aside[0]), damaged);

    const auto fresh = entries(log);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].kind, "log_restarted");
    EXPECT_EQ(fresh[0].data["kept_as"], name);
    EXPECT_EQ(fresh[0].data["sha256"], desk::sha256_hex(std::string_view(damaged)));
    EXPECT_TRUE(fresh[0].data["why"].get<std::string>().starts_with(c.why)) << fresh[0].data;
    EXPECT_EQ(fresh[1].kind, "file_read");
    EXPECT_EQ(fresh[1].seq, 1u);
    EXPECT_TRUE(audit::open(log, "x"));
  }
}

// Damage that comes while the program holds the log open (a bad line added, the file cut short
// by another program) is found by the next entry's append: the log is set aside as on opening,
// and the new log holds log_restarted and then that entry.
TEST(LogAction, DamageWhileTheLogIsHeldKeepsTheEntry) {
  const struct {
    const char* name;
    void (*damage)(const fs::path&);
    std::string why;
  } cases[] = {
      {"bad line", [](const fs::path& log) { std::ofstream(log, std::ios::app) << "not json\n"; },
       "audit log line 4 is not valid: "},
      {"cut short in place", [](const fs::path& log) { fs::resize_file(log, 0); },
       "audit log chain breaks at entry 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("com.example.log-held-%1").arg(n++);
    const fs::path log = audit_folder(id) / "device.jsonl";
    fs::remove_all(audit_folder(id));
    for (const char* title : {"first", "second", "third"})
      ASSERT_TRUE(log_action(id, "step", {{"title", title}}));
    c.damage(log);
    const std::string damaged = link_test::read_file(log);

    ASSERT_TRUE(log_action(id, "step", {{"title", "kept"}}));
    const auto fresh = entries(log);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].kind, "log_restarted");
    EXPECT_EQ(fresh[0].data["sha256"], desk::sha256_hex(std::string_view(damaged)));
    EXPECT_TRUE(fresh[0].data["why"].get<std::string>().starts_with(c.why)) << fresh[0].data;
    EXPECT_EQ(fresh[1].kind, "step");
    EXPECT_EQ(fresh[1].data, nlohmann::json({{"title", "kept"}}));
    const fs::path aside = audit_folder(id) / fresh[0].data["kept_as"].get<std::string>();
    EXPECT_EQ(link_test::read_file(aside), damaged);
    EXPECT_TRUE(audit::open(log, "x"));
  }
}

TEST(LogAction, FailureTexts) {
  const QString unreadable = QStringLiteral("com.example.log-unreadable");
  // A log that can't be read is not moved aside.
  fs::remove_all(audit_folder(unreadable));
  fs::create_directories(audit_folder(unreadable) / "device.jsonl");
  const auto opened = log_action(unreadable, "step", {{"title", "x"}});
  ASSERT_FALSE(opened);
  const QString open_prefix =
      "The action log on this computer can't be opened: audit log at " +
      QString::fromStdString((audit_folder(unreadable) / "device.jsonl").string()) + ": ";
  EXPECT_TRUE(opened.error().startsWith(open_prefix)) << opened.error().toStdString();
  EXPECT_TRUE(fs::is_directory(audit_folder(unreadable) / "device.jsonl"));

  // No room for the audit folder: the append fails and the open log is forgotten.
  const QString blocked = QStringLiteral("com.example.log-blocked");
  fs::remove_all(audit_folder(blocked));
  link_test::write_file(audit_folder(blocked), "a file where the folder should be");
  const auto written = log_action(blocked, "step", {{"title", "x"}});
  ASSERT_FALSE(written);
  EXPECT_TRUE(
      written.error().startsWith("The action log on this computer can't be written: audit log at "))
      << written.error().toStdString();
  fs::remove(audit_folder(blocked));
  EXPECT_TRUE(log_action(blocked, "step", {{"title", "x"}}));
  EXPECT_EQ(entries(audit_folder(blocked) / "device.jsonl").size(), 1u);
}

TEST(LogAction, EntriesFromManyThreadsKeepOneChain) {
  const QString id = QStringLiteral("com.example.log-threads");
  fs::remove_all(audit_folder(id));
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (!log_action(id, "step", {{"thread", t}, {"i", i}})) ++failures;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  const auto log = audit::open(audit_folder(id) / "device.jsonl", "x");
  ASSERT_TRUE(log) << audit::describe_error(log.error());
  EXPECT_EQ(log->next_seq, 200u);
}

TEST(LogDevice, ComputerNameElseHostNameElseTheSystemName) {
  qputenv("COMPUTERNAME", "DESK-7");
  qputenv("HOSTNAME", "other");
  EXPECT_EQ(vellora::link::log_device_name(), "DESK-7");
  qunsetenv("COMPUTERNAME");
  EXPECT_EQ(vellora::link::log_device_name(), "other");
  qputenv("HOSTNAME", "\xff\xfe");
  EXPECT_EQ(vellora::link::log_device_name(), QHostInfo::localHostName().toStdString());
  qunsetenv("HOSTNAME");
  EXPECT_EQ(vellora::link::log_device_name(), QHostInfo::localHostName().toStdString());
}

// The company log's end of a workspace on 127.0.0.1.
class CompanyLog {
 public:
  explicit CompanyLog(int status) {
    m_server.Post("/api/computer/log",
                  [this, status](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back(req.get_header_value("Authorization") + " " + req.body);
                    res.status = status;
                  });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~CompanyLog() {
    m_server.stop();
    m_thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

QStringList post(const desk::Station& station, const QString& line) {
  QStringList lines;
  auto posting = vellora::link::post_company_log(station, line, {},
                                                 [&lines](const QString& l) { lines << l; });
  QCoro::waitFor(posting);
  return lines;
}

TEST(CompanyLog, PostsTheLineWhenLinkedAndReportsOnlyAFailedRequest) {
  CompanyLog workspace(500);
  desk::Station station;
  EXPECT_EQ(post(station, QStringLiteral("not linked")), QStringList());
  ASSERT_TRUE(station.desk->with([&](desk::Desk& d) {
    d.saved.link = desk::Link{workspace.base(), "1", "PC", "key-1"};
  }));
  EXPECT_EQ(post(station, QStringLiteral("Ana opened Work")), QStringList());
  EXPECT_EQ(workspace.seen(),
            std::vector<std::string>{"Bearer key-1 {\"what\":\"Ana opened Work\"}"});

  ASSERT_TRUE(station.desk->with([](desk::Desk& d) { d.saved.link->base = "http://127.0.0.1:1"; }));
  const QStringList missed = post(station, QStringLiteral("lost"));
  ASSERT_EQ(missed.size(), 1);
  EXPECT_TRUE(missed[0].startsWith(QStringLiteral("The company log missed a line: ")))
      << missed[0].toStdString();

  EXPECT_THROW((void)station.desk->with([](desk::Desk&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(post(station, QStringLiteral("broken")), QStringList());
  EXPECT_EQ(workspace.seen().size(), 1u);
}

}  // namespace
