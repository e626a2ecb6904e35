/*
 * Checks the texts made for a desk call and the decision whether a planned call has to ask the
 * person first. The title tests hand fixed calls and plans to verb_title and step_title and
 * compare whole strings. The decision tests go through Decision, which writes grant, rules and
 * switch to a fixture's Desk and then plans a call on real files with run_call_plan. The last test
 * turns plans into remembered rules with always_rule and looks rules up with has_rule.
 */
#include "link/call_parts.hpp"
#include "link/run_call.hpp"
#include "link_fixture.hpp"
#include "vellora/agent/plan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellora::link;
using vellora::link::test::LinkFixture;
namespace fs = std::filesystem;

TEST(CallParts, VerbTitleNamesTheFirstPathAsWritten) {
  struct Case {
    desk::Call::Variant call;
    std::string title;
  };
  const std::vector<Case> cases = {
      {desk::Call::List{"~/a"}, "Look in ~/a"},
      {desk::Call::Find{"everywhere", "x", ""}, "Search everywhere"},
      {desk::Call::Read{"/r", 3}, "Read /r"},
      {desk::Call::Write{"/w", "c", false}, "Make /w"},
      {desk::Call::Edit{"/e", "a", "b"}, "Change /e"},
      {desk::Call::Folder{"/f"}, "Make the folder /f"},
      {desk::Call::Copy{"/from", "/to"}, "Copy /from"},
      {desk::Call::Move{"/m", "/n"}, "Move /m"},
      {desk::Call::Delete{"/d"}, "Delete /d"},
      {desk::Call::Run{"/srv", "ls", 0}, "Run a command in /srv"},
  };
  for (const Case& c : cases) EXPECT_EQ(verb_title(desk::Call{c.call}), c.title);
}

TEST(CallParts, StepTitleCutsACommandAt160Characters) {
  desk::Plan run;
  run.kind = desk::ActionKind::run;
  run.title = "Run a command";
  // Two-byte characters: the cut counts characters, not bytes.
  std::string command;
  // Even places hold the one-byte a, odd places the two-byte é, so 300 characters take 450 bytes.
  // A cut at 160 bytes would keep only 107 characters and fail the comparison below.
  for (int i = 0; i < 300; ++i) command += (i % 2 ? "é" : "a");
  run.detail = command;
  const std::string title = step_title(run);
  const std::string head = "Run a command: ";
  // With position 0, rfind matches only at the very start, which makes this a prefix test. It has
  // to stop the test on failure, because substr below counts on the head being there.
  ASSERT_EQ(title.rfind(head, 0), 0u);
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += (i % 2 ? "é" : "a");
  EXPECT_EQ(title.substr(head.size()), expected);
  run.detail = "ls";
  EXPECT_EQ(step_title(run), "Run a command: ls");

  desk::Plan copy;
  copy.kind = desk::ActionKind::change;
  copy.title = "Copy a.txt";
  copy.target = "/src/a.txt";
  EXPECT_EQ(step_title(copy), "Copy a.txt (/src/a.txt)");
  // Once a destination is set it takes the source's place in the parentheses; the two are not
  // shown together.
  copy.to = "/dst/a.txt";
  EXPECT_EQ(step_title(copy), "Copy a.txt (/dst/a.txt)");
}

// Step titles reach the action log and the company: a control in a path or a command is written
// out, as in the planner's titles.
TEST(CallParts, TitlesWriteOutControlsInPathsAndCommands) {
  // U+202E turns the reading direction: a display that obeys it shows the end of this name as
  // hs.pdf, hiding that it is a .sh file.
  EXPECT_EQ(verb_title(desk::Call{desk::Call::Write{"/w/invoice\u202Efdp.sh", "c", false}}),
            "Make /w/invoice<U+202E>fdp.sh");
  EXPECT_EQ(verb_title(desk::Call{desk::Call::Run{"/srv\u2066", "ls", 0}}),
            "Run a command in /srv<U+2066>");
  desk::Plan run;
  run.kind = desk::ActionKind::run;
  run.title = "Run a command in app";
  run.detail = "echo done #\u202E txt.troper weiv";
  EXPECT_EQ(step_title(run), "Run a command in app: echo done #<U+202E> txt.troper weiv");
  desk::Plan write;
  write.kind = desk::ActionKind::change;
  // The title arrives with its control already written out and must pass through unchanged; only
  // the raw one in the target is left for step_title to replace.
  write.title = "Make invoice<U+202E>fdp.sh";
  write.target = "/w/invoice\u202Efdp.sh";
  EXPECT_EQ(step_title(write), "Make invoice<U+202E>fdp.sh (/w/invoice<U+202E>fdp.sh)");
}

// Plans a call on real folders and gives whether it asks.
struct Decision {
  LinkFixture f;
  std::vector<desk::Always> rules;
  // The person's switch, which goes on the Desk; may_skip goes into the grant as the company's
  // permission. Changes pass unasked by this route only when both are true.
  bool skip = false;
  bool may_skip = false;

  PlanOutcome plan(const desk::Call& call) {
    // Rules and switch are written after the grant and on every call, so a Decision can be used
    // again without anything left from the case before.
    f.grant(desk::Level::full, desk::Level::full, may_skip);
    (void)f.app->station.desk->with([&](desk::Desk& d) {
      d.saved.rules.always = rules;
      d.skip = skip;
    });
    auto scope = desk_scope(*f.app);
    EXPECT_TRUE(scope);
    return run_call_plan(*scope, call);
  }
};

