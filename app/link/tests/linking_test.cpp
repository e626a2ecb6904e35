/*
 * Runs linking, unlinking and the call loop against a FakeDeskWorkspace, with LinkFixture
 * recording what would be saved, logged, printed or paused. Linking takes two steps that share the
 * Desk's pending link: desk_link creates a key and hands out its hash, then desk_linked proves
 * that key at the workspace, stores the link and starts the loop. Tests on Linker go through both
 * steps, while tests on Looping put a link straight into the Desk and study the loop alone. A loop
 * belongs to one generation number, and several tests let that number or the link change while a
 * poll is still open. Since a loop holds its own reference to the app, Linker's destructor has to
 * end the loops before the fixture goes.
 */
#include "link/linking.hpp"
#include "fake_desk_workspace.hpp"
#include "link/computer_json.hpp"
#include "link/device_key.hpp"
#include "link/key_seal.hpp"
#include "link/messages.hpp"
#include "link/setup_commands.hpp"
#include "link_fixture.hpp"
#include "platform/folders.hpp"
#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

namespace {

using namespace vellora::link;
using namespace vellora::link::test;
using nlohmann::json;
using std::chrono::milliseconds;

struct Linker {
  LinkFixture f;
  FakeDeskWorkspace ws;

  // Runs the first half of linking, which is a plain call and not a coroutine. On success it
  // leaves a pending key in the Desk, so pending_key() has to be read before linked() consumes it.
  std::expected<json, QString> link_step() {
    return desk_link(*f.app, std::expected<std::string, QString>(ws.base()), "0.2.1");
  }
  // Runs the second half and waits for it. A base other than the one given to desk_link plays a
  // window that has moved to another workspace in between.
  Done linked(std::expected<std::string, QString> base) {
    return run(desk_linked(f.app, std::move(base)));
  }
  Done linked() { return linked(ws.base()); }
  // Takes the task by value so that it lives in this coroutine's own frame while it is awaited.
  // The filled optional is what tells run() that the task has ended.
  static QCoro::Task<> keep(QCoro::Task<Done> task, std::optional<Done>* out) {
    *out = co_await task;
  }
  // Turns a coroutine into a blocking call: keep() fills `out` when the task ends, and wait_until
  // watches for that. If the time runs out, the expectation fails and the caller gets a Done
  // carrying an error, so its own ok() check fails too instead of reading an empty optional.
  Done run(QCoro::Task<Done> task) {
    std::optional<Done> out;
    auto keeping = keep(std::move(task), &out);
    EXPECT_TRUE(wait_until([&] { return out.has_value(); }));
    return out.value_or(Done{QStringLiteral("not finished")});
  }
  // Gives an empty text when no link is pending. The key is copied out inside with(), so the
  // result stays valid after the Desk changes.
  std::string pending_key() {
    auto key = f.app->station.desk->with(
        [](desk::Desk& d) { return d.pending_link ? d.pending_link->key : std::string(); });
    return *key;
  }
  // Copies the Desk field by field so that a test can look at one moment of it without holding on
  // to it. The question is not among the copied fields, so a copy can't tell whether one is
  // pending.
  desk::Desk desk_copy() {
    auto copy = f.app->station.desk->with([](desk::Desk& d) {
      desk::Desk out;
      out.saved = d.saved;
      out.trouble = d.trouble;
      out.now = d.now;
      out.pending_link = d.pending_link;
      out.skip = d.skip;
      out.limits = d.limits;
      return out;
    });
    return std::move(*copy);
  }
  // Ends every loop: the generation moves on, and each loop's open request comes back.
  ~Linker() {
    // The order matters. The number moves first, so a loop whose request then comes back finds
    // itself stale and does not poll again; release() lets the held requests come back. The
    // fixture's hooks capture a plain `this`, so the members may go only once no loop holds the
    // app, which shows as a use count of 1.
    f.app->station.generation->fetch_add(1);
    ws.release();
    wait_until([&] { return f.app.use_count() == 1; }, 10000);
  }
};

// Takes the fixture's mutex, which is not recursive: a caller that already holds it would deadlock
// here.
std::vector<std::string> kinds(const LinkFixture& f) {
  std::lock_guard lock(f.mutex);
  std::vector<std::string> out;
  for (const auto& e : f.entries) out.push_back(e.kind);
  return out;
}

// The page may learn the hash but not the key, since the key is the secret this computer later
// sends as its bearer.
TEST(Linking, DeskLinkHandsThePageTheKeysHashAndKeepsTheKey) {
  Linker l;
  auto answer = l.link_step();
  ASSERT_TRUE(answer) << answer.error().toStdString();
  const std::string key = l.pending_key();
  // The prefix has 4 characters, and 32 bytes in base64url without padding take 43 more: 256 bits
  // at 6 bits a character is 42.67, rounded up. That makes 47.
  EXPECT_EQ(key.size(), 47u);
  EXPECT_EQ(key.rfind(device_key_prefix, 0), 0u);
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
      std::string::npos);
  EXPECT_EQ(*answer, (json{{"name", "Test computer"},
                           {"os", "linux"},
                           {"version", "0.2.1"},
                           {"key_hash", desk::sha256_hex(std::string_view(key))}}));
  // Searches the whole answer for the part after the prefix, so the key would be found in
  // whichever field it turned up, even without its prefix.
  EXPECT_EQ(answer->dump().find(key.substr(4)), std::string::npos);

