// The question window and its page in the real program: the pending question on the Desk, the
// window's size, the page's drawing of it, the answer's road back, and a newer question replacing
// an older one. A test clock holds the page's enabling timer, so the delay is tested without racing
// a loaded machine.
#include "link/messages.hpp"
#include "link/question.hpp"
#include "support.hpp"
#include "vellora/agent/plan.hpp"

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <nlohmann/json.hpp>

using namespace vellora;
using test::eval_js;
using test::eval_promise;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

// Holds every 700 ms timer of the question page until the test releases them.
const char* const test_clock = R"JS(
if (location.href.startsWith("vellora://app/ask")) {
  const realTimeout = window.setTimeout.bind(window);
  window.__held = [];
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms === 700) { window.__held.push(() => fn(...rest)); return 0; }
    return realTimeout(fn, ms, ...rest);
  };
  window.__release = () => { for (const run of window.__held.splice(0)) run(); };
}
)JS";

struct Asked {
  desk::AnswerReceiver answer;
};

// The same folder goes into root and folder, so the expected texts can be worked out from one
// path. Digest and to are not set here, and a test that needs the look of a changed file or of a
// copy sets them on the returned plan.
desk::Plan plan_of(const char* title, desk::ActionKind kind, const char* target, const char* folder,
                   std::string detail = {}) {
  desk::Plan plan;
  plan.title = title;
  plan.kind = kind;
  plan.target = target;
  plan.root = folder;
  plan.folder = folder;
  plan.detail = std::move(detail);
  plan.may_always = true;
  return plan;
}

// The two disguises, planned by the agent in a folder of their own: a write whose name holds a
// right-to-left override ("invoice", U+202E, "fdp.sh" looks like "invoicehs.pdf") and a command
// that hides one in its comment (it looks like "echo done #view report.txt").
struct Disguised {
  // The temporary folder is removed when this object goes, so a test keeps the object alive for as
  // long as it uses the plans.
  QTemporaryDir dir;
  std::string folder;  // canonical
  desk::Plan write, run;
  // The path is made canonical first, so that the grant, both calls and the expected texts use one
  // spelling even when the temporary directory is reached through a symbolic link. The checks are
  // EXPECT because GoogleTest's fatal assertions return from a void function and cannot be used in
  // a constructor. If planning fails, the plan keeps its defaults.
  Disguised() {
    folder = std::filesystem::canonical(dir.path().toStdString()).string();
    desk::Scope scope;
    scope.limits.level = desk::Level::full;
    scope.grants = {{folder, desk::Level::full}};
    // U+202E makes the characters after it display from right to left, so "fdp.sh" is seen as
    // "hs.pdf" while the stored name still ends in ".sh".
    const std::string rlo = "\u202E";
    auto w = desk::plan_call(
        scope, desk::Call{desk::Call::Write{folder + "/invoice" + rlo + "fdp.sh", "ls\n", false}});
    auto r = desk::plan_call(
        scope, desk::Call{desk::Call::Run{folder, "echo done #" + rlo + " txt.troper weiv", 0}});
    EXPECT_TRUE(w && r);
    if (w) write = *w;
    if (r) run = *r;
  }
};

