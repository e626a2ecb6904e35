/*
 * Checks how a desk record travels between a locked desk, its JSON text and computer.json on disk,
 * with the device key sealed on the way out and opened on the way in. Most tests build a
 * desk::Saved, write it with computer_json_text or save_computer_json, and compare it with what
 * read_computer_json gives back. They share one data folder on disk, so tests clear or overwrite
 * what an earlier one left there. The two cases in the ComputerJsonChild suite do their work only
 * in a child process, which a parent test starts with an environment variable set.
 */
#include "link/computer_json.hpp"
#include "link/messages.hpp"
#include "platform/folders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <qcoro/qcorotask.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Also passed to save_computer_json and load_computer_json, so the files they use are the ones the
// tests find through data_folder().
const QString identifier = QStringLiteral("com.example.link-test");

fs::path data_folder() {
  return fs::path(vellora::platform::data_folder(identifier).toStdString());
}

// The key is plain text in memory; tests search the saved bytes for it to show that only its
// sealed form reaches the disk.
desk::Saved linked_record() {
  desk::Saved saved;
  saved.link = desk::Link{"https://ledra.example.com", "c-17", "Desk PC", "device-key-0123"};
  saved.rules.folders = {{"/home/ana/Work", desk::Level::change}};
  saved.chosen = true;
  return saved;
}

// Start of the message for a refused file. Table rows append the parser's detail where the exact
// words matter.
const std::string unreadable = "computer.json can't be read, so nothing is open: ";

TEST(ComputerJson, LoadingTableOfFiles) {
  const vellora::link::KeySeal seal = link_test::test_seal();
  const std::string sealed_key = *seal.seal("sealed-key");
  desk::Saved with_always;
  // ActionKind::remove is spelled "delete" in the JSON. A missing command and a null one both load
  // as nullopt, so several rows can share this record.
  with_always.rules.always = {{"/srv/a", desk::ActionKind::run, std::nullopt},
                              {"/srv/b", desk::ActionKind::remove, std::nullopt}};
  desk::Saved linked_plain;
  linked_plain.link = desk::Link{"http://localhost:8792", "7", "PC", "plain-key"};
  desk::Saved linked_sealed = linked_plain;
  // Loading opens the key, so the expected record holds the opened text and not the sealed text
  // that stands in the file.
  linked_sealed.link->key = "sealed-key";

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    // None when the file gives no record. With an empty message as well, the file is passed over
    // silently, as for a missing file or one that isn't valid UTF-8.
    std::optional<desk::Saved> loaded;
    std::string message;  // empty: nothing printed
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, ""},
      {"empty object", "{}", desk::Saved{}, ""},
      {"empty file", "", std::nullopt, unreadable},
      {"not JSON", "link: none", std::nullopt, unreadable},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt,
       unreadable + "expected value at line 1 column 1"},
      {"invalid UTF-8", "{\"chosen\": true, \"x\": \"\xff\"}", std::nullopt, ""},
      {"link without key",
       R"({"link": {"base": "http://localhost:8792", "id": "7", "name": "PC"},
           "rules": {"folders": [{"root": "/a", "level": "look"}]}})",
       std::nullopt, unreadable + "missing field `key`"},
      {"always without command or with null",
       R"({"rules": {"always": [{"root": "/srv/a", "kind": "run"},
                                {"root": "/srv/b", "kind": "delete", "command": null}]}})",
       with_always, ""},
      {"delete as a level", R"({"rules": {"folders": [{"root": "/a", "level": "delete"}]}})",
       std::nullopt,
       unreadable + "unknown variant `delete`, expected one of `look`, `change`, `full`"},
      {"unknown keys everywhere",
       R"({"v": 2, "rules": {"x": [], "always": [{"root": "/srv/a", "kind": "run", "y": 1},
           {"root": "/srv/b", "kind": "delete", "command": null, "z": {}}]}, "extra": null})",
       with_always, ""},
      {"a key twice", R"({"chosen": true, "chosen": false})", std::nullopt,
       unreadable + "duplicate field `chosen`"},
      {"text after the record", "{} {}", std::nullopt, unreadable},
      {"plain key",
       R"({"link": {"base": "http://localhost:8792", "id": "7", "name": "PC", "key": "plain-key"}})",
       linked_plain, ""},
      {"sealed key",
       R"({"link": {"base": "http://localhost:8792", "id": "7", "name": "PC", "key": ")" +
           sealed_key + "\"}}",
       linked_sealed, ""},
      {"sealed by another secret",
       R"({"link": {"base": "http://localhost:8792", "id": "7", "name": "PC", "key": ")" +
           *link_test::test_seal(9).seal("k") + "\"}}",
       std::nullopt, unreadable + vellora::link::messages::unseal_failed},
  };
  const fs::path file = data_folder() / "computer.json";
  // A folder or a named pipe in its place can't be read: nothing is printed, nothing hangs.
  for (const auto make : {+[](const fs::path& p) { fs::create_directories(p); },
                          +[](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }}) {
    // The second round needs this: mkfifo fails while the folder from the first round still has
    // the name.
    fs::remove_all(file);
    make(file);
    // Opening a named pipe for reading normally blocks until a writer appears, and none comes
    // here, so a plain blocking open would stall the test at this call.
    const vellora::link::LoadedRecord got = vellora::link::read_computer_json(file, seal);
    EXPECT_FALSE(got.saved);
    EXPECT_TRUE(got.message.isEmpty());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    // An empty string still creates a file of zero bytes, which is refused with a message; only
    // nullopt leaves the file missing, which is silent.
    if (c.bytes) link_test::write_file(file, *c.bytes);
    const vellora::link::LoadedRecord got = vellora::link::read_computer_json(file, seal);
    EXPECT_EQ(got.saved, c.loaded);
    if (c.message.empty()) {
      EXPECT_TRUE(got.message.isEmpty()) << got.message.toStdString();
    } else {
      EXPECT_TRUE(got.message.toStdString().starts_with(c.message)) << got.message.toStdString();
      // Rows that list just the common prefix still require some detail after it. The prefix is
      // ASCII, so its byte count equals its length in UTF-16 units.
      EXPECT_GT(got.message.size(), qsizetype(unreadable.size()));
    }
  }
}

