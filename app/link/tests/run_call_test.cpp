#include "link/run_call.hpp"
#include "fake_desk_workspace.hpp"
#include "link/call_messages.hpp"
#include "link/call_parts.hpp"
#include "link/messages.hpp"
#include "link_fixture.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/plan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellora::link;
using namespace vellora::link::test;
using nlohmann::json;

struct Caller {
  LinkFixture f;
  FakeDeskWorkspace ws;

  desk::Link link() const { return desk::Link{ws.base(), "computer-1", "Desk", "the-key"}; }

  // Starts the call; the task ends once its result is posted or given up.
  QCoro::Task<> start(const std::string& id, const json& call) {
    auto parsed = desk::parse_json(call.dump());
    return run_call(f.app, test_client(), link(), id, *parsed);
  }

  json run(const std::string& id, const json& call) {
    auto task = start(id, call);
    EXPECT_TRUE(wait_until([&] { return task.isReady(); }, 60000));
    auto result = ws.results(id);
    EXPECT_EQ(result.size(), 1u);
    return result.empty() ? json() : result.back();
  }

  std::string path(const std::string& name) const { return (f.root / name).string(); }
};

TEST(RunCall, PlacesIsAnsweredFromTheScopeWithoutPlanningOrAStep) {
  Caller c;
  json nothing = c.run("p1", {{"tool", "places"}});
  EXPECT_EQ(nothing["ok"], true);
  EXPECT_EQ(nothing["answer"], "looked");
  EXPECT_EQ(nothing["title"], "Checked what is open");
  const json& r = nothing["result"];
  EXPECT_EQ(r["system"], "Linux");
  EXPECT_EQ(r["computer"], "Test computer");
  EXPECT_EQ(r["home"], "~");
  EXPECT_EQ(r["open"], json::array());
  EXPECT_EQ(r["usual_places"], json::array());
  EXPECT_EQ(r["shut"], "Password and key files, system folders, and everything not listed here.");
  EXPECT_EQ(r["note"],
            "Nothing is open yet. The person picks folders in the VELLORA app: menu bar or tray "
            "icon, Computer access.");

  // The folder's level is capped by the company's; with the whole computer open and allowed the
  // whole computer comes first.
  c.f.grant(desk::Level::full, desk::Level::change);
  (void)c.f.app->station.desk->with([](desk::Desk& d) {
    d.saved.rules.whole = desk::Level::full;
    d.limits.whole = true;
  });
  json open = c.run("p2", {{"tool", "places"}});
  const json& o = open["result"];
  ASSERT_EQ(o["open"].size(), 2u);
  EXPECT_EQ(o["open"][0]["access"], "Look and change");
  EXPECT_EQ(o["open"][1], (json{{"folder", c.f.root.string()}, {"access", "Look and change"}}));
  EXPECT_EQ(o["usual_places"], (json{"~/Desktop", "~/Documents", "~/Downloads"}));
  EXPECT_EQ(o["note"], "");
  EXPECT_EQ(o["shut"], "Password and key files, and system folders. Nothing else.");

  // Without a company level a granted folder is shown with no access.
  (void)c.f.app->station.desk->with([](desk::Desk& d) {
    d.saved.rules.whole.reset();
    d.limits = desk::Limits{};
  });
  json off = c.run("p3", {{"tool", "places"}});
  EXPECT_EQ(off["result"]["open"], (json{{{"folder", c.f.root.string()}, {"access", nullptr}}}));
  EXPECT_TRUE(c.f.steps().empty());
}

TEST(RunCall, CallsThatCantBeReadAreRefusedWithTheirToolAsTitle) {
  struct Case {
    json call;
    json title;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {json::object(), nullptr, "That step can't be read: missing field `tool`"},
      {{{"tool", "rename"}, {"path", "/x"}}, "rename", "That step can't be read: unknown variant"},
      {{{"tool", 7}}, 7, "That step can't be read: "},
      {{{"tool", "list"}}, "list", "That step can't be read: missing field `path`"},
      {nullptr, nullptr, "That step can't be read: invalid type: null"},
  };
  Caller c;
  c.f.grant(desk::Level::full);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call.dump());
    json r = c.run("u" + std::to_string(++n), k.call);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["answer"], "refused");
    EXPECT_EQ(r["title"], k.title);
    EXPECT_EQ(r["error"].get<std::string>().rfind(k.error_start, 0), 0u) << r["error"];
    EXPECT_FALSE(r.contains("result"));
  }
  EXPECT_TRUE(c.f.steps().empty());
}