// Runs each test against a program of its own. A test calls ask() to store a question and open its
// window, shown() to wait for the drawing, then page_state() and click() to read and press, and
// delivered() to see what came out at the waiting end.
class QuestionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each program gets a free loopback port, so a test does not depend on one fixed port being
    // unused on the machine.
    program.emplace(
        QStringList{QStringLiteral("--url=http://127.0.0.1:%1").arg(test::free_port())});
    ASSERT_TRUE(program->ready) << program->ready.error().toStdString();
    // The clock has to be in place before a question window opens, because the page must find the
    // replaced setTimeout when it starts its delay. Without it there is no __held list to count
    // and no __release to call.
    test::add_test_clock(*program, test_clock);
  }
  void TearDown() override { program.reset(); }

  const desk::Station& station() const { return program->app->station(); }
  link::OwnWindows& windows() const { return program->app->own_windows(); }
  // Gives null while no question window is open, which the tests use to see that an answer closed
  // it. The helpers that read or press the page dereference it, so they need an open window.
  link::OwnWindow* window() const { return windows().find(QStringLiteral("ask")); }

  // Stores the question and opens its window; the receiving end of its answer.
  desk::AnswerReceiver ask(const std::string& id, desk::Plan plan, bool may_always = true) {
    // The sending half goes into the stored question and the receiving half back to the test,
    // which thus stands where the waiting agent would.
    auto channel = core::one_shot<std::string>();
    // Counted before the plan is moved into the question below; afterwards its detail could no
    // longer be relied on.
    const std::size_t lines = link::question_lines(plan.detail);
    // Stored before the window opens, since the page asks for the pending question as it loads and
    // would otherwise find nothing to show.
    auto stored = link::store_question(
        station(), desk::Question{id, std::move(plan), std::move(channel.sender), may_always});
    EXPECT_TRUE(stored);
    auto opened = link::open_question_window(windows(), station(), lines);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().toStdString());
    // The receiver is a member of a local object, not a local itself, so it is moved out
    // explicitly.
    return std::move(channel.receiver);
  }

  // Waits until the page has drawn what desk_question gave it.
  bool shown() const {
    // The title serves as the sign of drawing: an absent or empty title and the placeholder "One
    // moment" count as not ready, while "Make a.txt?" or "Nothing to answer" does. The window is
    // looked up again on each try, because it may not exist yet or may have been replaced.
    return wait_until(
        [&] {
          link::OwnWindow* w = window();
          if (w == nullptr) return false;
          const auto title =
              eval_js(w->page(),
                      QStringLiteral("(document.getElementById('title') || {}).textContent || ''"));
          return title && title->toString() != QStringLiteral("One moment") &&
                 !title->toString().isEmpty();
        },
        20000);
  }

  // Collects the visible state in one script, so that all its parts belong to the same moment. A
  // hidden detail box is reported as null, which keeps it apart from a box that is shown with
  // empty text.
  nlohmann::json page_state() const {
    const auto state = eval_js(window()->page(), QStringLiteral(R"JS(JSON.stringify((() => {
      const $ = (id) => document.getElementById(id);
      const button = (b) => ({hidden: b.hidden, disabled: b.disabled, text: b.textContent, tip: b.title});
      return {title: $("title").textContent, place: $("place").textContent, note: $("note").textContent,
              detail: $("detail").hidden ? null : $("detail").textContent,
              more: $("more").style.visibility === "visible",
              night: document.documentElement.classList.contains("night"),
              deny: button($("deny")), always: button($("always")), once: button($("once"))};
    })()))JS"));
    // A script that gave no result becomes JSON null instead of going to the parser.
    if (!state) return nullptr;
    return nlohmann::json::parse(state->toString().toStdString());
  }

  // Uses the element's own click(), which does nothing on a disabled button, so a press during the
  // delay behaves as it would for a person.
  void click(const char* id) const {
    eval_js(window()->page(), QStringLiteral("document.getElementById('%1').click()").arg(id));
  }

  // A picture of the shown question as the screen has it, once the page's held timers have run.
  QImage picture() const {
    // Running the held timers first puts the Allow buttons into the picture in their enabled
    // state.
    eval_js(window()->page(), QStringLiteral("window.__release(); 0"));
    window()->raise();
    window()->activateWindow();
    // Time for the page to be drawn on the screen after its last change.
    wait_until([] { return false; }, 1500);
    // grabWindow reads pixels from the screen, so a window lying over this one would appear in the
    // picture. That is why it was raised and activated above.
    return window()->screen()->grabWindow(window()->winId()).toImage();
  }

  // Optional so that SetUp can build it and TearDown can end it. The accessors above dereference
  // it and are valid only between the two.
  std::optional<test::Program> program;
};

// The receiving end's state: nothing yet (nullopt), closed without a text (empty), or the text.
std::optional<std::optional<std::string>> poll(desk::AnswerReceiver& receiver) {
  // A zero wait makes this a look at the channel that returns at once.
  return receiver.wait_for(0ms);
}

// True means that the channel has settled, not that a text came: out then holds a value whose
// inner part is still empty if the sender went away without answering. Callers therefore check
// *got as well.
bool delivered(desk::AnswerReceiver& receiver, std::optional<std::optional<std::string>>& out) {
  return wait_until(
      [&] {
        out = poll(receiver);
        return out.has_value();
      },
      10000);
}

}  // namespace