  // A second start replaces the pending key; a window away from the workspace starts nothing.
  ASSERT_TRUE(l.link_step());
  EXPECT_NE(l.pending_key(), key);
  auto away =
      desk_link(*l.f.app, std::unexpected(QStringLiteral("Open your workspace first.")), "0.2.1");
  EXPECT_EQ(away.error(), QStringLiteral("Open your workspace first."));

  // A known key encodes as base64url without padding.
  std::array<std::uint8_t, device_key_bytes> bytes{};
  // The bytes run from 250 to 255 and wrap to 0 up to 25. The first six encode as "-vv8_f7_",
  // which brings in both characters that base64url has in place of "+" and "/".
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(250 + i);
  EXPECT_EQ(device_key_from(bytes), "vlk_-vv8_f7_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBk");
}

// The Desk is first filled with grants, switches and a trouble left over from before. A new link
// must not inherit them: what was opened for one workspace would otherwise be open to the next.
TEST(Linking, DeskLinkedStoresTheLinkWithNothingOpenAndStartsTheLoop) {
  Linker l;
  (void)l.f.app->station.desk->with([&](desk::Desk& d) {
    d.saved.rules.folders = {desk::FolderGrant{l.f.root, desk::Level::full}};
    d.saved.rules.never = {l.f.root / "x"};
    d.saved.rules.always = {desk::Always{l.f.root, desk::ActionKind::change, std::nullopt}};
    d.saved.rules.whole = desk::Level::look;
    d.saved.chosen = true;
    d.skip = true;
    d.trouble = "old trouble";
  });
  ASSERT_TRUE(l.link_step());
  const std::string key = l.pending_key();
  Done done = l.linked();
  ASSERT_TRUE(done.ok()) << done.error->toStdString();

  desk::Desk d = l.desk_copy();
  ASSERT_TRUE(d.saved.link);
  // The id and the name come from the workspace's answer, not from the device name "Test computer"
  // that the first step offered. The key is the pending one, now kept with the link.
  EXPECT_EQ(*d.saved.link, (desk::Link{l.ws.base(), "computer-1", "Desk at work", key}));
  EXPECT_EQ(d.saved.rules, desk::Rules{});
  EXPECT_FALSE(d.saved.chosen);
  EXPECT_FALSE(d.skip);
  EXPECT_EQ(d.trouble, "");
  EXPECT_FALSE(d.pending_link);
  // The limits come with the same answer that proves the key, so they are in force before the
  // first poll.
  EXPECT_EQ(d.limits, (desk::Limits{desk::Level::full, true, false}));
  ASSERT_EQ(l.f.saves.size(), 1u);
  EXPECT_EQ(l.f.saves[0].link, d.saved.link);
  ASSERT_EQ(kinds(l.f), std::vector<std::string>{"computer_linked"});
  EXPECT_EQ(l.f.entries[0].data, (json{{"as", "Desk at work"}}));

  auto seen = l.ws.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/computer/me");
  EXPECT_EQ(seen[0].bearer, key);
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 2; }));
  for (const auto& s : l.ws.seen()) EXPECT_EQ(s.bearer, key);
  // The request after the proof is already the loop's first poll. It asks the workspace to hold it
  // open with wait=20.
  EXPECT_EQ(l.ws.seen()[1].path, "/api/computer/next?wait=20");
}