TEST(RunCall, ALookIsCarriedOutWithoutAQuestionAndLogged) {
  Caller c;
  c.f.grant(desk::Level::look);
  c.f.write_file("notes.txt", "hello");
  const json call = {{"tool", "read"}, {"path", c.path("notes.txt")}};
  json r = c.run("r1", call);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["answer"], "looked");
  const std::string title = r["title"];
  EXPECT_NE(title.find(" (" + c.path("notes.txt") + ")"), std::string::npos) << title;
  EXPECT_TRUE(c.f.shown.empty());
  auto steps = c.f.steps();
  ASSERT_EQ(steps.size(), 1u);
  const json& data = steps[0].data;
  EXPECT_EQ(data["title"], title);
  EXPECT_EQ(data["path"], c.path("notes.txt"));
  EXPECT_EQ(data["to"], nullptr);
  EXPECT_EQ(data["answer"], "looked");
  EXPECT_EQ(data["bytes"], r["result"]["bytes"]);
  EXPECT_EQ(data["sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(r["result"]["sha256"], data["sha256"]);
  // The step that is being carried out is shown while it runs and gone once it is answered.
  auto now = c.f.app->station.desk->with([](desk::Desk& d) { return d.now; });
  EXPECT_EQ(*now, "");

  // A call the planner refuses is logged with the verb title.
  json refused = c.run("r2", {{"tool", "write"}, {"path", c.path("new.txt")}, {"content", "x"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["answer"], "refused");
  EXPECT_EQ(refused["title"], "Make " + c.path("new.txt"));
  steps = c.f.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].data, (json{{"title", "Make " + c.path("new.txt")},
                                 {"answer", "refused"},
                                 {"error", refused["error"]}}));
}

TEST(RunCall, WithoutCompanyLimitsEveryCallThatNeedsAFolderIsRefused) {
  Caller c;
  c.f.grant(desk::Level::full, std::nullopt);
  c.f.write_file("a.txt", "a");
  for (const json& call : {json{{"tool", "list"}, {"path", c.f.root.string()}},
                           json{{"tool", "read"}, {"path", c.path("a.txt")}}}) {
    json r = c.run(call["tool"].get<std::string>(), call);
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["answer"], "refused");
  }
}

TEST(RunCall, TheAnswersOfTheQuestionGiveTheirWords) {
  struct Case {
    std::string said;
    bool ok;
    std::string word;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"once", true, "once", ""},
      {"deny", false, "denied", "The person said no."},
      {"yes", false, "denied", "The person said no."},
      {"gone", false, "refused", "It was stopped before it was answered."},
  };
  Caller c;
  c.f.grant(desk::Level::change);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.said);
    c.f.auto_answer = k.said;
    const std::string name = "file" + std::to_string(++n) + ".txt";
    json r = c.run(name, {{"tool", "write"}, {"path", c.path(name)}, {"content", "text"}});
    EXPECT_EQ(r["ok"], k.ok) << r;
    EXPECT_EQ(r["answer"], k.word);
    EXPECT_EQ(fs::exists(c.f.root / name), k.ok);
    if (!k.ok) {
      EXPECT_EQ(r["error"], k.error);
      EXPECT_EQ(c.f.steps().back().data["error"], k.error);
    }
  }
  EXPECT_EQ(c.f.shown.size(), cases.size());
  EXPECT_TRUE(c.f.saves.empty());
}

