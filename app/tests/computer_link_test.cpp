// The computer link in the real program against a scripted workspace on 127.0.0.1: set-up starts
// the call loop for a link kept in computer.json, consent goes through the real question window,
// and a whole linked session never lets the device key out.
#include "link/own_windows.hpp"
#include "link/tests/fake_desk_workspace.hpp"
#include "platform/folders.hpp"
#include "support.hpp"
#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace vellora;
using link::test::FakeDeskWorkspace;
using nlohmann::json;
using test::eval_promise;
using test::wait_until;
namespace fs = std::filesystem;

namespace {

fs::path data_folder() {
  return platform::data_folder(test::test_config().identifier).toStdString();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The question window once its page has loaded and its bridge is there to answer through.
link::OwnWindow* loaded_question(const test::Program& program) {
  link::OwnWindow* window = program.app->own_windows().find(QStringLiteral("ask"));
  if (!window) return nullptr;
  auto ready = test::eval_js(
      window->page(),
      QStringLiteral("document.readyState === 'complete' && typeof vellora === 'object'"), 5000);
  return ready && ready->toBool() ? window : nullptr;
}

// Answers the question `id` in its window the way the person would: a button's answer sent by the
// page itself, or "close" for closing the window. The window goes away with the answer, so the
// page is not waited on afterwards.
bool answer_question(const test::Program& program, const std::string& id, const std::string& said) {
  if (!wait_until([&] { return loaded_question(program) != nullptr; }, 60000)) return false;
  link::OwnWindow* window = loaded_question(program);
  if (!window) return false;
  if (said == "close") {
    window->close();
    return true;
  }
  auto sent =
      test::eval_js(window->page(),
                    QStringLiteral("vellora.invoke('desk_answer', {id: '%1', answer: '%2'}); true")
                        .arg(QString::fromStdString(id), QString::fromStdString(said)),
                    30000);
  // The page may be gone before its script's value comes back; the answer itself is checked by
  // the caller, in the result it gives.
  return sent.has_value();
}

bool question_gone(const test::Program& program) {
  return wait_until(
      [&] { return program.app->own_windows().find(QStringLiteral("ask")) == nullptr; }, 30000);
}

struct LinkedProgram {
  test::TempXdg xdg;
  FakeDeskWorkspace ws;
  fs::path granted;
  std::optional<test::Program> program;
  const std::string key = "vlk_plain-key-written-by-the-test";

  LinkedProgram() {
    granted = fs::path(xdg.root().toStdString()) / "home" / "granted";
    fs::create_directories(granted);
    fs::create_directories(data_folder());
    const json record = {
        {"link", {{"base", ws.base()}, {"id", "c1"}, {"name", "Desk"}, {"key", key}}},
        {"rules",
         {{"folders", {{{"root", granted.string()}, {"level", "full"}}}},
          {"whole", nullptr},
          {"never", json::array()},
          {"skip", false},
          {"always", json::array()}}},
        {"chosen", true}};
    std::ofstream(data_folder() / "computer.json") << record.dump(2);
    program.emplace(
        QStringList{QStringLiteral("--url=%1/").arg(QString::fromStdString(ws.base()))});
  }

  link::OwnWindow* ask() const { return program->app->own_windows().find(QStringLiteral("ask")); }
  void answer(const char* id, const char* said) const {
    EXPECT_TRUE(answer_question(*program, id, said)) << id << " " << said;
  }
  std::string path(const std::string& name) const { return (granted / name).string(); }
};

TEST(ComputerLink, SetUpStartsTheLoopAndConsentGoesThroughTheQuestionWindow) {
  LinkedProgram p;
  ASSERT_TRUE(p.program->ready) << p.program->ready.error().toStdString();
  ASSERT_TRUE(wait_until([&] { return p.ws.count("POST", "/api/computer/next") >= 1; }, 60000));
  for (const auto& s : p.ws.seen()) {
    if (s.path.rfind("/api/computer/", 0) == 0) {
      EXPECT_EQ(s.bearer, p.key);
    }
  }

  // Allow once, from the page's own command.
  p.ws.queue_call("w1", {{"tool", "write"}, {"path", p.path("a.txt")}, {"content", "A"}});
  p.answer("w1", "once");
  auto once = p.ws.wait_result("w1");
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)["answer"], "once") << *once;
  EXPECT_EQ((*once)["ok"], true);
  EXPECT_TRUE(fs::exists(p.granted / "a.txt"));
  EXPECT_TRUE(question_gone(*p.program));