// Three kinds of failure get three sentences: a status that is not a success means the key was
// refused, a 200 that is not JSON counts as not reaching the workspace, and JSON without usable
// limits is a broken answer. Whichever it is, nothing may be linked, saved or logged.
TEST(Linking, DeskLinkedRefusesWhatItCantProve) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  const std::string reach = "VELLORA can't be reached. Check this computer's internet connection.";
  const std::vector<Case> cases = {
      {"refused key", 401, "{}", "VELLORA did not accept this computer. Start linking again."},
      {"a redirect", 302, "{}", "VELLORA did not accept this computer. Start linking again."},
      {"not JSON", 200, "<html>", reach},
      {"no limits", 200, R"({"id":"a","name":"b"})", messages::broken_desk},
      {"null limits", 200, R"({"id":"a","name":"b","limits":null})", messages::broken_desk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Linker for each case, because a pending link can be used once and the recorders must
    // start empty.
    Linker l;
    l.ws.set_me(c.status, c.body);
    ASSERT_TRUE(l.link_step());
    Done done = l.linked();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error->toStdString(), c.error);
    desk::Desk d = l.desk_copy();
    EXPECT_FALSE(d.saved.link);
    EXPECT_FALSE(d.pending_link);
    EXPECT_TRUE(l.f.saves.empty());
    EXPECT_TRUE(l.f.entries.empty());
    if (c.error == reach) {
      // The person reads the general sentence, while standard error gets one line with the detail.
      // Comparing rfind(..., 0) with 0 tests for a prefix, so the detail itself is left open.
      ASSERT_EQ(l.f.stderr_lines().size(), 1u);
      EXPECT_EQ(l.f.stderr_lines()[0].rfind("Ledra can't be reached: ", 0), 0u);
    }
    // Consumed: another try needs a new start.
    EXPECT_EQ(l.linked().error->toStdString(), "Start linking again.");
  }
}

// A start is good for one attempt and for the workspace it was made at. Each part uses its own
// Linker, so no pending link or count carries over.
TEST(Linking, DeskLinkedNeedsTheSameWorkspaceAndTakesOnlyTextIds) {
  Linker l;
  // Twice after one start.
  ASSERT_TRUE(l.link_step());
  ASSERT_TRUE(l.linked().ok());
  EXPECT_EQ(l.linked().error->toStdString(), "Start linking again.");

  // The window moved to another workspace address in between.
  Linker moved;
  ASSERT_TRUE(moved.link_step());
  Done done = moved.linked(std::string("http://127.0.0.1:1"));
  EXPECT_EQ(done.error->toStdString(), "Start linking again.");
  // The mismatch uses up the pending link as well, and it is found before any request goes out, so
  // the key is not sent to either address.
  EXPECT_FALSE(moved.desk_copy().pending_link);
  EXPECT_EQ(moved.ws.count("GET", "/api/computer/me"), 0);

  // A numeric id and no name are stored as empty texts.
  Linker numeric;
  // The id is a number and the name is absent, and both become empty texts rather than an error.
  // The absent may_skip counts as false, so a workspace has to allow skipping explicitly.
  numeric.ws.set_me(200, R"({"id":42,"limits":{"level":"look"}})");
  ASSERT_TRUE(numeric.link_step());
  ASSERT_TRUE(numeric.linked().ok());
  desk::Desk d = numeric.desk_copy();
  EXPECT_EQ(d.saved.link->id, "");
  EXPECT_EQ(d.saved.link->name, "");
  EXPECT_EQ(d.limits, (desk::Limits{desk::Level::look, false, false}));

  // A workspace that can't be reached.
  Linker gone;
  // Calls desk_link directly because both steps must name the same address. The workspace
  // comparison then passes, and it is the request itself that fails.
  ASSERT_TRUE(desk_link(*gone.f.app, std::string("http://127.0.0.1:1"), "0.2.1"));
  EXPECT_EQ(gone.linked(std::string("http://127.0.0.1:1")).error->toStdString(),
            "VELLORA can't be reached. Check this computer's internet connection.");
}

TEST(Linking, LinkingAgainForgetsTheOldKeyAtTheOldWorkspaceAndEndsTheOldLoop) {
  Linker l;
  FakeDeskWorkspace other;
  ASSERT_TRUE(l.link_step());
  const std::string old_key = l.pending_key();
  ASSERT_TRUE(l.linked().ok());
  // The old loop must have polled before the computer is linked again, or there would be no old
  // loop whose end could be seen.
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 1; }));

  ASSERT_TRUE(desk_link(*l.f.app, other.base(), "0.2.1"));
  const std::string new_key = l.pending_key();
  ASSERT_TRUE(l.linked(other.base()).ok());
  // The old key is forgotten at the workspace that issued it, with the old key as bearer; the new
  // key means nothing there.
  ASSERT_EQ(l.ws.count("DELETE", "/api/computer/me"), 1);
  for (const auto& s : l.ws.seen()) {
    if (s.method == "DELETE") {
      EXPECT_EQ(s.bearer, old_key);
    }
  }
  ASSERT_TRUE(wait_until([&] { return other.count("POST", "/api/computer/next") >= 2; }));
  // The old loop asks at most once more (the request it had open), then ends.
  const int old_polls = l.ws.count("POST", "/api/computer/next");
  // The condition never holds, so this lets the whole time pass and gives a loop that had not
  // ended the chance to poll again.
  wait_until([] { return false; }, 800);
  EXPECT_LE(l.ws.count("POST", "/api/computer/next"), old_polls + 1);
  for (const auto& s : other.seen()) EXPECT_EQ(s.bearer, new_key);
}

