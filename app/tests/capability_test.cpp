/*
 * Checks the capability table of the test configuration against a hand-written copy of what it
 * should admit. The first test crosses each expected command with four windows and a list of
 * addresses, so refusals are tested as closely as permissions. The second looks at the number of
 * entries per command, at unknown names and at the refusal text. A change to the table's commands,
 * windows or remote access needs the same change in expected_table.
 */
#include "config/capability.hpp"
#include "config/page_scheme.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace vellora;

namespace {

// `window` is the one window that may use the command. `remote` says whether workspace pages may
// call it too, besides the program's own pages.
struct Expected {
  const char* command;
  const char* window;
  bool remote;
};

// The table as the workspace and the program's own windows rely on it.
constexpr Expected expected_table[] = {
    {"carry_session", "main", false},    {"choose_workspace", "main", false},
    {"computer_pick", "main", true},     {"computer_read", "main", true},
    {"desk_link", "main", true},         {"desk_linked", "main", true},
    {"desk_open", "main", true},         {"desk_read", "main", true},
    {"desk_scan", "main", true},         {"desk_show", "main", true},
    {"desk_state", "main", true},        {"page_theme", "main", true},
    {"print_page", "main", true},        {"update_restart", "main", true},
    {"strell_new", "main", true},        {"strell_signed_in", "main", true},
    {"strell_signed_out", "main", true}, {"desk_answer", "ask", false},
    {"desk_question", "ask", false},     {"desk_close", "computer", false},
    {"desk_forget", "computer", false},  {"desk_pick", "computer", false},
    {"desk_save", "computer", false},    {"desk_unlink", "computer", false},
    {"desk_view", "computer", false},
};

struct Address {
  QString url;
  bool local;
  bool workspace;  // matches one of the five remote patterns
};

// Each group pairs addresses that must match with near misses, so a pattern that is too wide fails
// as surely as one that is too narrow.
std::vector<Address> addresses(const config::Hosts& hosts) {
  std::vector<Address> list{{QStringLiteral("vellora://app/index.html"), true, false},
                            {QStringLiteral("vellora://app/computer.html?x=1"), true, false}};
  for (const QString& host : {hosts.live, hosts.solutions, hosts.demo}) {
    list.push_back({QStringLiteral("https://%1/").arg(host), false, true});
    // The explicit default port, path, query and fragment must not stop a match.
    list.push_back({QStringLiteral("https://%1:443/work/tickets?id=4#top").arg(host), false, true});
    list.push_back({QStringLiteral("http://%1/").arg(host), false, false});
    // Another port or a subdomain makes a different origin and must be refused, as must plain http
    // above.
    list.push_back({QStringLiteral("https://%1:8443/").arg(host), false, false});
    list.push_back({QStringLiteral("https://sub.%1/").arg(host), false, false});
  }
  for (const char* host : {"localhost", "127.0.0.1"}) {
    // For the local hosts the rule is turned round: http matches with or without a port, and https
    // does not.
    list.push_back({QStringLiteral("http://%1:8792/").arg(QLatin1String(host)), false, true});
    list.push_back({QStringLiteral("http://%1/app").arg(QLatin1String(host)), false, true});
    list.push_back({QStringLiteral("https://%1:8792/").arg(QLatin1String(host)), false, false});
  }
  list.push_back({QStringLiteral("https://unrelated.example.org/"), false, false});
  list.push_back({QStringLiteral("http://unrelated.example.org/"), false, false});
  list.push_back({QStringLiteral("file:///tmp/index.html"), false, false});
  list.push_back({QStringLiteral("about:blank"), false, false});
  return list;
}

}  // namespace

TEST(CapabilityTable, EveryCommandWindowAndAddress) {
  const config::Config& c = test::test_config();
  const config::CapabilityTable& table = c.capabilities;

  std::set<std::string> listed;
  for (const auto& row : table.rows()) listed.insert(row.command);
  // expected_table has 25 different commands as well. Together with the knows() checks below, this
  // catches both a missing command and an extra one.
  ASSERT_EQ(listed.size(), 25u);

  for (const Expected& e : expected_table) {
    ASSERT_TRUE(table.knows(e.command)) << e.command;
    // No expected command belongs to `view-0`, so everything must be refused there.
    for (const char* window : {"main", "computer", "ask", "view-0"}) {
      for (const Address& address : addresses(c.hosts)) {
        const bool want = QLatin1String(window) == QLatin1String(e.window) &&
                          (address.local || (e.remote && address.workspace));
        EXPECT_EQ(table.admits(e.command, QString::fromLatin1(window), QUrl(address.url)), want)
            << e.command << " in " << window << " at " << address.url.toStdString();
      }
    }
  }
}

TEST(CapabilityTable, EntriesPerCommandAndUnknownNames) {
  const config::CapabilityTable& table = test::test_config().capabilities;
  for (const auto& row : table.rows()) {
    const bool remote = std::ranges::any_of(
        expected_table, [&](const Expected& e) { return e.command == row.command && e.remote; });
    // A remote command has one entry for the program's own pages and one for each of the five
    // remote patterns, which makes 6; the others have the local entry alone.
    EXPECT_EQ(row.entries.size(), remote ? 6u : 1u) << row.command;
  }
  // Names are compared with case: `strell_new` is in the table, `Strell_new` is not, and an
  // unknown command is refused even in the main window on a local page.
  EXPECT_FALSE(table.knows("Strell_new"));
  EXPECT_FALSE(
      table.admits("Strell_new", QStringLiteral("main"), QUrl(QStringLiteral("vellora://app/"))));
  EXPECT_EQ(config::refusal_text("desk_save"), "Command desk_save not allowed by ACL");
}