TEST(ComputerJson, PickedAndLinkRecordsFollowTheSharedRules) {
  auto picked = desk::decode_text<desk::Picked>(
      R"({"folders": [{"root": "/a", "level": "full"}], "skip": true, "other": 1})");
  ASSERT_TRUE(picked) << picked.error();
  // The unknown key "other" is ignored and the absent "whole" becomes nullopt, while "skip" has no
  // such default, as the first refused text shows.
  EXPECT_EQ(*picked, (desk::Picked{{{"/a", desk::Level::full}}, std::nullopt, true}));
  // A struct may also arrive as an array read by position: in "[[]]" the inner array fills the
  // folders, then the second element is missing, hence "invalid length 1".
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"folders": []})", "missing field `skip`"},
      {"[[]]", "invalid length 1, expected struct Picked with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct Picked"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(desk::decode_text<desk::Picked>(r.text).error(), r.error) << r.text;
  // The three strings fill the first three fields and leave none for the key, so the length
  // reported is 3 of 4.
  EXPECT_EQ(desk::decode_text<desk::Link>(R"(["b", "i", "n"])").error(),
            "invalid length 3, expected struct Link with 4 elements");
  EXPECT_EQ(desk::decode_text<desk::Saved>("true").error(),
            "invalid type: boolean `true`, expected struct Saved");
}