// Linking again while the old loop's poll is held, with a workspace that answers that poll 401 as
// soon as the old key is forgotten and the DELETE itself only later: the 401 belongs to the old
// link, so the new link stays, with `computer_linked` last and its own loop polling.
TEST(Linking, LinkingAgainKeepsTheNewLinkWhenTheOldPollIsRefusedFirst) {
  // One delay between the 401 to the old poll and the answer to the DELETE, with the number of
  // runs that kept the new link.
  struct Row {
    int delete_after_ms;
    int kept = 0;
  };
  std::vector<Row> rows = {{0}, {20}, {100}};
  // The outcome depends on which of two answers is handled first, so each delay is tried ten
  // times, 30 runs in all.
  constexpr int runs = 10;
  for (Row& row : rows) {
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(testing::Message() << row.delete_after_ms << " ms, run " << run);
      Linker l;
      // Held this long, the old poll is still open when the second linking starts, so it is the
      // forgotten key that ends it and not its own time.
      l.ws.set_hold(milliseconds(10000));
      ASSERT_TRUE(l.link_step());
      const std::string old_key = l.pending_key();
      ASSERT_TRUE(l.linked().ok());
      ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 1; }));
      l.ws.forget_on_delete(milliseconds(row.delete_after_ms));
      ASSERT_TRUE(l.link_step());
      const std::string new_key = l.pending_key();
      const Done done = l.linked();
      EXPECT_TRUE(done.ok());
      // Without a refusal actually given, the run would pass without having met the case it is
      // about.
      ASSERT_TRUE(wait_until([&] { return l.ws.refusals() >= 1; }));
      const auto polls_with = [&](const std::string& key) {
        int n = 0;
        for (const auto& s : l.ws.seen())
          if (s.method == "POST" && s.path.starts_with("/api/computer/next") && s.bearer == key)
            ++n;
        return n;
      };
      const bool polling = wait_until([&] { return polls_with(new_key) >= 1; }, 5000);
      wait_until([] { return false; }, 150);  // whatever the 401 would set off
      const desk::Desk d = l.desk_copy();
      // Each part rules out one way to lose: the link dropped or overwritten, the new loop not
      // polling, an extra `computer_unlinked` from the old loop, or the old loop polling again
      // after its 401.
      const bool kept =
          done.ok() && d.saved.link && d.saved.link->key == new_key && polling &&
          kinds(l.f) == std::vector<std::string>{"computer_linked", "computer_linked"} &&
          polls_with(old_key) == 1;
      EXPECT_TRUE(kept) << "linked: " << (d.saved.link ? d.saved.link->key : "none")
                        << ", log: " << testing::PrintToString(kinds(l.f));
      std::lock_guard lock(l.f.mutex);
      // A save without a link would mean that the link was dropped for a moment, even if the Desk
      // looks right at the end.
      for (const desk::Saved& saved : l.f.saves) EXPECT_TRUE(saved.link);
      if (kept) ++row.kept;
    }
  }
  for (const Row& row : rows)
    std::printf("DELETE answered %3d ms after the 401: %d of %d runs kept the new link\n",
                row.delete_after_ms, row.kept, runs);
}

// Unlinking with a workspace that answers the held poll 401 as soon as the key is forgotten: the
// link is dropped once, by the unlinking, not a second time by the loop.
TEST(Linking, UnlinkingDropsTheLinkOnceWhenTheHeldPollIsRefusedFirst) {
  Linker l;
  l.ws.set_hold(milliseconds(10000));
  ASSERT_TRUE(l.link_step());
  ASSERT_TRUE(l.linked().ok());
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 1; }));
  l.ws.forget_on_delete(milliseconds(50));
  // The DELETE is answered 50 ms after the held poll is refused, so the loop hears its 401 while
  // the unlinking is still under way.
  ASSERT_TRUE(l.run(desk_unlink(l.f.app)).ok());
  ASSERT_TRUE(wait_until([&] { return l.ws.refusals() >= 1; }));
  wait_until([] { return false; }, 300);
  EXPECT_EQ(kinds(l.f), (std::vector<std::string>{"computer_linked", "computer_unlinked"}));
  // Locked only after kinds() has returned, since kinds() takes the same mutex. The two saves are
  // one for the linking and one for the unlinking.
  std::lock_guard lock(l.f.mutex);
  EXPECT_EQ(l.f.saves.size(), 2u);
}