TEST(CallParts, ARememberedAnswerCoversOnlyItsKindInsideItsFolderAndGrant) {
  Decision d;
  fs::create_directories(d.f.root / "sub" / "deeper");
  d.f.write_file("sub/deeper/x.txt", "x");
  d.f.write_file("top.txt", "t");
  const desk::Call del{desk::Call::Delete{(d.f.root / "sub" / "deeper" / "x.txt").string()}};
  struct Case {
    const char* what;
    std::vector<desk::Always> rules;
    bool ask;
  };
  // The file lies in sub/deeper, so a rule on sub covers it only if rules reach below their own
  // folder.
  const fs::path sub = d.f.root / "sub";
  // A rule spares the question when its kind equals the call's and its folder is the file's folder
  // or one above it. The last row puts a rule on a folder that doesn't exist first: it is passed
  // over and the search goes on to the next.
  const std::vector<Case> cases = {
      {"no rule", {}, true},
      {"a parent folder, same kind", {{sub, desk::ActionKind::remove, std::nullopt}}, false},
      {"the grant itself", {{d.f.root, desk::ActionKind::remove, std::nullopt}}, false},
      {"another kind", {{sub, desk::ActionKind::change, std::nullopt}}, true},
      {"a folder beside it", {{d.f.root / "other", desk::ActionKind::remove, std::nullopt}}, true},
      {"outside every grant", {{d.f.data, desk::ActionKind::remove, std::nullopt}}, true},
      {"an unreadable rule first, then a covering one",
       {{"/nowhere/at/all", desk::ActionKind::remove, std::nullopt},
        {sub, desk::ActionKind::remove, std::nullopt}},
       false},
  };
  // This folder has to exist, so that its rule fails for lying beside the file and not for being
  // missing.
  fs::create_directories(d.f.root / "other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.rules = c.rules;
    PlanOutcome out = d.plan(del);
    ASSERT_FALSE(out.failed);
    ASSERT_TRUE(out.plan) << out.plan.error().text();
    EXPECT_EQ(out.ask, c.ask);
    if (!c.ask) {
      EXPECT_EQ(unasked_word(out.scope, *out.plan), "always");
    }
  }
}

TEST(CallParts, LooksNeverAskCommandsAlwaysAskAndTheSwitchNeedsTheCompany) {
  Decision d;
  d.f.write_file("a.txt", "a");
  const desk::Call look{desk::Call::Read{(d.f.root / "a.txt").string(), 0}};
  const desk::Call change{desk::Call::Write{(d.f.root / "b.txt").string(), "b", false}};
  const desk::Call run{desk::Call::Run{d.f.root.string(), "true", 0}};
  // This rule fits the run call below exactly, in folder and command, and still run_asks is true
  // in all four rows.
  d.rules = {{d.f.root, desk::ActionKind::run, std::string("true")}};
  struct Case {
    bool skip, may_skip;
    bool look_asks, change_asks, run_asks;
    const char* change_word;
  };
  for (const Case& c :
       {Case{false, false, false, true, true, ""}, Case{true, false, false, true, true, ""},
        Case{false, true, false, true, true, ""}, Case{true, true, false, false, true, "skip"}}) {
    SCOPED_TRACE(std::to_string(c.skip) + std::to_string(c.may_skip));
    d.skip = c.skip;
    d.may_skip = c.may_skip;
    PlanOutcome l = d.plan(look);
    EXPECT_EQ(l.ask, c.look_asks);
    // The reason stays "looked" even in the last row, where the switch would also have let the
    // call through.
    EXPECT_EQ(unasked_word(l.scope, *l.plan), "looked");
    PlanOutcome w = d.plan(change);
    EXPECT_EQ(w.ask, c.change_asks);
    if (!c.change_asks) {
      EXPECT_EQ(unasked_word(w.scope, *w.plan), c.change_word);
    }
    EXPECT_EQ(d.plan(run).ask, c.run_asks);
  }
}

TEST(CallParts, AnAlwaysRuleForACommandKeepsTheCommand) {
  desk::Plan run;
  run.kind = desk::ActionKind::run;
  run.folder = "/srv";
  run.detail = "make test";
  // Only a run carries its detail into the rule, where it is the command. For other kinds the
  // detail is a sentence for people, so the command stays empty.
  EXPECT_EQ(always_rule(run), (desk::Always{"/srv", desk::ActionKind::run, "make test"}));
  desk::Plan del;
  del.kind = desk::ActionKind::remove;
  del.folder = "/srv/a";
  del.detail = "Move a to the Trash";
  EXPECT_EQ(always_rule(del), (desk::Always{"/srv/a", desk::ActionKind::remove, std::nullopt}));

  const std::vector<desk::Always> held = {{"/srv", desk::ActionKind::run, "make test"},
                                          {"/srv/a", desk::ActionKind::remove, std::nullopt}};
  EXPECT_TRUE(has_rule(held, {"/srv", desk::ActionKind::run, "make test"}));
  // Commands are compared whole: "make" is the beginning of the held "make test" and still doesn't
  // match. A rule without a command isn't covered by one that has it, either.
  EXPECT_FALSE(has_rule(held, {"/srv", desk::ActionKind::run, "make"}));
  EXPECT_FALSE(has_rule(held, {"/srv", desk::ActionKind::run, std::nullopt}));
  EXPECT_FALSE(has_rule(held, {"/srv/a", desk::ActionKind::change, std::nullopt}));
}

}  // namespace
