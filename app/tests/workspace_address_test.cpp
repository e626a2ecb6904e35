#include "shell/workspace_address.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace vellora;
using shell::SavedWorkspace;

namespace {

struct Case {
  const char* name;
  QStringList arguments;
  std::optional<QByteArray> cv_url;
  SavedWorkspace saved;
  QString target;  // expected, before the host placeholders are filled
  bool override;
  bool first_run;
  QStringList warnings;  // the values named by "Ignoring" lines
};

QString fill(QString text) {
  const auto& hosts = test::test_config().hosts;
  return text.replace(QStringLiteral("LIVE"), hosts.live)
      .replace(QStringLiteral("DEMO"), hosts.demo);
}

}  // namespace

TEST(WorkspaceAddress, CommandLineEnvironmentAndSavedChoice) {
  const QString demo = QStringLiteral("https://DEMO/try");
  const QString live = QStringLiteral("https://LIVE/");
  const QString a = QStringLiteral("https://a.example.net/");
  const QString b = QStringLiteral("http://localhost:8792/");
  const std::vector<Case> cases{
      {"nothing at all", {}, std::nullopt, SavedWorkspace::none, demo, false, true, {}},
      {"saved live", {}, std::nullopt, SavedWorkspace::live, live, false, false, {}},
      {"saved demo", {}, std::nullopt, SavedWorkspace::demo, demo, false, false, {}},
      {"--url= over a saved choice",
       {"--url=https://a.example.net"},
       std::nullopt,
       SavedWorkspace::demo,
       a,
       true,
       false,
       {}},
      {"the last --url wins",
       {"--url", "https://a.example.net", "--url", "http://localhost:8792"},
       std::nullopt,
       SavedWorkspace::none,
       b,
       true,
       false,
       {}},
      {"bare trailing --url drops the value",
       {"--url", "https://a.example.net", "--url"},
       QByteArray("http://localhost:8792"),
       SavedWorkspace::none,
       b,
       true,
       false,
       {}},
      {"bare --url takes the next argument whatever it is",
       {"--url", "--url=https://a.example.net"},
       QByteArray("http://localhost:8792"),
       SavedWorkspace::live,
       live,
       false,
       false,
       {"--url=https://a.example.net"}},
      {"--url= empty", {"--url="}, std::nullopt, SavedWorkspace::none, demo, false, true, {""}},
      {"blanks trimmed",
       {"--url", "  https://a.example.net \t"},
       std::nullopt,
       SavedWorkspace::none,
       a,
       true,
       false,
       {}},
      {"ws refused",
       {"--url=ws://a.example.net"},
       std::nullopt,
       SavedWorkspace::none,
       demo,
       false,
       true,
       {"ws://a.example.net"}},
      {"wss refused",
       {"--url=wss://a.example.net"},
       std::nullopt,
       SavedWorkspace::none,
       demo,
       false,
       true,
       {"wss://a.example.net"}},
      {"file refused",
       {"--url", "file:///etc/passwd"},
       std::nullopt,
       SavedWorkspace::live,
       live,
       false,
       false,
       {"file:///etc/passwd"}},
      {"bare host refused",
       {"--url", "a.example.net"},
       std::nullopt,
       SavedWorkspace::none,
       demo,
       false,
       true,
       {"a.example.net"}},
      {"capital option not recognised",
       {"--URL", "https://a.example.net", "--Url=https://a.example.net"},
       std::nullopt,
       SavedWorkspace::none,
       demo,
       false,
       true,
       {}},
      {"other arguments ignored",
       {"--verbose", "https://a.example.net"},
       std::nullopt,
       SavedWorkspace::none,
       demo,
       false,
       true,
       {}},
      {"CV_URL used without --url",
       {},
       QByteArray(" http://localhost:8792 "),
       SavedWorkspace::live,
       b,
       true,
       false,
       {}},
      {"CV_URL blank is unset, no line",
       {},
       QByteArray("   "),
       SavedWorkspace::none,
       demo,
       false,
       true,
       {}},
      {"CV_URL not UTF-8 is unset",
       {},
       QByteArray("https://a.example.net/\xff"),
       SavedWorkspace::none,
       demo,
       false,
       true,
       {}},
      {"CV_URL refused",
       {},
       QByteArray("ftp://a.example.net"),
       SavedWorkspace::demo,
       demo,
       false,
       false,
       {"ftp://a.example.net"}},
      {"CV_URL not read after a refused --url",
       {"--url=nope"},
       QByteArray("https://a.example.net"),
       SavedWorkspace::none,
       demo,
       false,
       true,
       {"nope"}},
      {"refused value named as received, blanks and all",
       {"--url", " ws://a.example.net "},
       std::nullopt,
       SavedWorkspace::none,
       demo,
       false,
       true,
       {" ws://a.example.net "}},
      {"a space in the path is escaped, as a browser does",
       {"--url", "https://a.example.net/some path"},
       std::nullopt,
       SavedWorkspace::none,
       QStringLiteral("https://a.example.net/some%20path"),
       true,
       false,
       {}},
      {"tabs and line breaks inside are dropped",
       {"--url=https://a.example.\tnet/\nx"},
       std::nullopt,
       SavedWorkspace::none,
       QStringLiteral("https://a.example.net/x"),
       true,
       false,
       {}},
      {"scheme lower-cased, default port dropped",
       {"--url=HTTPS://A.Example.NET:443"},
       std::nullopt,
       SavedWorkspace::none,
       a,
       true,
       false,
       {}},
  };
  const auto& hosts = test::test_config().hosts;
  for (const Case& c : cases) {
    const auto got = shell::resolve_workspace_address(c.arguments, c.cv_url, c.saved, hosts);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->target.toString(QUrl::FullyEncoded).toStdString(), fill(c.target).toStdString())
        << c.name;
    EXPECT_EQ(got->override, c.override) << c.name;
    EXPECT_EQ(got->first_run, c.first_run) << c.name;
    EXPECT_EQ(got->demo, got->target.host() == hosts.demo) << c.name;
    QStringList expected_lines;
    for (const QString& value : c.warnings)
      expected_lines.push_back(
          QStringLiteral("Ignoring %1: not a web address. Use something like https://%2 or "
                         "http://localhost:8792")
              .arg(value, hosts.live));
    EXPECT_EQ(got->warnings, expected_lines) << c.name;
  }
}

TEST(WorkspaceAddress, BuiltInAddresses) {
  const auto& hosts = test::test_config().hosts;
  EXPECT_EQ(shell::live_address(hosts), "https://" + hosts.live);
  EXPECT_EQ(shell::demo_address(hosts), "https://" + hosts.demo + "/try");
  EXPECT_FALSE(shell::parse_web_address(QStringLiteral("http://")));
  EXPECT_FALSE(shell::parse_web_address(QStringLiteral("")));
}
