// The registry and the shell's own commands, called the way the bridge calls them.
#include "shell/shell_commands.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <algorithm>

using namespace vellora;

namespace {

struct Harness {
  test::TempXdg xdg;
  bridge::Shell state;
  shell::Settings settings{xdg.app_config()};
  test::RecordingNotifier notifier;
  int restarts = 0;
  std::optional<bool> theme;
  bridge::Registry registry;

  explicit Harness(platform::Notifier* use = nullptr) {
    shell::register_shell_commands(
        registry,
        shell::ShellCommandContext{state, settings, use ? *use : notifier,
                                   [this](bool night) { theme = night; }, [this] { ++restarts; }});
  }

  // The answer, or nothing when the command gave none (a restart).
  std::optional<bridge::Answer> call(const char* command, const char* args) {
    auto parsed = bridge::parse_call_args(QString::fromLatin1(command), QString::fromUtf8(args));
    if (!parsed) return bridge::Answer(std::unexpected(parsed.error()));
    std::optional<bridge::Answer> answer;
    const bridge::Call c{QString::fromLatin1(command),
                         std::move(*parsed),
                         {},
                         bridge::Responder([&](bridge::Answer a) { answer = std::move(a); })};
    if (!registry.invoke_handler(c))
      return bridge::Answer(std::unexpected(QStringLiteral("not registered")));
    return answer;
  }
};

std::string error_of(const std::optional<bridge::Answer>& answer) {
  return answer && !*answer ? answer->error().toStdString() : "(no error)";
}

}  // namespace

TEST(Registry, NamesAreExactAndOnlyTheShellsAreRegisteredHere) {
  Harness h;
  for (const char* name : {"strell_new", "strell_signed_in", "strell_signed_out", "page_theme",
                           "print_page", "choose_workspace"})
    EXPECT_TRUE(h.registry.knows(QString::fromLatin1(name))) << name;
  for (const char* name :
       {"Strell_new", "strell_new ", "strell", "update_restart", "desk_state", "carry_session"})
    EXPECT_FALSE(h.registry.knows(QString::fromLatin1(name))) << name;
}

TEST(Registry, ArgumentErrorsNameTheKeyAndTheCommand) {
  Harness h;
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const Case& c : {
           Case{"page_theme", "{}",
                "invalid args `night` for command `page_theme`: missing required key `night`"},
           Case{"page_theme", R"({"night": "yes"})",
                "invalid args `night` for command `page_theme`: invalid type: string \"yes\", "
                "expected a boolean"},
           Case{"page_theme", R"({"night": true, "night": false})",
                "invalid args `night` for command `page_theme`: duplicate field `night`"},
           Case{"choose_workspace", R"({"workspace": 1})",
                "invalid args `workspace` for command `choose_workspace`: invalid type: integer "
                "`1`, expected a string"},
           Case{"strell_new", R"({"tickets": {}})",
                "invalid args `tickets` for command `strell_new`: invalid type: map, expected a "
                "sequence"},
           Case{"strell_new", "[1]",
                "invalid args for command `strell_new`: invalid type: sequence, expected a map"},
           Case{"strell_new", "{", "invalid args for command `strell_new`: not JSON"},
       }) {
    EXPECT_EQ(error_of(h.call(c.command, c.args)), c.error) << c.command << " " << c.args;
  }
  EXPECT_FALSE(h.state.night);
  EXPECT_FALSE(h.theme);
}

TEST(StrellNew, TitlesAndBodies) {
  struct Case {
    const char* tickets;
    const char* title;
    const char* body;
  };
  for (
      const Case& c : {
          Case{R"([{"number": "1042", "customer": "Acme", "status": "Open"}])", "New ticket 1042",
               "Acme · Open"},
          Case{R"([{"number": "7", "customer": null, "status": "Open"}])", "New ticket 7", "Open"},
          Case{R"([{"number": "7", "customer": "Acme"}])", "New ticket 7", "Acme"},
          Case{R"([{"number": "7", "customer": null, "status": null}])", "New ticket 7", ""},
          Case{R"([{"number": "7", "customer": "", "status": "Open"}])", "New ticket 7", " · Open"},
          Case{R"([["7", null, "Open"]])", "New ticket 7", "Open"},
          Case{R"([{"number": "7", "id": 99, "status": "Open"}])", "New ticket 7", "Open"},
          Case{R"([{"number": "1"}, {"number": "2"}])", "2 new tickets on the Strell", "1, 2"},
          Case{
              R"([{"number": "1"}, ["2", null, null], {"number": "3"}, {"number": "4"}, {"number": "5"},
                   {"number": "6"}, {"number": "7"}])",
              "7 new tickets on the Strell", "1, 2, 3, 4"},
      }) {
    Harness h;
    const std::string args = std::string(R"({"tickets": )") + c.tickets + "}";
    const auto answer = h.call("strell_new", args.c_str());
    ASSERT_TRUE(answer && *answer) << c.tickets << ": " << error_of(answer);
    EXPECT_TRUE((*answer)->is_null());
    ASSERT_EQ(h.notifier.shown.size(), 1u) << c.tickets;
    EXPECT_EQ(h.notifier.shown[0].first, QString::fromUtf8(c.title)) << c.tickets;
    EXPECT_EQ(h.notifier.shown[0].second, QString::fromUtf8(c.body)) << c.tickets;
  }
}