// A Secret Service on this test's own bus that never answers (silent_secrets).
class SilentSecrets {
 public:
  // Waits up to 30 seconds for the helper to print "ready", so that the service is there before a
  // test looks for it. The helper's standard error goes straight to the test's own, which keeps it
  // out of the text compared here.
  SilentSecrets() {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(SILENT_SECRETS_BINARY), {});
    m_ready = m_process.waitForReadyRead(30000) && m_process.readAll().startsWith("ready");
  }
  ~SilentSecrets() {
    // Waits for the end after the kill, so the process is gone before its QProcess is destroyed
    // and before another test uses the bus.
    m_process.kill();
    m_process.waitForFinished();
  }
  bool ready() const { return m_ready; }

 private:
  QProcess m_process;
  bool m_ready = false;
};

// After a link that could not be kept: nothing shows the computer as linked, no computer.json,
// no loop, nothing logged, and the workspace was told to forget the key.
void expect_nothing_half_done(Linker& l, const std::string& key, const fs::path& file) {
  const desk::Desk d = l.desk_copy();
  EXPECT_FALSE(d.saved.link);
  EXPECT_FALSE(d.pending_link);
  EXPECT_EQ(d.limits, desk::Limits{});
  // Asks for the state as the page would get it, as well as looking into the Desk, so a link that
  // merely shows would be noticed too.
  auto state = desk_state(*l.f.app, l.ws.base());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["linked"], false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(kinds(l.f).empty());
  int forgotten = 0;
  for (const auto& s : l.ws.seen())
    if (s.method == "DELETE" && s.path == "/api/computer/me" && s.bearer == key) ++forgotten;
  // Exactly one DELETE with the new key: without it the workspace would go on accepting a key that
  // this computer has not kept.
  EXPECT_EQ(forgotten, 1);
  wait_until([] { return false; }, 300);
  EXPECT_EQ(l.ws.count("POST", "/api/computer/next"), 0);
}

// A keyring that is there but does not answer (locked, its prompt unseen): linking says so and
// what to do, and leaves nothing half done. The wait for the keyring is shortened for the test.
TEST(Linking, AKeyringThatDoesNotAnswerLeavesTheComputerUnlinked) {
  SilentSecrets silent;
  ASSERT_TRUE(silent.ready());
  // Makes sure that the name is taken on the bus. The sentence expected below is for a keyring
  // that is present but silent, not for one that is missing.
  ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
      QStringLiteral("org.freedesktop.secrets")));
  const QString identifier = QStringLiteral("com.example.link-test");
  const QString data = vellora::platform::data_folder(identifier);
  const fs::path file = fs::path(data.toStdString()) / "computer.json";
  // This folder belongs to the identifier and not to the fixture's temporary folder, so a file
  // from an earlier run could still be there and would spoil the check that none was written.
  fs::remove(file);
  // The keyring's own call outlives the test; the seal it reports to stays.
  static auto* seal = new KeySeal;
  static QObject* context = new QObject;
  seal->set_wait_limit(milliseconds(1500));
  seal->set_finder(context, [identifier, data](KeySeal& s) {
    return find_seal_secret(s, identifier, data, nullptr, [](const QString&) {});
  });
  Linker l;
  l.f.app->ready_to_seal = [] { return seal->ready_to_seal(); };
  // Puts the real save in place of the recorder, so whether computer.json exists says something
  // here.
  l.f.app->save_computer_json = [&l, identifier] {
    return save_computer_json(*l.f.app->station.desk, identifier, *seal);
  };
  ASSERT_TRUE(l.link_step());
  const std::string key = l.pending_key();
  const Done done = l.linked();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error->toStdString(),
            "This computer was not linked: its keyring did not answer, so the device key could "
            "not be kept safe. Unlock the keyring (it may be asking for your password), then link "
            "again.");
  expect_nothing_half_done(l, key, file);
}

// Any other save that fails undoes the link the same way, with the save's own sentence.
TEST(Linking, ALinkThatCantBeSavedIsUndone) {
  Linker l;
  // Fails at the save, after the workspace has already accepted the key, so undoing has to reach
  // the workspace as well as the Desk.
  l.f.app->save_computer_json = []() -> std::expected<void, QString> {
    return std::unexpected(
        QStringLiteral("What you picked can't be saved on this computer: No "
                       "space left on device"));
  };
  ASSERT_TRUE(l.link_step());
  const std::string key = l.pending_key();
  const Done done = l.linked();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error->toStdString(),
            "What you picked can't be saved on this computer: No space left on device");
  expect_nothing_half_done(l, key, l.f.data / "computer.json");
}