TEST(ComputerJson, SavedTextIsExactlyTheLayout) {
  const vellora::link::KeySeal seal = link_test::test_seal();
  // Empty fields are written out as null, [] or false and not left out, and the text ends at the
  // closing brace without a newline.
  EXPECT_EQ(*vellora::link::computer_json_text(desk::Saved{}, seal),
            "{\n"
            "  \"link\": null,\n"
            "  \"rules\": {\n"
            "    \"folders\": [],\n"
            "    \"whole\": null,\n"
            "    \"never\": [],\n"
            "    \"skip\": false,\n"
            "    \"always\": []\n"
            "  },\n"
            "  \"chosen\": false\n"
            "}");

  desk::Saved saved = linked_record();
  // Covers the escapes in a path: the quote and the backslash get a backslash, the tab becomes \t,
  // and ü stays as plain UTF-8.
  saved.rules.folders = {{"/home/ana/\"Q\" \\ tab\there/ü", desk::Level::full},
                         {"/srv/a/b", desk::Level::look}};
  saved.rules.whole = desk::Level::change;
  saved.rules.never = {"/home/ana/private\x01\x1f\b\f\n\r"};
  saved.rules.skip = true;
  saved.rules.always = {{"/srv/a", desk::ActionKind::remove, std::nullopt},
                        {"/srv/a", desk::ActionKind::run, "make test"}};
  const auto text = vellora::link::computer_json_text(saved, seal);
  ASSERT_TRUE(text) << text.error().toStdString();
  // The sealed key differs each time (a fresh nonce): take it from the text, then compare.
  const std::string marker = "\"key\": \"";
  // Index of the first character of the key's value; the sealed text then runs to the next quote.
  const auto at = text->find(marker) + marker.size();
  const std::string sealed = text->substr(at, text->find('"', at) - at);
  EXPECT_TRUE(vellora::link::KeySeal::is_sealed(sealed));
  EXPECT_EQ(seal.open(sealed), std::string("device-key-0123"));
  EXPECT_EQ(text->find("device-key-0123"), std::string::npos);
  EXPECT_EQ(*text,
            "{\n"
            "  \"link\": {\n"
            "    \"base\": \"https://ledra.example.com\",\n"
            "    \"id\": \"c-17\",\n"
            "    \"name\": \"Desk PC\",\n"
            "    \"key\": \"" +
                sealed +
                "\"\n"
                "  },\n"
                "  \"rules\": {\n"
                "    \"folders\": [\n"
                "      {\n"
                "        \"root\": \"/home/ana/\\\"Q\\\" \\\\ tab\\there/ü\",\n"
                "        \"level\": \"full\"\n"
                "      },\n"
                "      {\n"
                "        \"root\": \"/srv/a/b\",\n"
                "        \"level\": \"look\"\n"
                "      }\n"
                "    ],\n"
                "    \"whole\": \"change\",\n"
                "    \"never\": [\n"
                "      \"/home/ana/private\\u0001\\u001f\\b\\f\\n\\r\"\n"
                "    ],\n"
                "    \"skip\": true,\n"
                "    \"always\": [\n"
                "      {\n"
                "        \"root\": \"/srv/a\",\n"
                "        \"kind\": \"delete\",\n"
                "        \"command\": null\n"
                "      },\n"
                "      {\n"
                "        \"root\": \"/srv/a\",\n"
                "        \"kind\": \"run\",\n"
                "        \"command\": \"make test\"\n"
                "      }\n"
                "    ]\n"
                "  },\n"
                "  \"chosen\": true\n"
                "}");
  // What was written reads back as the same record.
  EXPECT_EQ(vellora::link::read_computer_json(
                [&] {
                  const fs::path file = data_folder() / "roundtrip.json";
                  link_test::write_file(file, *text);
                  return file;
                }(),
                seal)
                .saved,
            saved);

  desk::Saved not_text;
  // The byte 0xff can't occur in UTF-8, yet a Linux file name may contain it. Such a path has no
  // exact JSON string, so the whole record is refused instead of being stored under a changed
  // name.
  not_text.rules.never = {fs::path("/home/ana/\xff")};
  const auto refused = vellora::link::computer_json_text(not_text, seal);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains(QStringLiteral("UTF-8"))) << refused.error().toStdString();
}