TEST(StrellNew, MalformedTicketsFailAndShowNothing) {
  for (const char* tickets :
       {R"([["7", null]])", R"([["7", null, "Open", "x"]])", R"([{"customer": "Acme"}])",
        R"([{"number": 1042}])", R"([{"number": "1", "number": "2"}])", R"([{"number": "1"}, "2"])",
        R"([{"number": "1", "status": 3}])"}) {
    Harness h;
    const std::string args = std::string(R"({"tickets": )") + tickets + "}";
    const auto answer = h.call("strell_new", args.c_str());
    ASSERT_TRUE(answer) << tickets;
    EXPECT_FALSE(*answer) << tickets;
    EXPECT_TRUE(error_of(answer).starts_with("invalid args `tickets` for command `strell_new`: "))
        << error_of(answer);
    EXPECT_TRUE(h.notifier.shown.empty()) << tickets;
  }
}

TEST(StrellNew, NothingWhenEmptyOrNotificationsOff) {
  Harness h;
  EXPECT_TRUE(h.call("strell_new", R"({"tickets": []})")->has_value());
  h.state.notify = false;
  EXPECT_TRUE(h.call("strell_new", R"({"tickets": [{"number": "1"}]})")->has_value());
  EXPECT_TRUE(h.notifier.shown.empty());
}

TEST(StrellSignedOut, OneNoticePerSignOut) {
  Harness h;
  h.call("strell_signed_out", "{}");
  h.call("strell_signed_out", "{}");
  ASSERT_EQ(h.notifier.shown.size(), 1u);
  EXPECT_EQ(h.notifier.shown[0].first, "Signed out of VELLORA");
  EXPECT_EQ(h.notifier.shown[0].second,
            "New-ticket alerts are paused. Open VELLORA and sign in to turn them back on.");
  h.call("strell_signed_in", "{}");
  h.call("strell_signed_out", "{}");
  EXPECT_EQ(h.notifier.shown.size(), 2u);

  // With notifications off nothing changes, so turning them on later still tells the person once.
  Harness off;
  off.state.notify = false;
  off.call("strell_signed_out", "{}");
  EXPECT_FALSE(off.state.signed_out);
  off.state.notify = true;
  off.call("strell_signed_out", "{}");
  EXPECT_EQ(off.notifier.shown.size(), 1u);
}

TEST(PageTheme, SetsTheFlagAndEveryWindow) {
  Harness h;
  EXPECT_TRUE(h.call("page_theme", R"({"night": true})")->has_value());
  EXPECT_TRUE(h.state.night);
  EXPECT_EQ(h.theme, true);
  EXPECT_TRUE(h.call("page_theme", R"({"night": false})")->has_value());
  EXPECT_FALSE(h.state.night);
  EXPECT_EQ(h.theme, false);
}

TEST(ChooseWorkspace, SavesAndRestartsOnlyForLiveOrDemo) {
  for (const char* other : {"Live", "DEMO", "", " live"}) {
    Harness h;
    const std::string args = std::string(R"({"workspace": ")") + other + "\"}";
    const auto answer = h.call("choose_workspace", args.c_str());
    ASSERT_TRUE(answer && *answer) << other;
    EXPECT_EQ(h.restarts, 0) << other;
    EXPECT_FALSE(h.xdg.setting(QStringLiteral("workspace"))) << other;
  }
  for (const char* choice : {"live", "demo"}) {
    Harness h;
    const std::string args = std::string(R"({"workspace": ")") + choice + "\"}";
    EXPECT_FALSE(h.call("choose_workspace", args.c_str())) << "a restart gives the page no answer";
    EXPECT_EQ(h.restarts, 1);
    EXPECT_EQ(h.xdg.setting(QStringLiteral("workspace")), QByteArray(choice));
  }
}

TEST(Notifications, ReachTheDesktopServiceOverTheBus) {
  test::FakeNotificationService service;
  ASSERT_TRUE(service.running());
  platform::DBusNotifier notifier(QStringLiteral("VELLORA"));
  Harness h(&notifier);

  h.call("strell_new",
         R"({"tickets": [{"number": "1042", "customer": "Acme", "status": "Open"}]})");
  h.call("strell_new", R"({"tickets": [["7", null]]})");  // malformed: nothing shown
  h.call("strell_new", R"({"tickets": [{"number": "1"}, {"number": "2"}, {"number": "3"}]})");
  h.call("strell_signed_out", "{}");

  ASSERT_TRUE(test::wait_until([&] { return service.received().size() >= 3; }, 5000));
  test::wait_until([] { return false; }, 200);
  const auto got = service.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["summary"].toString(), "New ticket 1042");
  EXPECT_EQ(got[0]["body"].toString(), QString::fromUtf8("Acme · Open"));
  EXPECT_EQ(got[1]["summary"].toString(), "3 new tickets on the Strell");
  EXPECT_EQ(got[1]["body"].toString(), "1, 2, 3");
  EXPECT_EQ(got[2]["summary"].toString(), "Signed out of VELLORA");
  for (const auto& line : got) {
    EXPECT_EQ(line["app_name"].toString(), "VELLORA");
    EXPECT_EQ(line["app_icon"].toString(), "");
    EXPECT_TRUE(line["actions"].toArray().isEmpty());
    EXPECT_EQ(line["hints"].toInt(), 0);
  }
}

TEST(Notifications, NoServiceIsNoFailure) {
  platform::DBusNotifier notifier(QStringLiteral("VELLORA"));
  Harness h(&notifier);
  EXPECT_TRUE(h.call("strell_new", R"({"tickets": [{"number": "1"}]})")->has_value());
}

TEST(ChooseWorkspace, ChoiceThatCannotBeSavedIsReportedAndStillRestarts) {
  Harness h;
  // A file where the configuration folder should be: no setting can be written, even by root.
  QDir().mkpath(h.xdg.config_home());
  QFile blocker(h.xdg.app_config());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  testing::internal::CaptureStderr();
  h.call("choose_workspace", R"({"workspace": "live"})");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.restarts, 1);
  EXPECT_TRUE(err.starts_with("Could not save workspace setting to " +
                              h.xdg.app_config().toStdString() + "/workspace: "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}