TEST(RunCall, AlwaysIsRememberedSavedAndCoversTheNextChangeInThatFolder) {
  Caller c;
  c.f.grant(desk::Level::full);
  c.f.write_file("a.txt", "one");
  c.f.write_file("b.txt", "two");
  c.f.auto_answer = "always";
  json first = c.run("d1", {{"tool", "delete"}, {"path", c.path("a.txt")}});
  EXPECT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["answer"], "always");
  ASSERT_EQ(c.f.shown.size(), 1u);
  ASSERT_EQ(c.f.saves.size(), 1u);
  const desk::Always rule{c.f.root, desk::ActionKind::remove, std::nullopt};
  EXPECT_EQ(c.f.saves[0].rules.always, std::vector<desk::Always>{rule});

  // The next delete in that folder goes ahead without a question; a change there still asks.
  c.f.auto_answer = "deny";
  json second = c.run("d2", {{"tool", "delete"}, {"path", c.path("b.txt")}});
  EXPECT_EQ(second["ok"], true) << second;
  EXPECT_EQ(second["answer"], "always");
  EXPECT_EQ(c.f.shown.size(), 1u);
  json change = c.run("w1", {{"tool", "write"}, {"path", c.path("c.txt")}, {"content", "x"}});
  EXPECT_EQ(change["answer"], "denied");
  EXPECT_EQ(c.f.shown.size(), 2u);

  // The same rule is kept once.
  c.f.write_file("d.txt", "x");
  (void)c.f.app->station.desk->with([](desk::Desk& d) { d.saved.rules.always.clear(); });
  c.f.auto_answer = "always";
  c.run("d3", {{"tool", "delete"}, {"path", c.path("d.txt")}});
  ASSERT_TRUE(remember_always(*c.f.app->station.desk, rule));
  auto rules = c.f.app->station.desk->with([](desk::Desk& d) { return d.saved.rules.always; });
  EXPECT_EQ(rules->size(), 1u);
}

// What the person changes while the question is open applies to the call: the Scope is taken
// again before the call is carried out. And an "always" that can't be saved carries nothing out.
TEST(RunCall, TheAnswerIsCarriedOutUnderTheScopeOfThatMoment) {
  Caller c;
  c.f.grant(desk::Level::change);
  c.f.auto_answer = "once";
  const auto shown = c.f.app->open_question_window;
  c.f.app->open_question_window = [&, shown](std::string_view detail) {
    // The person takes the folder away before answering.
    (void)c.f.app->station.desk->with([](desk::Desk& d) { d.saved.rules.folders.clear(); });
    return shown(detail);
  };
  json revoked = c.run("w1", {{"tool", "write"}, {"path", c.path("a.txt")}, {"content", "x"}});
  EXPECT_EQ(revoked["ok"], false) << revoked;
  EXPECT_EQ(revoked["answer"], "once");
  EXPECT_FALSE(fs::exists(c.f.root / "a.txt"));

  c.f.grant(desk::Level::change);
  c.f.app->open_question_window = shown;
  c.f.auto_answer = "always";
  c.f.app->save_computer_json = []() -> std::expected<void, QString> {
    return std::unexpected(QStringLiteral("The disk is full."));
  };
  json unsaved = c.run("w2", {{"tool", "write"}, {"path", c.path("b.txt")}, {"content", "x"}});
  EXPECT_EQ(unsaved, (json{{"ok", false},
                           {"title", unsaved["title"]},
                           {"answer", "refused"},
                           {"error", "The disk is full."}}));
  EXPECT_FALSE(fs::exists(c.f.root / "b.txt"));
  EXPECT_EQ(c.f.steps().back().data["error"], "The disk is full.");
}

TEST(RunCall, TheSwitchLetsChangesGoWithoutAskingButNeverCommands) {
  Caller c;
  c.f.grant(desk::Level::full, desk::Level::full, true);
  (void)c.f.app->station.desk->with([](desk::Desk& d) { d.skip = true; });
  json write = c.run("w", {{"tool", "write"}, {"path", c.path("s.txt")}, {"content", "x"}});
  EXPECT_EQ(write["answer"], "skip") << write;
  EXPECT_TRUE(c.f.shown.empty());
  c.f.auto_answer = "once";
  json run = c.run("r", {{"tool", "run"}, {"folder", c.f.root.string()}, {"command", "true"}});
  EXPECT_EQ(run["ok"], true) << run;
  EXPECT_EQ(run["answer"], "once");
  EXPECT_EQ(run["title"].get<std::string>().substr(run["title"].get<std::string>().size() - 6),
            ": true");
  EXPECT_EQ(c.f.shown.size(), 1u);
}

TEST(RunCall, AQuestionThatCantBeShownRefusesTheCall) {
  Caller c;
  c.f.grant(desk::Level::change);
  c.f.window_fails = true;
  json r = c.run("w", {{"tool", "write"}, {"path", c.path("x.txt")}, {"content", "x"}});
  EXPECT_EQ(r["answer"], "refused");
  EXPECT_EQ(r["error"], "The question could not be shown.");
  // Nothing is left for a later window to answer.
  auto question = c.f.app->station.desk->with([](desk::Desk& d) { return d.question.has_value(); });
  EXPECT_FALSE(*question);
}