TEST(Linking, UnlinkingTellsTheWorkspaceEmptiesEverythingAndEndsTheQuestion) {
  Linker l;
  ASSERT_TRUE(l.link_step());
  const std::string key = l.pending_key();
  ASSERT_TRUE(l.linked().ok());
  auto channel = vellora::core::one_shot<std::string>();
  (void)l.f.app->station.desk->with([&](desk::Desk& d) {
    d.saved.rules.folders = {desk::FolderGrant{l.f.root, desk::Level::full}};
    d.saved.chosen = true;
    d.skip = true;
    // A question is left open with the sending end of a one-shot channel. The test keeps the
    // receiving end, standing in for the call that waits for the answer.
    d.question = desk::Question{"q1", desk::Plan{}, std::move(channel.sender), true};
  });
  Done done = l.run(desk_unlink(l.f.app));
  ASSERT_TRUE(done.ok());
  // Unlinking ends the question with "gone", so whoever waits for an answer is let go instead of
  // waiting on a link that no longer exists.
  EXPECT_EQ(channel.receiver.wait(), std::optional<std::string>("gone"));
  desk::Desk d = l.desk_copy();
  EXPECT_FALSE(d.saved.link);
  EXPECT_EQ(d.saved.rules, desk::Rules{});
  EXPECT_FALSE(d.saved.chosen);
  EXPECT_FALSE(d.skip);
  EXPECT_EQ(d.limits, desk::Limits{});
  EXPECT_EQ(l.ws.count("DELETE", "/api/computer/me"), 1);
  EXPECT_EQ(kinds(l.f), (std::vector<std::string>{"computer_linked", "computer_unlinked"}));
  EXPECT_EQ(l.f.entries.back().data, json::object());
  EXPECT_EQ(l.f.saves.size(), 2u);
  EXPECT_FALSE(l.f.saves.back().link);
  const int polls = l.ws.count("POST", "/api/computer/next");
  wait_until([] { return false; }, 600);
  EXPECT_LE(l.ws.count("POST", "/api/computer/next"), polls + 1);

  // Unlinking when nothing is linked still saves and logs.
  Done again = l.run(desk_unlink(l.f.app));
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(l.ws.count("DELETE", "/api/computer/me"), 1);
  EXPECT_EQ(l.f.saves.size(), 3u);
  EXPECT_EQ(kinds(l.f).back(), "computer_unlinked");
}

// A loop on a link set straight into the Desk.
struct Looping : Linker {
  std::string key = "vlk_loop-key";
  // The link is set before the loop starts, since the loop takes the address and the key from it.
  void start() {
    (void)f.app->station.desk->with([&](desk::Desk& d) {
      d.saved.link = desk::Link{ws.base(), "c", "n", key};
    });
    start_call_loop(f.app);
  }
  // No call runs in these loops, so every pause is a back-off.
  std::vector<milliseconds> backoffs() const { return f.pauses; }
  std::string trouble() {
    return *f.app->station.desk->with([](desk::Desk& d) { return d.trouble; });
  }
};

TEST(CallLoop, ServerErrorsSetTheTroubleAndBackOffUpToAMinute) {
  Looping l;
  // Seven errors in a row take the wait from 2 seconds by doubling to 32; the next step would be
  // 64 and is cut to 60, and the seventh stays there.
  l.ws.script_polls({{500}, {503}, {500}, {502}, {500}, {503}, {500}});
  l.start();
  std::vector<std::string> troubles;
  // The condition also collects each new trouble as it is polled. The sixth answer is a 503
  // followed by a pause of 60000 ms, shortened to 600 ms here, which leaves time to see its
  // sentence.
  ASSERT_TRUE(wait_until([&] {
    const std::string t = l.trouble();
    if (troubles.empty() || troubles.back() != t) troubles.push_back(t);
    return l.backoffs().size() >= 7;
  }));
  EXPECT_EQ(l.backoffs(),
            (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                       milliseconds(16000), milliseconds(32000),
                                       milliseconds(60000), milliseconds(60000)}));
  EXPECT_NE(std::find(troubles.begin(), troubles.end(),
                      "VELLORA answered with an error (503). Trying again."),
            troubles.end());
  // A readable answer clears the trouble and starts the waits again at 2 seconds.
  ASSERT_TRUE(wait_until([&] { return l.trouble().empty(); }));
  l.ws.script_polls({{500}});
  ASSERT_TRUE(wait_until([&] { return l.backoffs().size() >= 8; }));
  EXPECT_EQ(l.backoffs().back(), milliseconds(2000));
}