// Needs no running program. The table follows two rules: a display line holds 51 characters, and
// the height is 270 plus 20 for each line, up to 560. So 104 characters make 51 + 51 + 2, three
// lines, and 270 + 60 = 330.
TEST(QuestionLines, CountsDisplayLinesAndSizesTheWindow) {
  struct Case {
    std::string text;
    std::size_t lines;
    int height;
  };
  // Two bytes in UTF-8. Fifty-two of them are 104 bytes, which would count as three lines if bytes
  // were measured; as characters they make two.
  const std::string e_acute = "\xC3\xA9";
  std::string wide_accents;
  for (int i = 0; i < 52; ++i) wide_accents += e_acute;
  // These two stand on either side of the cap: 14 lines give 270 + 280 = 550, and 15 would give
  // 570 and are held at 560. The last line of the second has no newline and still counts.
  std::string fourteen, fifteen;
  for (int i = 0; i < 14; ++i) fourteen += "line\n";
  fifteen = fourteen + "line";
  for (const Case& c : {
           // A newline at the end closes its line and does not start another, so "a" and "a\n"
           // both count as one. The carriage return of a "\r\n" pair takes no room either: 51
           // characters followed by the pair stay on one line, where a counted return would make
           // 52 and spill over.
           Case{"", 0, 270},
           Case{"a", 1, 290},
           Case{"a\n", 1, 290},
           Case{"a\r\n", 1, 290},
           Case{"\n\n", 2, 310},
           Case{std::string(51, 'x'), 1, 290},
           Case{std::string(51, 'x') + "\r\n", 1, 290},
           Case{std::string(52, 'x'), 2, 310},
           Case{std::string(104, 'x'), 3, 330},
           Case{wide_accents, 2, 310},  // characters, not bytes
           Case{"a\rb", 1, 290},        // a lone carriage return is a character
           Case{fourteen, 14, 550},
           Case{fifteen, 15, 560},
           Case{std::string(100000, '\n'), 100000, 560},
       }) {
    EXPECT_EQ(link::question_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(link::question_height(c.lines), c.height) << c.lines;
  }
  // The largest count has to reach the cap without overflowing on the way. Computed plainly as 270
  // + 20 * lines, the product would wrap round to -20 and the result would be 250.
  EXPECT_EQ(link::question_height(std::numeric_limits<std::size_t>::max()), 560);
}

TEST(QuestionLines, OnlyTheProgramsOwnPagesPassTheFilter) {
  struct Case {
    const char* address;
    bool passes;
  };
  for (const Case& c : {
           Case{"vellora://app/ask.html", true},
           Case{"vellora://app/computer.html#x", true},
           Case{"vellora://other/ask.html", false},
           Case{"http://app/ask.html", false},
           Case{"https://app/ask.html", false},
           Case{"http://127.0.0.1:8792/", false},
           Case{"file:///etc/passwd", false},
           Case{"about:blank", false},
           Case{"javascript:alert(1)", false},
       })
    EXPECT_EQ(link::local_page_filter(QUrl(QString::fromLatin1(c.address))), c.passes) << c.address;
}

TEST_F(QuestionWindow, OpensSizedForTheDetailWithinTheScreen) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // The window may take the screen's height less 60. On a screen 600 high the limit is 540, so the
  // second case, which wants 560, is cut to 540 and takes the else branch below.
  const int limit = screen->geometry().height() - 60;
  struct Case {
    std::string detail;
    int height;
  };
  // The first detail is three display lines and the second is 20 empty ones, which reach the cap.
  for (const Case& c : {Case{std::string(104, 'x'), 330}, Case{std::string(20, '\n'), 560}}) {
    auto answer =
        ask("q", plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w", c.detail));
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("VELL is asking"));
    EXPECT_EQ(window()->minimumSize(), QSize(460, 260));
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(window()->width(), 560);
    if (c.height <= limit) {
      EXPECT_EQ(window()->height(), c.height);
    } else {
      // Taller than the screen allows: cut to fit and centred.
      EXPECT_EQ(window()->height(), std::max(limit, 260));
      EXPECT_EQ(window()->frameGeometry().center().y(), screen->availableGeometry().center().y());
    }
    ASSERT_TRUE(shown());
    // The page gets only our own pages: a navigation elsewhere is cancelled.
    eval_js(window()->page(), QStringLiteral("location.href = 'http://127.0.0.1:1/'; 0"));
    // A condition that is never true turns wait_until into a plain pause. That something does not
    // happen can only be checked after giving it time to happen.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(window()->page()->url(), QUrl(QStringLiteral("vellora://app/ask.html")));
  }
}

// Pins the exact object the page receives, first through the real command and then, for the rarer
// shapes, by calling question_object directly.
TEST_F(QuestionWindow, DeskQuestionGivesThePendingQuestion) {
  // Set before the question is asked, so that the expected object carries "night":true.
  program->app->shell().night = true;
  desk::Plan plan = plan_of("Copy a.txt", desk::ActionKind::change, "/w/a.txt", "/w/Out",
                            "From /w/a.txt\nTo /w/Out/a.txt");
  plan.to = "/w/Out/a.txt";
  auto answer = ask("call-7", plan);
  ASSERT_TRUE(shown());
  // The page has already fetched the question by the time it is shown, so this is a further
  // request. It must get the same content, which shows that reading a question does not use it up.
  const auto got =
      eval_promise(window()->page(), QStringLiteral("vellora.invoke('desk_question')"));
  ASSERT_TRUE(got && got->ok) << (got ? got->value.toStdString() : "no answer");
  // Keys in byte order, as the page receives them.
  EXPECT_EQ(got->value.toStdString(),
            R"({"detail":"From /w/a.txt\nTo /w/Out/a.txt","folder":"Out","id":"call-7",)"
            R"("in":"/w/Out","kind":"change","may_always":true,"night":true,"path":"/w/a.txt",)"
            R"("replaces":false,"sandboxed":false,"title":"Copy a.txt","to":"/w/Out/a.txt"})");

  // A folder with no last name (the root) has no folder name; a digest means a change of a file.
  desk::Plan root =
      plan_of("Change b.txt", desk::ActionKind::change, "/b.txt", "/", "@@ -1 +1 @@\n");
  // The digest's presence is what turns "replaces" to true; its characters do not matter here.
  root.digest = std::string(64, 'a');
  // The sender is left empty, since building the object needs no waiting end.
  const nlohmann::json object = link::question_object(desk::Question{"r", root, {}, false}, false);
  EXPECT_TRUE(object["folder"].is_null());
  EXPECT_TRUE(object["to"].is_null());
  EXPECT_EQ(object["in"], "/");
  EXPECT_EQ(object["replaces"], true);
  EXPECT_EQ(object["may_always"], false);
  // A path that is not valid UTF-8 travels with the replacement character.
  desk::Plan odd = plan_of("Read x", desk::ActionKind::look, "/w/\xff.txt", "/w");
  // The lone byte 0xFF becomes U+FFFD, the bytes EF BF BD. Left as it was, it would make the JSON
  // library throw when the object is written out as text.
  EXPECT_EQ(link::question_object(desk::Question{"o", odd, {}, true}, false)["path"],
            "/w/\xEF\xBF\xBD.txt");
}