TEST(RunCall, ACancelledCallEndsItsQuestion) {
  Caller c;
  c.f.grant(desk::Level::change);
  auto task = c.start("w", {{"tool", "write"}, {"path", c.path("x.txt")}, {"content", "x"}});
  ASSERT_TRUE(wait_until([&] { return c.ws.checks("w") >= 2; }));
  EXPECT_EQ(c.f.shown.size(), 1u);
  c.ws.cancel("w");
  auto r = c.ws.wait_result("w");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answer"], "refused");
  EXPECT_EQ((*r)["error"], "It was stopped before it was answered.");
  EXPECT_EQ(c.f.closed_windows, 1);
  EXPECT_FALSE(fs::exists(c.f.root / "x.txt"));
  // The checks came every 4 seconds.
  for (auto p : c.f.pauses) EXPECT_EQ(p, std::chrono::milliseconds(4000));
}

TEST(RunCall, ACancelledCommandIsStopped) {
  Caller c;
  c.f.grant(desk::Level::full);
  c.f.auto_answer = "once";
  auto task = c.start(
      "cmd",
      {{"tool", "run"}, {"folder", c.f.root.string()}, {"command", "echo started; sleep 60"}});
  // Asked about, allowed, then running: checks go on while it runs.
  ASSERT_TRUE(wait_until([&] {
    auto now = c.f.app->station.desk->with([](desk::Desk& d) { return d.now; });
    return now && !now->empty();
  }));
  const int before = c.ws.checks("cmd");
  ASSERT_TRUE(wait_until([&] { return c.ws.checks("cmd") > before; }));
  c.ws.cancel("cmd");
  auto r = c.ws.wait_result("cmd", 1, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << *r;
  EXPECT_EQ((*r)["result"]["stopped"], true);
}

// A workspace that answers the still-wanted checks with 401 no longer wants the call: a question
// ends as stopped before it was answered, and a running command is stopped.
TEST(RunCall, ChecksAnswered401StopTheCall) {
  Caller c;
  c.f.grant(desk::Level::full);
  c.ws.refuse_checks(true);
  auto asked = c.start("w", {{"tool", "write"}, {"path", c.path("x.txt")}, {"content", "x"}});
  auto r = c.ws.wait_result("w");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answer"], "refused");
  EXPECT_EQ((*r)["error"], "It was stopped before it was answered.");
  EXPECT_EQ(c.f.closed_windows, 1);
  EXPECT_FALSE(fs::exists(c.f.root / "x.txt"));

  c.ws.refuse_checks(false);
  c.f.auto_answer = "once";
  auto running =
      c.start("cmd", {{"tool", "run"}, {"folder", c.f.root.string()}, {"command", "sleep 30"}});
  ASSERT_TRUE(wait_until([&] {
    auto now = c.f.app->station.desk->with([](desk::Desk& d) { return d.now; });
    return now && !now->empty();
  }));
  const int before = c.ws.checks("cmd");
  ASSERT_TRUE(wait_until([&] { return c.ws.checks("cmd") > before; }));
  c.ws.refuse_checks(true);
  auto ran = c.ws.wait_result("cmd", 1, 20000);
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["ok"], true) << *ran;
  EXPECT_EQ((*ran)["result"]["stopped"], true);
}

TEST(RunCall, AResultPostIsTriedFiveTimesOnServerErrorsAndOnceOnAClientError) {
  Caller c;
  c.ws.script_results({500, 502, 500, 503, 500});
  auto task = c.start("p", {{"tool", "places"}});
  ASSERT_TRUE(wait_until([&] { return task.isReady(); }, 60000));
  EXPECT_EQ(c.ws.results("p").size(), 5u);
  using std::chrono::milliseconds;
  EXPECT_EQ(c.f.pauses, (std::vector<milliseconds>{milliseconds(2000), milliseconds(5000),
                                                   milliseconds(15000), milliseconds(30000)}));
  auto lines = c.f.stderr_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Ledra didn't take the answer (500)");
  EXPECT_EQ(lines[3], "Ledra didn't take the answer (503)");

  Caller d;
  d.ws.script_results({404, 500});
  auto once = d.start("p", {{"tool", "places"}});
  ASSERT_TRUE(wait_until([&] { return once.isReady(); }, 60000));
  EXPECT_EQ(d.ws.results("p").size(), 1u);
  EXPECT_TRUE(d.f.pauses.empty());
}