TEST(CallLoop, UnreadableAnswersAndRedirectsAreNotTakenAndBackOff) {
  Looping l;
  (void)l.f.app->station.desk->with([](desk::Desk& d) { d.trouble = "earlier"; });
  // The last answer is past the bound: it is refused unread and says so.
  const std::string too_long = "[" + std::string(largest_answer, ' ') + "]";
  l.ws.script_polls(
      {{200, ""}, {204, ""}, {200, "not json"}, {302, "", "/elsewhere"}, {200, too_long}});
  l.start();
  ASSERT_TRUE(wait_until([&] { return l.backoffs().size() >= 5; }));
  auto lines = l.f.stderr_lines();
  // Five answers but four lines: the redirect is handled by its status and is not reported as
  // unreadable. That puts the answer that was too long at index 3.
  ASSERT_GE(lines.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(lines[i].rfind("Ledra sent something unreadable: ", 0), 0u) << lines[i];
  EXPECT_NE(lines[3].find("larger than"), std::string::npos) << lines[3];
  // Unreadable answers and the redirect share one back-off, which goes on doubling across both
  // kinds.
  EXPECT_EQ(l.backoffs(),
            (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                       milliseconds(16000), milliseconds(32000)}));
  // The redirect was an error status; its target was never asked.
  EXPECT_EQ(l.ws.count("GET", "/elsewhere"), 0);
  EXPECT_EQ(l.ws.count("POST", "/elsewhere"), 0);
  EXPECT_TRUE(wait_until([&] { return l.trouble().empty(); }));
}

TEST(CallLoop, TheRedirectShowsAsTheTrouble) {
  Looping l;
  // Holds the poll that follows the 302, so that a good answer does not clear the trouble before
  // it can be read.
  l.ws.set_hold(milliseconds(3000));
  l.ws.script_polls({{302, "", "/elsewhere"}});
  l.start();
  ASSERT_TRUE(wait_until(
      [&] { return l.trouble() == "VELLORA answered with an error (302). Trying again."; }));
  EXPECT_EQ(l.ws.count("GET", "/elsewhere") + l.ws.count("POST", "/elsewhere"), 0);
}

TEST(CallLoop, AWorkspaceThatCantBeReachedIsTheTrouble) {
  Looping l;
  (void)l.f.app->station.desk->with([](desk::Desk& d) {
    // Set by hand, because start() would write the fake workspace's own address over this one.
    d.saved.link = desk::Link{"http://127.0.0.1:1", "c", "n", "k"};
  });
  start_call_loop(l.f.app);
  ASSERT_TRUE(wait_until([&] {
    return l.trouble() == "VELLORA can't be reached. Check this computer's internet connection.";
  }));
  EXPECT_EQ(l.f.stderr_lines()[0].rfind("Ledra can't be reached: ", 0), 0u);
}

// A 401 is final for the key and not a passing error: the loop drops the link, saves, logs and
// ends without another poll.
TEST(CallLoop, A401DropsTheLink) {
  Looping l;
  l.ws.script_polls({{401}});
  l.start();
  ASSERT_TRUE(wait_until([&] { return kinds(l.f).size() == 1; }));
  EXPECT_EQ(kinds(l.f), std::vector<std::string>{"computer_unlinked"});
  desk::Desk d = l.desk_copy();
  EXPECT_FALSE(d.saved.link);
  ASSERT_EQ(l.f.saves.size(), 1u);
  // Equal to a default Saved, so the grants and choices go together with the link and not just the
  // key.
  EXPECT_EQ(l.f.saves[0], desk::Saved{});
  wait_until([] { return false; }, 300);
  EXPECT_EQ(l.ws.count("POST", "/api/computer/next"), 1);
}

TEST(CallLoop, AStale401AfterANewLinkTouchesNothing) {
  Looping l;
  l.ws.set_hold(milliseconds(1500));
  l.start();
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 1; }));
  // While the old key's poll is open, the person links again; then the old key is refused.
  l.ws.refuse_key(l.key);
  const desk::Link fresh{l.ws.base(), "c2", "n2", "vlk_new-key"};
  (void)l.f.app->station.desk->with([&](desk::Desk& d) { d.saved.link = fresh; });
  start_call_loop(l.f.app);
  // Two polls with the new key show that the new loop got an answer and went on, while the old key
  // was being refused.
  ASSERT_TRUE(wait_until([&] {
    int fresh_polls = 0;
    for (const auto& s : l.ws.seen())
      if (s.bearer == fresh.key) ++fresh_polls;
    return fresh_polls >= 2;
  }));
  EXPECT_EQ(l.desk_copy().saved.link, fresh);
  // An old loop that acted on its 401 would have saved a Desk without a link and logged
  // `computer_unlinked`.
  EXPECT_TRUE(l.f.saves.empty());
  EXPECT_TRUE(l.f.entries.empty());
}