  // Closing the window says no.
  p.ws.queue_call("w2", {{"tool", "write"}, {"path", p.path("b.txt")}, {"content", "B"}});
  p.answer("w2", "close");
  auto closed = p.ws.wait_result("w2");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["answer"], "denied");
  EXPECT_EQ((*closed)["error"], "The person said no.");
  EXPECT_FALSE(fs::exists(p.granted / "b.txt"));

  // Always: remembered in computer.json, and the next delete in that folder is not asked.
  std::ofstream(p.granted / "c.txt") << "c";
  std::ofstream(p.granted / "d.txt") << "d";
  p.ws.queue_call("d1", {{"tool", "delete"}, {"path", p.path("c.txt")}});
  p.answer("d1", "always");
  auto always = p.ws.wait_result("d1");
  ASSERT_TRUE(always);
  EXPECT_EQ((*always)["answer"], "always") << *always;
  const json saved = json::parse(file_text(data_folder() / "computer.json"));
  EXPECT_EQ(saved["rules"]["always"],
            (json{{{"root", p.granted.string()}, {"kind", "delete"}, {"command", nullptr}}}));
  p.ws.queue_call("d2", {{"tool", "delete"}, {"path", p.path("d.txt")}});
  auto covered = p.ws.wait_result("d2");
  ASSERT_TRUE(covered);
  EXPECT_EQ((*covered)["answer"], "always") << *covered;
  EXPECT_EQ((*covered)["ok"], true);

  // The workspace takes a call back while it is asked: the question closes.
  p.ws.queue_call("w3", {{"tool", "write"}, {"path", p.path("e.txt")}, {"content", "E"}});
  ASSERT_TRUE(wait_until([&] { return p.ask() != nullptr; }, 60000));
  p.ws.cancel("w3");
  auto cancelled = p.ws.wait_result("w3", 1, 60000);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["answer"], "refused");
  EXPECT_EQ((*cancelled)["error"], "It was stopped before it was answered.");
  EXPECT_TRUE(question_gone(*p.program));
}