TEST(RunCall, AWorkspaceThatCantBeReachedIsTriedAgainAndReported) {
  Caller c;
  desk::Link gone{"http://127.0.0.1:1", "x", "y", "k"};
  auto parsed = desk::parse_json(R"({"tool":"places"})");
  auto task = run_call(c.f.app, test_client(), gone, "p", *parsed);
  ASSERT_TRUE(wait_until([&] { return task.isReady(); }, 60000));
  auto lines = c.f.stderr_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("Ledra can't be reached: ", 0), 0u) << lines[0];
}

// An id is one path segment whatever it holds: each result goes to exactly the call's own
// address, where the workspace reads back the id it sent; an empty id names no call.
TEST(RunCall, ACallIdStaysOnePathSegment) {
  struct Case {
    std::string id;
    std::optional<std::string> segment;  // none: refused
  };
  const std::vector<Case> cases = {
      {"../me", "..%2Fme"},   {"a#b", "a%23b"},       {"%2e%2e", "%252e%252e"}, {"a b", "a%20b"},
      {"x?y=1", "x%3Fy%3D1"}, {"\xC3\xA9", "%C3%A9"}, {"c/d", "c%2Fd"},         {"", std::nullopt},
  };
  Caller c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    auto task = c.start(k.id, {{"tool", "places"}});
    ASSERT_TRUE(wait_until([&] { return task.isReady(); }, 60000));
    std::vector<std::string> targets;
    for (const auto& s : c.ws.seen())
      if (s.method == "POST") targets.push_back(s.target);
    if (k.segment) {
      EXPECT_EQ(targets, std::vector<std::string>{"/api/computer/calls/" + *k.segment});
      EXPECT_EQ(c.ws.results(k.id).size(), 1u);
    } else {
      EXPECT_TRUE(targets.empty());
      EXPECT_EQ(c.f.stderr_lines(), std::vector<std::string>{messages::call_without_id});
    }
    c.ws.clear_seen();
  }
  // Only an id made of dots has its dots encoded; elsewhere a dot is an ordinary character.
  const std::vector<std::pair<std::string, std::string>> dots = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"a.b", "a.b"}, {"~_-.9Z", "~_-.9Z"}};
  for (const auto& [id, segment] : dots)
    EXPECT_EQ(call_address("http://w", id),
              QString::fromStdString("http://w/api/computer/calls/" + segment));
}

TEST(DeskScope, CopiesTheDeskAndAlwaysBlocksTheProgramsFolders) {
  LinkFixture f;
  auto empty = desk_scope(*f.app);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->grants.empty());
  EXPECT_EQ(empty->blocked, (std::vector<fs::path>{f.data, f.config}));
  EXPECT_EQ(empty->versions, f.data / "earlier-versions");
  EXPECT_EQ(empty->scratch, f.data / "scratch");

  const desk::Always rule{f.root, desk::ActionKind::change, std::nullopt};
  (void)f.app->station.desk->with([&](desk::Desk& d) {
    d.saved.rules.folders = {desk::FolderGrant{f.root, desk::Level::change}};
    d.saved.rules.never = {f.root / "private"};
    d.saved.rules.skip = true;  // read from the file: turns nothing on
    d.saved.rules.whole = desk::Level::look;
    d.saved.rules.always = {rule};
    d.limits = desk::Limits{desk::Level::full, true, true};
  });
  auto scope = desk_scope(*f.app);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->blocked, (std::vector<fs::path>{f.root / "private", f.data, f.config}));
  EXPECT_FALSE(scope->skip);
  EXPECT_EQ(scope->whole, desk::Level::look);
  EXPECT_EQ(scope->always, std::vector<desk::Always>{rule});
  EXPECT_EQ(scope->limits, (desk::Limits{desk::Level::full, true, true}));

  f.app->folders = []() -> std::expected<AppFolders, QString> {
    return std::unexpected(QStringLiteral("no data folder"));
  };
  EXPECT_EQ(desk_scope(*f.app).error(), QStringLiteral("no data folder"));
}

TEST(DeskScope, ABrokenDeskRefusesTheCall) {
  Caller c;
  try {
    (void)c.f.app->station.desk->with([](desk::Desk&) -> int { throw std::runtime_error("x"); });
  } catch (const std::exception&) {
  }
  json r = c.run("p", {{"tool", "places"}});
  EXPECT_EQ(r, (json{{"ok", false},
                     {"title", "places"},
                     {"answer", "refused"},
                     {"error", messages::broken_desk}}));
}

}  // namespace