// A loop whose number moved on while its poll was open does not act on the answer, even one that
// brings a call.
TEST(CallLoop, AStaleLoopLeavesTheCallItWasHanded) {
  Looping l;
  // Everything is granted, so if the call does not run, the reason is the stale loop and not a
  // missing permission.
  l.f.grant(desk::Level::full);
  l.ws.set_hold(milliseconds(1500));
  l.start();
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 1; }));
  l.f.app->station.generation->fetch_add(1);
  l.ws.queue_call("late", {{"tool", "places"}});
  // The loop's reference to the app is gone, so it has ended and the counts below can't change any
  // more.
  ASSERT_TRUE(wait_until([&] { return l.f.app.use_count() == 1; }, 10000));
  EXPECT_TRUE(l.ws.results("late").empty());
  EXPECT_EQ(l.ws.count("POST", "/api/computer/next"), 1);
  EXPECT_EQ(l.ws.checks("late"), 0);
}

TEST(CallLoop, EveryAnswerBringsTheLimitsAndWithoutMaySkipTheSwitchGoesOff) {
  Looping l;
  (void)l.f.app->station.desk->with([](desk::Desk& d) { d.skip = true; });
  l.ws.set_limits({{"level", "change"}, {"may_skip", false}});
  l.start();
  // The switch was turned on at this computer, yet an answer without may_skip turns it off: the
  // workspace's limit wins over the local choice.
  ASSERT_TRUE(wait_until([&] { return !l.desk_copy().skip; }));
  EXPECT_EQ(l.desk_copy().limits, (desk::Limits{desk::Level::change, false, false}));

  // No limits at all: access is off, and a call that needs a folder is refused.
  l.ws.set_limits(nullptr);
  ASSERT_TRUE(wait_until([&] { return l.desk_copy().limits == desk::Limits{}; }));
  (void)l.f.app->station.desk->with([&](desk::Desk& d) {
    // The folder is fully open on this computer, so the refusal can come only from the absent
    // limits. A call needs both sides to allow it.
    d.saved.rules.folders = {desk::FolderGrant{l.f.root, desk::Level::full}};
  });
  l.ws.queue_call("c1", {{"tool", "list"}, {"path", l.f.root.string()}});
  auto r = l.ws.wait_result("c1");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["answer"], "refused");
}

TEST(CallLoop, CallsAreRunOneAtATimeAndAnsweredBeforeTheNextPoll) {
  Looping l;
  l.f.grant(desk::Level::full);
  l.f.write_file("a.txt", "a");
  l.ws.queue_call("1", {{"tool", "read"}, {"path", (l.f.root / "a.txt").string()}});
  l.ws.queue_call("2", {{"tool", "places"}});
  // This call comes as an array, the tool's name followed by its path, and not as an object. It
  // has to run like the others.
  l.ws.queue_call("3", json::array({"list", l.f.root.string()}));
  l.start();
  ASSERT_TRUE(l.ws.wait_result("3"));
  EXPECT_EQ(l.ws.results("1").at(0)["ok"], true);
  EXPECT_EQ(l.ws.results("2").at(0)["title"], "Checked what is open");
  EXPECT_EQ(l.ws.results("3").at(0)["ok"], true);
  // Poll, result, poll, result ... (a request is noted once it has been answered).
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/calls/3") == 1; }));
  std::vector<std::string> order;
  // Both "/api/computer/calls/" and "/api/computer/next?w" are 20 characters long, so the cut
  // drops the call's id and the rest of the query and leaves two texts to compare.
  for (const auto& s : l.ws.seen())
    if (s.method == "POST") order.push_back(s.path.substr(0, 20));
  ASSERT_GE(order.size(), 6u);
  // Three calls make three pairs of poll and result, hence six. Later polls bring no call and are
  // not part of the pattern.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(order[i], i % 2 ? "/api/computer/calls/" : "/api/computer/next?w");
}

}  // namespace

namespace {

// A long poll that the workspace holds for longer than the client's connect limit is still
// answered: the limit is for reaching the workspace, not for its answer.
TEST(CallLoop, APollHeldLongerThanTheConnectLimitIsKept) {
  Looping l;
  l.f.app->desk_client = [] {
    // The 500 ms limit is a third of the 1500 ms that the workspace holds a poll, so a limit that
    // also covered the answer would cut off each held poll.
    return desk_client(ClientLimits{std::chrono::seconds(90), std::chrono::milliseconds(500)});
  };
  l.ws.set_hold(milliseconds(1500));
  l.start();
  ASSERT_TRUE(wait_until([&] { return l.ws.count("POST", "/api/computer/next") >= 2; }));
  // A poll that was cut off would have left a line on standard error and a back-off pause, so both
  // must stay empty.
  EXPECT_EQ(l.f.stderr_lines(), std::vector<std::string>{});
  EXPECT_TRUE(l.f.pauses.empty());
}

}  // namespace