// Covers how the wording follows from the plan: the title gains a question mark, a command has its
// own note and its own text on the Always button, and a removal without may_always hides that
// button.
TEST_F(QuestionWindow, PageShowsEachKindOfQuestion) {
  struct Case {
    desk::Plan plan;
    bool may_always;
    nlohmann::json expected;  // the parts of the page state that this case pins down
  };
  // A copy has two paths, both written in its detail, and the page leaves the place line empty.
  desk::Plan copy = plan_of("Copy a.txt", desk::ActionKind::change, "/w/a.txt", "/w/Out",
                            "From /w/a.txt\nTo /w/Out/a.txt");
  copy.to = "/w/Out/a.txt";
  const std::vector<Case> cases = {
      {copy,
       true,
       {{"title", "Copy a.txt?"},
        {"place", ""},
        {"detail", "From /w/a.txt\nTo /w/Out/a.txt"},
        {"note", "Nothing that is there is written over."},
        {"always",
         {{"hidden", false},
          {"disabled", true},
          {"text", "Always allow in Out"},
          {"tip",
           "In /w/Out and the folders inside it. You can take it back in Computer access."}}}}},
      {plan_of("Run a command in app", desk::ActionKind::run, "/w/app", "/w/app", "npm test"),
       true,
       {{"title", "Run a command in app?"},
        {"place", "/w/app"},
        {"note",
         "On Linux nothing holds a command to one folder. Allow it only if you know what it does."},
        {"always",
         {{"hidden", false},
          {"disabled", true},
          {"text", "Always allow this command here"},
          {"tip", "In /w/app. You can take it back in Computer access."}}}}},
      {plan_of("Move old.txt to the Trash", desk::ActionKind::remove, "/w/old.txt", "/w"),
       false,
       {{"title", "Move old.txt to the Trash?"},
        {"place", "/w/old.txt"},
        {"detail", nullptr},
        {"note", "You can put it back from there."},
        {"always", {{"hidden", true}}}}},
      {plan_of("Make the folder New", desk::ActionKind::change, "/w/New", "/w"),
       true,
       {{"note", "Nothing that is there is written over."}, {"night", false}, {"more", false}}},
  };
  // Each pass asks while the window of the pass before is still open, so the cases also go through
  // replacement, here with the same id "k" throughout.
  for (const Case& c : cases) {
    auto answer = ask("k", c.plan, c.may_always);
    ASSERT_TRUE(shown());
    const nlohmann::json state = page_state();
    // Just the listed keys are compared, and for a button just the listed properties, so a case
    // stays valid when the page state gains a field it does not mention.
    for (const auto& [key, value] : c.expected.items()) {
      if (value.is_object()) {
        for (const auto& [inner, v] : value.items())
          EXPECT_EQ(state[key][inner], v) << c.plan.title << " " << key << "." << inner;
      } else {
        EXPECT_EQ(state[key], value) << c.plan.title << " " << key;
      }
    }
    // Deny is ready from the start, while Allow once is still disabled. The test clock holds the
    // delay, so this does not depend on how fast the page loaded.
    EXPECT_FALSE(state["deny"]["disabled"]) << c.plan.title;
    EXPECT_TRUE(state["once"]["disabled"]) << c.plan.title;
  }
}