TEST(ComputerLink, AWholeLinkedSessionNeverLetsTheDeviceKeyOut) {
  test::TempXdg xdg;
  FakeDeskWorkspace ws;
  test::Program program(
      QStringList{QStringLiteral("--url=%1/").arg(QString::fromStdString(ws.base()))});
  ASSERT_TRUE(program.ready);
  ASSERT_TRUE(wait_until([&] { return ws.count("GET", "/loaded") >= 1; }, 60000));
  QWebEnginePage* page = program.page();
  std::vector<std::string> answers;
  auto linking = eval_promise(page, QStringLiteral("vellora.invoke('desk_link')"));
  ASSERT_TRUE(linking && linking->ok) << (linking ? linking->value.toStdString() : "");
  answers.push_back(linking->value.toStdString());
  auto linked = eval_promise(page, QStringLiteral("vellora.invoke('desk_linked')"), 60000);
  ASSERT_TRUE(linked && linked->ok) << (linked ? linked->value.toStdString() : "");
  answers.push_back(linked->value.toStdString());
  ASSERT_TRUE(wait_until([&] { return ws.count("POST", "/api/computer/next") >= 1; }, 60000));

  std::string key;
  for (const auto& s : ws.seen())
    if (s.method == "GET" && s.path == "/api/computer/me") key = s.bearer;
  ASSERT_EQ(key.size(), 47u);
  EXPECT_EQ(json::parse(answers[0])["key_hash"], desk::sha256_hex(std::string_view(key)));

  ws.queue_call("p", {{"tool", "places"}});
  ws.queue_call("l", {{"tool", "list"}, {"path", "/"}});
  ws.queue_call("bad", {{"tool", "rename"}});
  ASSERT_TRUE(ws.wait_result("bad"));
  const std::string record = file_text(data_folder() / "computer.json");
  EXPECT_NE(record.find("\"key\""), std::string::npos);

  // The workspace refuses the key: the link is dropped.
  ws.refuse_key(key);
  ASSERT_TRUE(wait_until(
      [&] {
        return file_text(data_folder() / "audit" / "device.jsonl").find("computer_unlinked") !=
               std::string::npos;
      },
      40000));
  const std::string after = file_text(data_folder() / "computer.json");
  EXPECT_EQ(json::parse(after)["link"], nullptr);

  std::vector<std::string> everything = answers;
  everything.push_back(record);
  everything.push_back(after);
  everything.push_back(file_text(data_folder() / "audit" / "device.jsonl"));
  for (const QString& line : program.lines) everything.push_back(line.toStdString());
  for (const QString& line : program.link_lines) everything.push_back(line.toStdString());
  for (const auto& id : {"p", "l", "bad"})
    for (const json& r : ws.results(id)) everything.push_back(r.dump());
  const std::string secret = key.substr(4);
  for (const std::string& text : everything)
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace

namespace {

json dev_get(const test::DevWorkspace& dev, const std::string& path) {
  httplib::Client client("127.0.0.1", dev.port());
  client.set_read_timeout(10, 0);
  const auto res = client.Get(path);
  return res ? json::parse(res->body, nullptr, false) : json();
}

// The last result the development workspace got for a call, once it came.
std::optional<json> dev_result(const test::DevWorkspace& dev, const std::string& id) {
  std::optional<json> found;
  wait_until(
      [&] {
        for (const json& r : dev_get(dev, "/dev/computer/results"))
          if (r["id"] == id) found = r["result"];
        return found.has_value();
      },
      60000);
  return found;
}

// The real program and the development workspace: linking from the workspace's own page, then
// calls queued there and answered through the program's call loop.
TEST(ComputerLink, LinksFromTheDevelopmentWorkspacePageAndAnswersItsCalls) {
  test::TempXdg xdg;
  test::DevWorkspace dev;
  const fs::path granted = fs::path(xdg.root().toStdString()) / "home" / "granted";
  fs::create_directories(granted);
  std::ofstream(granted / "notes.txt") << "hello";
  test::Program program(QStringList{QStringLiteral("--url=") + dev.url()});
  ASSERT_TRUE(program.ready);
  QWebEnginePage* page = program.page();
  const auto text_of = [&](const char* id) {
    auto value = test::eval_js(
        page, QStringLiteral("(document.getElementById('%1') || {}).textContent || ''").arg(id));
    return value ? value->toString().toStdString() : std::string();
  };
  ASSERT_TRUE(wait_until([&] { return text_of("link") == "Link this computer"; }, 60000));
  ASSERT_TRUE(test::eval_js(page, QStringLiteral("document.getElementById('link').click(), 1")));
  ASSERT_TRUE(wait_until([&] { return text_of("link-outcome").rfind("Linked as", 0) == 0; }, 60000))
      << text_of("link-outcome");

  // What the person would open in the computer access window.
  (void)program.app->station().desk->with([&](desk::Desk& d) {
    d.saved.rules.folders = {desk::FolderGrant{granted, desk::Level::full}};
  });
  const auto queue = [&](const json& call) {
    return json::parse(dev.post("/dev/computer/calls", call.dump()))["id"].get<std::string>();
  };
  const std::string places = queue({{"tool", "places"}});
  auto r = dev_result(dev, places);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["system"], "Linux");
  EXPECT_EQ((*r)["result"]["open"][0]["folder"], granted.string());

  const std::string read = queue({{"tool", "read"}, {"path", (granted / "notes.txt").string()}});
  r = dev_result(dev, read);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answer"], "looked") << *r;
  EXPECT_EQ((*r)["result"]["sha256"],
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // The step entries of the action log, in order.
  const auto steps = [&] {
    std::vector<json> found;
    std::istringstream lines(file_text(data_folder() / "audit" / "device.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("kind", "") == "step") found.push_back(entry["data"]);
    }
    return found;
  };

  // A poll the workspace holds past the connect limit is kept: nothing is reported unreachable
  // and a call queued then is handed out on the poll that waits.
  wait_until([] { return false; }, 17000);
  const std::string held = queue({{"tool", "list"}, {"path", granted.string()}});
  r = dev_result(dev, held);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answer"], "looked") << *r;
  for (const QString& line : program.link_lines)
    EXPECT_FALSE(line.contains(QStringLiteral("can't be reached"))) << line.toStdString();

  const std::string g = granted.string();
  const auto in = [&](const char* name) { return (granted / name).string(); };
  std::ofstream(granted / "copied.txt") << "copy me";
  std::ofstream(granted / "moved.txt") << "move me";
  std::ofstream(granted / "gone.txt") << "bye";
  std::ofstream(granted / "trashed.txt") << "old";
  struct Case {
    json call;
    std::string said;  // the answer in the question window; empty when nothing is asked
    std::string word;  // the answer word of the result and the step entry
    bool ok;
    std::string title;  // the result's and the step entry's title
    std::function<void(const json& result)> check;
  };
  const std::vector<Case> cases = {
      {{{"tool", "list"}, {"path", g}},
       "",
       "looked",
       true,
       "Look in granted (" + g + ")",
       [](const json& res) { EXPECT_FALSE(res.empty()) << res; }},
      {{{"tool", "find"}, {"path", g}, {"name", "notes"}},
       "",
       "looked",
       true,
       "Search granted (" + g + ")",
       [&](const json& res) {
         EXPECT_NE(res.dump().find(in("notes.txt")), std::string::npos) << res;
       }},
      {{{"tool", "write"}, {"path", in("new.txt")}, {"content", "new"}},
       "once",
       "once",
       true,
       "Make new.txt (" + in("new.txt") + ")",
       [&](const json&) { EXPECT_EQ(file_text(granted / "new.txt"), "new"); }},
      {{{"tool", "copy"}, {"from", in("copied.txt")}, {"to", in("copy.txt")}},
       "deny",
       "denied",
       false,
       "",
       [&](const json&) { EXPECT_FALSE(fs::exists(granted / "copy.txt")); }},
      {{{"tool", "move"}, {"from", in("moved.txt")}, {"to", in("there.txt")}},
       "close",
       "denied",
       false,
       "",
       [&](const json&) { EXPECT_TRUE(fs::exists(granted / "moved.txt")); }},
      {{{"tool", "copy"}, {"from", in("copied.txt")}, {"to", in("copy.txt")}},
       "once",
       "once",
       true,
       "Copy copied.txt (" + in("copy.txt") + ")",
       [&](const json&) { EXPECT_EQ(file_text(granted / "copy.txt"), "copy me"); }},
      {{{"tool", "edit"}, {"path", in("notes.txt")}, {"old", "hello"}, {"new", "howdy"}},
       "always",
       "always",
       true,
       "Change notes.txt (" + in("notes.txt") + ")",
       [&](const json&) {
         EXPECT_EQ(file_text(granted / "notes.txt"), "howdy");
         const json saved = json::parse(file_text(data_folder() / "computer.json"));
         EXPECT_EQ(saved["rules"]["always"].size(), 1u) << saved["rules"];
         EXPECT_EQ(saved["rules"]["always"][0]["root"], g) << saved["rules"];
       }},
      // Covered by the rule just remembered: not asked again.
      {{{"tool", "move"}, {"from", in("moved.txt")}, {"to", in("there.txt")}},
       "",
       "always",
       true,
       "Move moved.txt (" + in("there.txt") + ")",
       [&](const json&) {
         EXPECT_FALSE(fs::exists(granted / "moved.txt"));
         EXPECT_EQ(file_text(granted / "there.txt"), "move me");
       }},
      {{{"tool", "read"}, {"path", in("there.txt")}},
       "",
       "looked",
       true,
       "Read there.txt (" + in("there.txt") + ")",
       [&](const json& res) {
         EXPECT_EQ(res["sha256"], desk::sha256_hex(std::string_view("move me")));
       }},
      // Another kind than the remembered change: asked again.
      {{{"tool", "delete"}, {"path", in("trashed.txt")}},
       "once",
       "once",
       true,
       "Move trashed.txt to the Trash (" + in("trashed.txt") + ")",
       [&](const json&) { EXPECT_FALSE(fs::exists(granted / "trashed.txt")); }},
      {{{"tool", "run"}, {"folder", g}, {"command", "echo from the link"}},
       "once",
       "once",
       true,
       "Run a command in granted: echo from the link",
       [](const json& res) { EXPECT_EQ(res["output"], "from the link\n") << res; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.dump());
    const std::string id = queue(c.call);
    if (!c.said.empty()) {
      ASSERT_TRUE(answer_question(program, id, c.said)) << id;
    }
    r = dev_result(dev, id);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["answer"], c.word) << *r;
    EXPECT_EQ((*r)["ok"], c.ok) << *r;
    if (!c.title.empty()) {
      EXPECT_EQ((*r)["title"], c.title) << *r;
    }
    c.check(c.ok ? (*r)["result"] : json());
    if (!c.said.empty()) {
      EXPECT_TRUE(question_gone(program));
    }
    const auto logged = steps();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back()["title"], (*r)["title"]) << logged.back();
    EXPECT_EQ(logged.back()["answer"], c.word) << logged.back();
    if (c.ok && (*r)["result"].contains("sha256")) {
      EXPECT_EQ(logged.back()["sha256"], (*r)["result"]["sha256"]) << logged.back();
      EXPECT_EQ(logged.back()["bytes"], (*r)["result"]["bytes"]) << logged.back();
    }
    if (!c.ok) {
      EXPECT_EQ((*r)["error"], "The person said no.") << *r;
    }
  }

  // The workspace takes a call back while it is asked: the question closes with its reason.
  const std::string asked = queue({{"tool", "delete"}, {"path", in("gone.txt")}});
  ASSERT_TRUE(wait_until([&] { return loaded_question(program) != nullptr; }, 60000));
  dev.post("/dev/computer/calls/" + asked + "/cancel");
  r = dev_result(dev, asked);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answer"], "refused") << *r;
  EXPECT_EQ((*r)["error"], "It was stopped before it was answered.") << *r;
  EXPECT_TRUE(question_gone(program));
  EXPECT_TRUE(fs::exists(granted / "gone.txt"));

  // A running command the workspace stops wanting is stopped: the still-wanted checks come every
  // 4 seconds, so the answer comes long before the command would have ended by itself.
  const std::string running =
      queue({{"tool", "run"}, {"folder", g}, {"command", "echo started; sleep 60"}});
  ASSERT_TRUE(answer_question(program, running, "once"));
  ASSERT_TRUE(question_gone(program));
  QElapsedTimer stopping;
  stopping.start();
  dev.post("/dev/computer/calls/" + running + "/cancel");
  r = dev_result(dev, running);
  ASSERT_TRUE(r);
  // About 4 seconds and one request when idle; the bound leaves room for a loaded machine while
  // staying far below the command's own minute.
  EXPECT_LT(stopping.elapsed(), 30000) << *r;
  EXPECT_EQ((*r)["answer"], "once") << *r;
  EXPECT_EQ((*r)["result"]["stopped"], true) << *r;
  EXPECT_EQ((*r)["result"]["output"], "started\n") << *r;
}

}  // namespace