TEST(ComputerJson, SaveReplacesTheFileAndALeftoverTemporaryFileDoesNotStopIt) {
  const vellora::link::KeySeal seal = link_test::test_seal();
  desk::LockedDesk desk;
  ASSERT_TRUE(desk.with([](desk::Desk& d) { d.saved = linked_record(); }));
  const fs::path file = data_folder() / "computer.json";
  fs::remove_all(data_folder());
  // The folder is made when missing, and a leftover temporary file of any mode is replaced.
  ASSERT_TRUE(vellora::link::save_computer_json(desk, identifier, seal));
  // The += works on a temporary copy and adds no separator, giving computer.json.new beside the
  // real file and leaving the variable unchanged.
  link_test::write_file(fs::path(file) += ".new", "{\"half\": ");
  // Without permission bits an ordinary user can't open the leftover for writing, so a save that
  // simply reused it would fail.
  fs::permissions(fs::path(file) += ".new", fs::perms::none);
  ASSERT_TRUE(desk.with([](desk::Desk& d) { d.saved.chosen = false; }));
  ASSERT_TRUE(vellora::link::save_computer_json(desk, identifier, seal));
  EXPECT_FALSE(fs::exists(fs::path(file) += ".new"));
  const std::string written = link_test::read_file(file);
  EXPECT_EQ(written.find("device-key-0123"), std::string::npos);
  EXPECT_NE(written.back(), '\n');
  EXPECT_EQ(written.find('\r'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone,
  // since the file holds the link's key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  desk::Saved expected = linked_record();
  expected.chosen = false;
  EXPECT_EQ(vellora::link::read_computer_json(file, seal).saved, expected);

  // No secret: nothing is written rather than the key in the clear.
  const vellora::link::KeySeal no_secret;
  const auto failed = vellora::link::save_computer_json(desk, identifier, no_secret);
  ASSERT_FALSE(failed);
  // Sealing uses a fresh nonce, so even saving an equal record again would change the bytes. Equal
  // bytes therefore mean the file was not rewritten.
  EXPECT_EQ(link_test::read_file(file), written);

  ASSERT_TRUE(desk.with([](desk::Desk& d) { d.now = "x"; }));
  // An exception that leaves with() breaks the desk for later saves: the next one is refused with
  // broken_desk although the seal is good. This step stands last because the checks above need a
  // working desk.
  EXPECT_THROW((void)desk.with([](desk::Desk&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(vellora::link::save_computer_json(desk, identifier, seal).error(),
            QString::fromLatin1(vellora::link::messages::broken_desk));
}

// Saves at the same moment (a relink's and a dropped link's, the access window's) wait for each
// other: none fails on the other's temporary file, and the file ends as the Desk ends.
TEST(ComputerJson, SavesAtOnceWaitForEachOtherAndTheLastWritesTheDesk) {
  const vellora::link::KeySeal seal = link_test::test_seal();
  desk::LockedDesk desk;
  ASSERT_TRUE(desk.with([](desk::Desk& d) { d.saved = linked_record(); }));
  const fs::path file = data_folder() / "computer.json";
  fs::remove_all(data_folder());
  std::vector<std::thread> savers;
  std::mutex mutex;
  std::vector<std::string> failures;
  // Six threads make 40 saves each, 240 in all. The thread number is captured by value because the
  // loop goes on changing it while the threads run.
  for (int t = 0; t < 6; ++t)
    savers.emplace_back([&, t] {
      for (int n = 0; n < 40; ++n) {
        (void)desk.with([&](desk::Desk& d) {
          // Each change gets its own path, such as /srv/3-17, so a file left with an older record
          // can't pass for the final one.
          d.saved.rules.never = {fs::path("/srv/" + std::to_string(t) + "-" + std::to_string(n))};
          d.saved.chosen = !d.saved.chosen;
        });
        // The change and the save are separate steps, so other threads may alter the desk in
        // between. The file can match the desk at the end only if a save takes the record once its
        // turn has come; one taken before waiting could overwrite a newer one.
        if (auto saved = vellora::link::save_computer_json(desk, identifier, seal); !saved) {
          std::lock_guard lock(mutex);
          failures.push_back(saved.error().toStdString());
        }
      }
    });
  // After the joins no thread touches the failures, so they are read below without the mutex.
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  const auto now = desk.with([](desk::Desk& d) { return d.saved; });
  EXPECT_EQ(vellora::link::read_computer_json(file, seal).saved, *now);
  EXPECT_FALSE(fs::exists(fs::path(file) += ".new"));
}

// Makes fsync and fdatasync of this thread fail with EIO, as a disk that can't keep what it was
// given does.
bool fail_flushes() {
#if defined(__x86_64__)
  constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
  // On other architectures no filter is installed, and the child's assertion on this result fails.
  return false;
#endif
  // Jump counts are relative to the next instruction. A matching architecture skips one, past the
  // first ALLOW, to load the call number. fsync skips two and fdatasync one, both landing on the
  // final ERRNO return; other calls fall through to ALLOW. The architecture comes first because
  // call numbers differ between architectures. Adding or moving an instruction means recounting
  // the jumps.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without no_new_privs, an unprivileged process may not install a filter. A
  // filter can't be taken off again, which is why this runs in a child process and not in the main
  // test run.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child of the flush test: saves a new record where flushing fails.
TEST(ComputerJsonChild, DISABLED_SavesWhereFlushingFails) {
  // Keeps the case from running when someone merely enables disabled tests without the parent's
  // setup.
  if (qEnvironmentVariable("LINK_TEST_FAILING_FLUSH") != QStringLiteral("1")) GTEST_SKIP();
  const vellora::link::KeySeal seal = link_test::test_seal();
  desk::LockedDesk desk;
  ASSERT_TRUE(desk.with([](desk::Desk& d) { d.saved = linked_record(); }));
  // The filter holds for the calling thread and threads it starts later, so the save has to flush
  // from here to meet the error.
  ASSERT_TRUE(fail_flushes());
  const auto saved = vellora::link::save_computer_json(desk, identifier, seal);
  // The result is printed and not asserted: a failed save is the expected outcome, and the parent
  // judges the text.
  std::printf("saved: %s\n", saved ? "yes" : qPrintable(saved.error()));
}

// A temporary file whose bytes can't be flushed to the disk never replaces computer.json.
TEST(ComputerJson, ASaveWhoseFileCantBeFlushedFailsAndKeepsTheOldFile) {
  const fs::path file = data_folder() / "computer.json";
  fs::remove_all(data_folder());
  const std::string old_bytes = "{\n  \"chosen\": false\n}";
  link_test::write_file(file, old_bytes);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LINK_TEST_FAILING_FLUSH"), QStringLiteral("1"));
  const auto child = link_test::run_child_case(
      QStringLiteral("ComputerJsonChild.DISABLED_SavesWhereFlushingFails"), env);
  // A skipped case also exits with 0, so the status alone doesn't show that the save ran; the
  // printed line does.
  ASSERT_EQ(child.status, 0) << child.output.toStdString();
  EXPECT_TRUE(child.output.contains(QStringLiteral(
      "saved: What you picked can't be saved on this computer: Input/output error\n")))
      << child.output.toStdString();
  EXPECT_EQ(link_test::read_file(file), old_bytes);
}

// The child of the kill test: saves two records by turns until it is killed.
TEST(ComputerJsonChild, DISABLED_SavesUntilKilled) {
  // Without the parent to kill it, the loop below would go on for as long as saves succeed.
  if (qEnvironmentVariable("LINK_TEST_SAVE_LOOP") != QStringLiteral("1")) GTEST_SKIP();
  const vellora::link::KeySeal seal = link_test::test_seal();
  desk::LockedDesk desk;
  std::fputs("saving\n", stdout);
  // Output to a pipe is buffered, and the loop prints nothing more, so the line has to be pushed
  // out now for the parent waiting to read.
  std::fflush(stdout);
  for (bool chosen = false;; chosen = !chosen) {
    (void)desk.with([&](desk::Desk& d) {
      d.saved = linked_record();
      d.saved.chosen = chosen;
    });
    if (!vellora::link::save_computer_json(desk, identifier, seal)) std::abort();
  }
}

TEST(ComputerJson, ASaveKilledAtAnyMomentLeavesACompleteOldOrNewFile) {
  const vellora::link::KeySeal seal = link_test::test_seal();
  const fs::path file = data_folder() / "computer.json";
  // Cleared once and not per round: later children save over the file an earlier one left, so
  // kills also hit the replacing of an existing file.
  fs::remove_all(data_folder());
  desk::Saved old_record = linked_record();
  old_record.chosen = false;
  desk::Saved new_record = linked_record();
  // Counts the rounds that found a file, so the test can't pass when every child died before its
  // first save.
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LINK_TEST_SAVE_LOOP"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Runs this same test program again, limited to the one case; being disabled, it needs the
    // second flag as well.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ComputerJsonChild.DISABLED_SavesUntilKilled"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForReadyRead(30000));
    // Waits a random 1 to 30 milliseconds, so that over the rounds the kill falls at different
    // points of a save.
    QThread::usleep(QRandomGenerator::global()->bounded(1000, 30000));
    ::kill(pid_t(child.processId()), SIGKILL);
    // The child must be gone before the file is read, so that nothing is still writing it.
    ASSERT_TRUE(child.waitForFinished(30000));
    // Qt reports death by a signal as CrashExit. A normal exit would mean the child had left its
    // loop or skipped it.
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit);
    if (!fs::exists(file)) continue;  // killed before its first rename
    const auto read = vellora::link::read_computer_json(file, seal);
    ASSERT_TRUE(read.saved) << read.message.toStdString() << link_test::read_file(file);
    // The records differ only in the chosen flag. Keys compare equal because reading opens them,
    // whatever nonce each save used.
    EXPECT_TRUE(*read.saved == old_record || *read.saved == new_record);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Starts the load and stores its result. The two references point at the test's locals, which must
// outlive the coroutine, and the exit at the end releases the event loop the test waits in.
QCoro::Task<void> load_into(desk::Station station,
                            std::shared_ptr<const vellora::link::KeySeal> seal,
                            std::optional<bool>& linked, QStringList& lines) {
  auto loading =
      vellora::link::load_computer_json(station, identifier, seal, QThreadPool::globalInstance(),
                                        [&lines](const QString& line) { lines << line; });
  linked = co_await loading;
  QCoreApplication::exit(0);
}

TEST(ComputerJson, LoadingAtSetUpFillsTheDeskOrPrintsOneLine) {
  auto seal = std::make_shared<vellora::link::KeySeal>(link_test::test_seal());
  const fs::path file = data_folder() / "computer.json";
  // The three outcomes are a linked record, a broken text that prints one line and leaves the desk
  // at its defaults, and a valid record without a link, which gives false but prints nothing.
  const struct {
    const char* bytes;
    bool linked;
    int lines;
  } cases[] = {
      {R"({"link": {"base": "https://b", "id": "1", "name": "n", "key": "k"}, "chosen": true})",
       true, 0},
      {"{", false, 1},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    link_test::write_file(file, c.bytes);
    // A new station for each case, so a link loaded by the first can't show up in the next.
    desk::Station station;
    std::optional<bool> linked;
    QStringList lines;
    auto task = load_into(station, seal, linked, lines);
    // Tests whether a result has arrived, not whether it is true. If the load finished without
    // suspending, exit was called before any loop ran, and entering exec now would wait for an
    // exit that has already passed.
    if (!linked) QCoreApplication::exec();
    EXPECT_EQ(linked, c.linked);
    EXPECT_EQ(lines.size(), c.lines);
    // Held until the end of this round, so both checks below see the desk under one lock.
    auto guard = station.desk->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->saved.link.has_value(), c.linked);
    // The chosen flag is compared with the linked column because the only row that sets it is also
    // the only one with a link.
    EXPECT_EQ((*guard)->saved.chosen, c.linked);
  }
}

}  // namespace