// Follows one diff through the page. The two file name lines before the first hunk are dropped,
// each "@@" line becomes an ellipsis, and an empty line becomes a row with a single space. The
// "--- old rule" line comes after a hunk has begun, so it is kept and tinted as a removal.
TEST_F(QuestionWindow, ChangeShowsTheDiffTintedWithHunksAsEllipsis) {
  desk::Plan plan = plan_of("Change notes.txt", desk::ActionKind::change, "/w/notes.txt", "/w",
                            "--- notes.txt\n+++ notes.txt\n@@ -1,3 +1,3 @@\n kept\n-old line\n"
                            "+new line\n\n\\ No newline at end of file\n@@ -9 +9 @@\n-x\n+y\n"
                            // A removed "-- " line and an added "++ " line inside a hunk are
                            // changes like any other, not file names.
                            "--- old rule\n+++ new rule\n");
  // With a digest the page treats the detail as a diff; the second half of the test removes it and
  // sends the same text again.
  plan.digest = std::string(64, 'b');
  auto answer = ask("d", plan);
  ASSERT_TRUE(shown());
  const auto rows = eval_js(window()->page(), QStringLiteral(R"JS(JSON.stringify(
      [...document.querySelectorAll("#detail .line")].map((row) => [row.textContent,
        getComputedStyle(row).backgroundColor,
        getComputedStyle(row).color])))JS"));
  ASSERT_TRUE(rows);
  // The form in which getComputedStyle reports a row without a background of its own, which is how
  // untinted rows are recognised.
  const std::string clear = "rgba(0, 0, 0, 0)";
  const std::string green = "rgba(46, 125, 50, 0.16)";
  const std::string red = "rgba(179, 38, 30, 0.14)";
  const std::string muted = "rgb(76, 84, 121)";
  const std::string ink = "rgb(12, 18, 56)";
  const nlohmann::json expected = {
      {"\xE2\x80\xA6", clear, muted},
      {" kept", clear, ink},
      {"-old line", red, ink},
      {"+new line", green, ink},
      {" ", clear, muted},
      {"\\ No newline at end of file", clear, muted},
      {"\xE2\x80\xA6", clear, muted},
      {"-x", red, ink},
      {"+y", green, ink},
      {"--- old rule", red, ink},
      {"+++ new rule", green, ink},
  };
  EXPECT_EQ(nlohmann::json::parse(rows->toString().toStdString()), expected);
  EXPECT_EQ(page_state()["note"], "The version it has now is kept.");

  // Without a digest the same text is a file's content: shown as it is, untinted.
  plan.digest.reset();
  // ask() takes the plan by value, so the copy kept here is still whole and can serve again, also
  // in the comparison below.
  auto plain = ask("e", plan);
  ASSERT_TRUE(shown());
  EXPECT_EQ(page_state()["detail"], plan.detail);
  // No .line rows at all: the text was put in as one piece, not as rows that happen to be
  // untinted.
  EXPECT_EQ(eval_js(window()->page(),
                    QStringLiteral("document.querySelectorAll('#detail .line').length")),
            QVariant(0));
}

TEST_F(QuestionWindow, ThereIsMoreShowsOnlyWhileTheDetailIsOutOfView) {
  auto fits = ask("s", plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w", "short"));
  ASSERT_TRUE(shown());
  // The hint could appear a little after the title, so the page gets a moment before its absence
  // is checked.
  wait_until([] { return false; }, 300);
  EXPECT_EQ(page_state()["more"], false);

  std::string long_text;
  for (int i = 0; i < 80; ++i) long_text += "line " + std::to_string(i) + "\n";
  auto tall =
      ask("l", plan_of("Make b.txt", desk::ActionKind::change, "/w/b.txt", "/w", long_text));
  ASSERT_TRUE(shown());
  // Waits for the hint to appear, so that the first step below starts from a visible hint and has
  // to make it go away.
  ASSERT_TRUE(wait_until([&] { return page_state()["more"] == true; }, 5000));
  struct Step {
    const char* scroll;  // how far from the end the box is scrolled
    bool more;
  };
  // The end counts as reached within a few pixels: 3 still hides the hint and 10 shows it. The
  // steps alternate, so each has to change the state and none can pass on what the step before
  // left behind.
  for (const Step& s : {Step{"0", false}, Step{"10", true}, Step{"3", false}, Step{"40", true}}) {
    // scrollHeight - clientHeight is the furthest the box can scroll, and the step's number is
    // taken off that. The braces keep d local to one run, since the same script runs again on the
    // same page for each step.
    eval_js(window()->page(),
            QStringLiteral("{ const d = document.getElementById('detail');"
                           " d.scrollTop = d.scrollHeight - d.clientHeight - %1; 0 }")
                .arg(s.scroll));
    EXPECT_TRUE(wait_until([&] { return page_state()["more"] == s.more; }, 5000))
        << s.scroll << " from the end";
  }
}

// Each button's id is also used as the question's id and is the text expected as the answer, so
// one loop covers both.
TEST_F(QuestionWindow, AllowButtonsIgnorePressesUntilTheDelayHasPassed) {
  for (const char* button : {"once", "always"}) {
    auto answer = ask(button, plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w"));
    ASSERT_TRUE(shown());
    // The page waits exactly 700 ms; until then a press does nothing.
    ASSERT_EQ(eval_js(window()->page(), QStringLiteral("window.__held.length")), QVariant(1));
    // Pressed while the enabling timer is held. The pause that follows leaves time for a wrongly
    // accepted press to reach the channel, and the timer cannot fire during it.
    click(button);
    wait_until([] { return false; }, 500);
    EXPECT_FALSE(poll(answer).has_value()) << button;
    EXPECT_NE(window(), nullptr);
    EXPECT_EQ(page_state()["deny"]["disabled"], false);

    // Stands for the end of the delay: the held callback runs and the same press now counts.
    eval_js(window()->page(), QStringLiteral("window.__release(); 0"));
    EXPECT_EQ(page_state()[button]["disabled"], false);
    click(button);
    std::optional<std::optional<std::string>> got;
    ASSERT_TRUE(delivered(answer, got)) << button;
    EXPECT_EQ(*got, std::optional<std::string>(button));
    // The window closes some time after the answer arrives, so its end is waited for.
    EXPECT_TRUE(wait_until([&] { return window() == nullptr; }, 5000));
  }
}

// The held timers are never released here, so both ways of saying no must work while the Allow
// buttons are still disabled.
TEST_F(QuestionWindow, EscapeAndClosingTheWindowAnswerDeny) {
  struct Case {
    const char* how;
    std::function<void(link::OwnWindow*)> act;
  };
  for (const Case& c : {
           Case{"Escape",
                [](link::OwnWindow* w) {
                  w->activateWindow();
                  w->view()->setFocus();
                  // A web view hands its keyboard input to an inner widget, its focus proxy. A key
                  // sent to the view itself would not reach the page.
                  QTest::keyClick(w->view()->focusProxy(), Qt::Key_Escape);
                }},
           Case{"close", [](link::OwnWindow* w) { w->close(); }},
       }) {
    auto answer = ask(c.how, plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w"));
    ASSERT_TRUE(shown());
    c.act(window());
    std::optional<std::optional<std::string>> got;
    ASSERT_TRUE(delivered(answer, got)) << c.how;
    EXPECT_EQ(*got, std::optional<std::string>("deny")) << c.how;
    EXPECT_TRUE(wait_until([&] { return window() == nullptr; }, 5000)) << c.how;
    // Beyond the answer, the Desk must have let go of the question, or it would still count as
    // pending for the next page.
    EXPECT_FALSE(
        station().desk->with([](desk::Desk& d) { return d.question.has_value(); }).value());
  }
}

TEST_F(QuestionWindow, DeskAnswerChecksItsArgumentsAndEndsTheQuestionOnce) {
  auto answer = ask("q1", plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w"));
  ASSERT_TRUE(shown());
  // Remembered so that the check after the table can tell that this very window is still open and
  // not another in its place.
  link::OwnWindow* const opened = window();
  QWebEnginePage* page = opened->page();
  struct Case {
    const char* call;
    bool ok;
    const char* value;
  };
  // Refused calls and one accepted call that must have no effect: ids are compared exactly, so
  // 'Q1' does not match the pending "q1" and the command returns null without ending anything. The
  // last row shows that this page may not call desk_view.
  for (const Case& c : {
           Case{"vellora.invoke('desk_answer', {id: 'q1', answer: 'yes'})", false,
                "Something went wrong in the app. Try again."},
           Case{"vellora.invoke('desk_answer', {answer: 'deny'})", false,
                "invalid args `id` for command `desk_answer`: missing required key `id`"},
           Case{"vellora.invoke('desk_answer', {id: 'q1', answer: 1})", false,
                "invalid args `answer` for command `desk_answer`: invalid type: integer `1`, "
                "expected a string"},
           Case{"vellora.invoke('desk_answer', {id: 'Q1', answer: 'once'})", true, "null"},
           Case{"vellora.invoke('desk_view')", false, "Command desk_view not allowed by ACL"},
       }) {
    const auto got = eval_promise(page, QString::fromLatin1(c.call));
    ASSERT_TRUE(got) << c.call;
    EXPECT_EQ(got->ok, c.ok) << c.call;
    EXPECT_EQ(got->value.toStdString(), c.value) << c.call;
  }
  // Nothing above ended the question or closed its window.
  EXPECT_FALSE(poll(answer).has_value());
  ASSERT_EQ(window(), opened);

  // Sent without waiting for the promise, because a good answer closes the window and its page may
  // be gone before the result could be read. The channel shows the outcome instead.
  eval_js(page, QStringLiteral("vellora.invoke('desk_answer', {id: 'q1', answer: 'always'}); 0"));
  std::optional<std::optional<std::string>> got;
  ASSERT_TRUE(delivered(answer, got));
  EXPECT_EQ(*got, std::optional<std::string>("always"));
  ASSERT_TRUE(wait_until([&] { return window() == nullptr; }, 5000));

  // A page opened with nothing pending: it says so, offers only Deny, ignores Escape, and a second
  // answer for the same question finds nothing.
  ASSERT_TRUE(link::open_question_window(windows(), station(), 0));
  ASSERT_TRUE(shown());
  nlohmann::json state = page_state();
  EXPECT_EQ(state["title"], "Nothing to answer");
  EXPECT_EQ(state["once"]["disabled"], true);
  EXPECT_EQ(state["always"]["hidden"], true);
  // The question ended with "always" above, so this late answer succeeds with null and has nothing
  // left to end.
  const auto again =
      eval_promise(window()->page(),
                   QStringLiteral("vellora.invoke('desk_answer', {id: 'q1', answer: 'once'})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok);
  EXPECT_EQ(again->value, QStringLiteral("null"));
  eval_js(
      window()->page(),
      QStringLiteral("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 0"));
  // Had the page acted on Escape, Deny would now be disabled, as it is after the real press
  // further down.
  EXPECT_EQ(page_state()["deny"]["disabled"], false);
  click("deny");
  // With no question the page has no id to send, so the command refuses the call. The page puts
  // that error into its note and leaves Deny disabled.
  EXPECT_TRUE(wait_until(
      [&] {
        return page_state()["note"] ==
               "invalid args `id` for command `desk_answer`: missing required key `id`";
      },
      5000));
  EXPECT_EQ(page_state()["deny"]["disabled"], true);
}

TEST_F(QuestionWindow, NewQuestionReplacesTheOlderOne) {
  auto first = ask("old", plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w"));
  ASSERT_TRUE(shown());
  // A QPointer turns null when its object is destroyed, so the older window can be watched without
  // touching a dangling pointer.
  QPointer<link::OwnWindow> older = window();
  auto second = ask("new", plan_of("Make b.txt", desk::ActionKind::change, "/w/b.txt", "/w"));
  // The older waiter's channel closed without a text: it reads that as "gone", not "deny".
  std::optional<std::optional<std::string>> got;
  ASSERT_TRUE(delivered(first, got));
  // The outer value is there because the channel settled, and the inner one is empty because no
  // text was sent. An explicit "gone", as further down, would be a text.
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(wait_until([&] { return older.isNull(); }, 5000));
  ASSERT_TRUE(shown());
  EXPECT_EQ(page_state()["title"], "Make b.txt?");
  EXPECT_FALSE(poll(second).has_value());

  // An answer left over from the older question's page changes nothing.
  link::close_question(windows(), station(), std::string("old"), "once");
  EXPECT_FALSE(poll(second).has_value());
  EXPECT_NE(window(), nullptr);
  // With the matching id the same call does end the question: its text reaches the waiter and the
  // window closes.
  link::close_question(windows(), station(), std::string("new"), desk::answer_gone);
  ASSERT_TRUE(delivered(second, got));
  EXPECT_EQ(*got, std::optional<std::string>("gone"));
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; }, 5000));
}

// Once the Desk is marked broken, storing, reading and answering must all fail with one and the
// same text, and the question asked beforehand keeps its window and its open channel.
TEST_F(QuestionWindow, BrokenDeskRefusesAndEndsNothing) {
  auto answer = ask("b", plan_of("Make a.txt", desk::ActionKind::change, "/w/a.txt", "/w"));
  ASSERT_TRUE(shown());
  {
    // The guard lives in a block of its own so that the lock is released before the calls below
    // need the Desk themselves.
    auto guard = station().desk->lock();
    ASSERT_TRUE(guard);
    guard->mark_broken();
  }
  const QString broken = link::messages::broken_desk_text();
  auto channel = core::one_shot<std::string>();
  const auto stored = link::store_question(
      station(), desk::Question{"c", desk::Plan{}, std::move(channel.sender), false});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), broken);
  for (const char* call : {"vellora.invoke('desk_question')",
                           "vellora.invoke('desk_answer', {id: 'b', answer: 'once'})"}) {
    const auto got = eval_promise(window()->page(), QString::fromLatin1(call));
    ASSERT_TRUE(got) << call;
    EXPECT_FALSE(got->ok) << call;
    EXPECT_EQ(got->value, broken) << call;
  }
  // Even a close that names no question must leave the waiter without an answer and the window
  // open.
  link::close_question(windows(), station(), std::nullopt, "deny");
  EXPECT_FALSE(poll(answer).has_value());
  EXPECT_NE(window(), nullptr);
}

// What the person reads is what will be done: the controls are written out, every line reads left
// to right in the order of its characters, each path, name and command sits in a left-to-right
// isolate of its own, and no bidirectional control reaches the page.
TEST_F(QuestionWindow, DisguisedNamesAndCommandsReadAsWhatWillBeDone) {
  // Declared outside the loop because the cases hold references to its plans.
  Disguised d;
  struct Case {
    const desk::Plan& plan;
    nlohmann::json expected;
  };
  for (const Case& c : {
           Case{d.write,
                {{"title", "Make invoice<U+202E>fdp.sh?"},
                 {"place", d.folder + "/invoice<U+202E>fdp.sh"},
                 {"detail", "ls\n"}}},
           Case{d.run,
                {{"title",
                  "Run a command in " + std::filesystem::path(d.folder).filename().string() + "?"},
                 {"place", d.folder},
                 {"detail", "echo done #<U+202E> txt.troper weiv"}}},
       }) {
    auto answer = ask("disguised", c.plan);
    ASSERT_TRUE(shown());
    const nlohmann::json state = page_state();
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ(state[key], value) << c.plan.title << " " << key;
    // Each id is passed to the shared script, which reports whether the element's characters are
    // laid out in their own order.
    for (const char* id : {"title", "place", "detail"})
      EXPECT_EQ(eval_js(window()->page(),
                        QStringLiteral("%1(document.getElementById('%2'))")
                            .arg(QLatin1String(test::reads_in_order), QLatin1String(id))),
                QVariant(true))
          << c.plan.title << " " << id;
    // Looks at the isolate inside the element, or at the element itself where there is none, so
    // both ways of isolating the text are accepted as long as direction and computed style agree.
    const auto isolates = eval_js(window()->page(), QStringLiteral(R"JS(JSON.stringify(
        ["title", "place", "detail"].map((id) => {
          const el = document.getElementById(id);
          const bdi = el.querySelector("bdi");
          return bdi ? [bdi.dir, getComputedStyle(bdi).unicodeBidi, bdi.textContent]
                     : [el.dir, getComputedStyle(el).unicodeBidi, el.textContent];
        })))JS"));
    ASSERT_TRUE(isolates);
    // The question mark is added by the page and stands outside the isolate, so the last character
    // is taken off: the isolate holds "Make invoice<U+202E>fdp.sh" without the "?".
    const std::string title = c.expected["title"];
    EXPECT_EQ(nlohmann::json::parse(isolates->toString().toStdString()),
              (nlohmann::json{{"ltr", "isolate", title.substr(0, title.size() - 1)},
                              {"ltr", "isolate", c.expected["place"]},
                              {"ltr", "isolate", c.expected["detail"]}}))
        << c.plan.title;
    // The class covers the bidirectional marks, the embeddings and overrides, and the isolate
    // controls. The window title is searched too, since it would be drawn outside the page body.
    EXPECT_EQ(eval_js(window()->page(),
                      QStringLiteral("/[\\u061C\\u200E\\u200F\\u202A-\\u202E\\u2066-\\u2069]/"
                                     ".test(document.body.innerText + document.title)")),
              QVariant(false))
        << c.plan.title;
  }
}

// Pictures of the two disguised questions, for a person to look at. Run by scripts/ask-screenshot
// on a virtual screen (VELLORA_ASK_PICTURES names the folder for them).
TEST_F(QuestionWindow, DISABLED_PictureOfDisguisedNames) {
  // GoogleTest skips tests with the DISABLED_ prefix unless told to run them, so this one needs
  // both that option and the variable.
  const QString folder = qEnvironmentVariable("VELLORA_ASK_PICTURES");
  ASSERT_FALSE(folder.isEmpty()) << "VELLORA_ASK_PICTURES names the folder for the pictures";
  Disguised d;
  for (const auto& [plan, name] : {std::pair{&d.write, "ask-disguised-write.png"},
                                   std::pair{&d.run, "ask-disguised-run.png"}}) {
    auto answer = ask("picture", *plan);
    ASSERT_TRUE(shown());
    // this-> is needed because the new variable has the same name as the method and hides it
    // within its own initialiser.
    const QImage picture = this->picture();
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(picture.save(folder + QLatin1Char('/') + QLatin1String(name)));
  }
}

// Pictures of a change question in the light and the night palette, for a person to look at. Run
// by scripts/ask-screenshot on a virtual screen (VELLORA_ASK_PICTURES names the folder for them).
TEST_F(QuestionWindow, DISABLED_PictureOfAChangeQuestion) {
  const QString folder = qEnvironmentVariable("VELLORA_ASK_PICTURES");
  ASSERT_FALSE(folder.isEmpty()) << "VELLORA_ASK_PICTURES names the folder for the pictures";
  struct Look {
    bool night;
    const char* name;
    QColor background;
  };
  for (const Look& look : {Look{false, "ask-light.png", QColor(0xF1, 0xF3, 0xF8)},
                           Look{true, "ask-night.png", QColor(0x09, 0x0B, 0x1A)}}) {
    // Set before the question is asked, so that its page is drawn in the right palette from the
    // start.
    program->app->shell().night = look.night;
    desk::Plan plan = plan_of(
        "Change invoice-template.md", desk::ActionKind::change,
        "/home/sam/Work/Billing/invoice-template.md", "/home/sam/Work/Billing",
        "--- invoice-template.md\n+++ invoice-template.md\n@@ -3,7 +3,7 @@\n # Invoice {number}\n"
        " \n-Payment is due within 30 days.\n+Payment is due within 14 days of the invoice date.\n"
        " Bank: Northfield Savings\n IBAN: {iban}\n@@ -21,4 +21,5 @@\n Thank you for your "
        "business.\n"
        "-Tallowbrook Instruments\n+Tallowbrook Instruments Ltd\n+Registered in England, no. "
        "0481516\n"
        " \n");
    // Gives the plan the look of a changed file, so the picture shows tinted rows and not plain
    // text.
    plan.digest = std::string(64, 'c');
    auto answer = ask("picture", plan);
    ASSERT_TRUE(shown());
    const QImage picture = this->picture();
    ASSERT_FALSE(picture.isNull());
    // The picture is in device pixels: a window 560 wide on a screen with ratio 2 gives a picture
    // 1120 wide.
    EXPECT_EQ(picture.size(), window()->size() * window()->devicePixelRatio());
    // A point close to the corner shows bare page background, which tells that the palette was
    // really drawn and that no other window covers this one there.
    EXPECT_EQ(picture.pixelColor(4, 4), look.background) << look.name;
    ASSERT_TRUE(picture.save(folder + QLatin1Char('/') + QLatin1String(look.name)));
  }
}
