#include "link/setup_commands.hpp"
#include "fake_desk_workspace.hpp"
#include "link/setup_messages.hpp"
#include "link_fixture.hpp"
#include "platform/file_manager.hpp"
#include "vellora/agent/files.hpp"

#include <gtest/gtest.h>
#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QStringList>
#include <deque>

namespace {

using namespace vellora::link;
using namespace vellora::link::test;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t mib40 = 40ull * 1024 * 1024;

QCoro::Task<> keep(QCoro::Task<SetupAnswer> task, std::optional<SetupAnswer>* out) {
  *out = co_await task;
}

SetupAnswer finish(QCoro::Task<SetupAnswer> task) {
  std::optional<SetupAnswer> out;
  auto keeping = keep(std::move(task), &out);
  EXPECT_TRUE(wait_until([&] { return out.has_value(); }, 60000));
  return out.value_or(SetupAnswer{QStringLiteral("not finished"), nullptr});
}

std::string error_of(const SetupAnswer& a) {
  return a.error ? a.error->toStdString() : std::string("(answered)");
}

std::string decoded(const json& base64) {
  return QByteArray::fromBase64(QByteArray::fromStdString(base64.get<std::string>()),
                                QByteArray::AbortOnBase64DecodingErrors)
      .toStdString();
}

// A linked Desk with the fixture's folder open, and a workspace that takes the company lines.
struct LinkedDesk {
  LinkFixture f;
  FakeDeskWorkspace ws;

  LinkedDesk() {
    f.grant(desk::Level::look);
    (void)f.app->station.desk->with([&](desk::Desk& d) {
      d.saved.link = desk::Link{ws.base(), "computer-1", "Desk", "the-key"};
    });
  }
  std::vector<LinkFixture::Entry> entries() const {
    std::lock_guard lock(f.mutex);
    return f.entries;
  }
  std::vector<std::string> company_lines() const {
    std::vector<std::string> out;
    for (const auto& line : ws.log_lines()) out.push_back(line.value("what", ""));
    return out;
  }
};

TEST(DeskState, SaysWhatTheWorkspaceMayKnowOfTheLink) {
  LinkFixture f;
  const std::string here = "http://127.0.0.1:8792";
  struct Case {
    const char* what;
    std::optional<std::string> link_base;
    bool whole_chosen;
    bool company_whole;
    std::size_t folders;
    json expected;  // the keys that differ between cases
  } cases[] = {
      {"no link",
       std::nullopt,
       false,
       false,
       0,
       {{"linked", false},
        {"id", ""},
        {"name", "Test computer"},
        {"open", false},
        {"whole", false}}},
      {"linked elsewhere",
       "https://other.example.com",
       false,
       false,
       1,
       {{"linked", false},
        {"id", ""},
        {"name", "Test computer"},
        {"open", true},
        {"whole", false}}},
      {"linked here",
       here,
       false,
       false,
       2,
       {{"linked", true},
        {"id", "computer-1"},
        {"name", "Desk"},
        {"open", true},
        {"whole", false}}},
      {"whole chosen, company says no",
       here,
       true,
       false,
       0,
       {{"linked", true},
        {"id", "computer-1"},
        {"name", "Desk"},
        {"open", false},
        {"whole", false}}},
      {"whole chosen and allowed",
       here,
       true,
       true,
       0,
       {{"linked", true}, {"id", "computer-1"}, {"name", "Desk"}, {"open", true}, {"whole", true}}},
  };
  for (const auto& c : cases) {
    (void)f.app->station.desk->with([&](desk::Desk& d) {
      d.saved.link.reset();
      if (c.link_base) d.saved.link = desk::Link{*c.link_base, "computer-1", "Desk", "k"};
      d.saved.rules.folders.assign(c.folders, desk::FolderGrant{f.root, desk::Level::look});
      d.saved.rules.whole = c.whole_chosen ? std::optional(desk::Level::look) : std::nullopt;
      d.saved.chosen = true;
      d.limits = desk::Limits{desk::Level::change, true, c.company_whole};
      d.trouble = "Trying again.";
    });
    auto state = desk_state(*f.app, std::expected<std::string, QString>(here));
    ASSERT_TRUE(state) << c.what;
    json expected = c.expected;
    expected["os"] = "linux";
    expected["chosen"] = true;
    expected["folders"] = c.folders;
    expected["limits"] = {{"level", "change"}, {"may_skip", true}, {"whole", c.company_whole}};
    expected["trouble"] = "Trying again.";
    EXPECT_EQ(*state, expected) << c.what;
  }
  (void)f.app->station.desk->with([](desk::Desk& d) { d.limits = desk::Limits{}; });
  auto off = desk_state(*f.app, std::expected<std::string, QString>(here));
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["limits"]["level"], nullptr);

  auto outside = desk_state(*f.app, std::unexpected(QStringLiteral("Open your workspace first.")));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), QStringLiteral("Open your workspace first."));
}

TEST(DeskScan, AnswersTheFilesFoundRecordsTheSearchAndTellsTheCompany) {
  LinkedDesk s;
  s.f.write_file("a.txt", "x");
  s.f.write_file("notes.docm", "x");
  fs::create_directories(s.f.root / "app" / ".git");
  s.f.write_file("app/b.csv", "x");
  fs::create_directories(s.f.root / "Reports");
  s.f.write_file("Reports/q1.xlsx", "xy");

  const SetupAnswer a = finish(desk_scan(s.f.app));
  ASSERT_FALSE(a.error) << error_of(a);
  ASSERT_EQ(a.value["files"].size(), 2u) << a.value.dump();
  const json& first = a.value["files"][0];
  EXPECT_EQ(first["path"], (s.f.root / "a.txt").string());
  EXPECT_EQ(first["bytes"], 1);
  EXPECT_GT(first["changed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(first["shut"], false);
  EXPECT_EQ(a.value["files"][1]["path"], (s.f.root / "Reports" / "q1.xlsx").string());
  EXPECT_EQ(a.value["folders"], 2);
  EXPECT_EQ(a.value["seen"], 3);
  EXPECT_EQ(a.value["closed"], 0);
  EXPECT_EQ(a.value["projects"], 1);
  EXPECT_EQ(a.value["more"], false);

  const auto entries = s.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "setup_scan");
  EXPECT_EQ(entries[0].data, (json{{"files", 2}, {"folders", 2}, {"seen", 3}}));
  EXPECT_TRUE(wait_until([&] { return !s.company_lines().empty(); }));
  EXPECT_EQ(
      s.company_lines(),
      std::vector<std::string>{"Searched for company files to set up from: 2 found in 2 folders"});
}

TEST(DeskScan, AnActionLogThatCantBeWrittenIsTheAnswer) {
  LinkedDesk s;
  s.f.write_file("a.txt", "x");
  s.f.app->log_action = [](std::string_view, json) -> std::expected<void, QString> {
    return std::unexpected(QStringLiteral("The action log on this computer can't be written: x"));
  };
  const SetupAnswer a = finish(desk_scan(s.f.app));
  EXPECT_EQ(error_of(a), "The action log on this computer can't be written: x");
  EXPECT_TRUE(s.company_lines().empty());
}

TEST(DeskRead, ReadsSetUpKindsUpToTheCapAndRecordsEveryAnswer) {
  LinkedDesk s;
  const fs::path exact = s.f.root / "exact.docx";
  s.f.write_file("exact.docx", "");
  fs::resize_file(exact, mib40);
  s.f.write_file("over.docx", "");
  fs::resize_file(s.f.root / "over.docx", mib40 + 1);
  s.f.write_file("bundle.zip", "PK");
  s.f.write_file("notes.txt", "hello");
  const fs::path home = QDir::homePath().toStdString();
  const std::string tilde = "~/" + s.f.root.lexically_relative(home).string() + "/notes.txt";

  const SetupAnswer big = finish(desk_read(s.f.app, exact.string()));
  ASSERT_FALSE(big.error) << error_of(big);
  EXPECT_EQ(decoded(big.value).size(), mib40);

  const SetupAnswer by_home = finish(desk_read(s.f.app, tilde));
  ASSERT_FALSE(by_home.error) << error_of(by_home);
  EXPECT_EQ(by_home.value, "aGVsbG8=");

  struct Refused {
    std::string path;
    std::string why;
  } refusals[] = {
      {(s.f.root / "over.docx").string(), "That file is 41 MB; the limit is 40 MB."},
      {(s.f.root / "bundle.zip").string(), messages::kind_not_read},
      {(s.f.data / "computer.json").string(), "Your company has blocked that folder."},
      {"notes.txt", "Give the full path, starting from a drive or a shared folder."},
      // Neither a link nor ".." leads a read out of the open folder.
      {(s.f.root / "away.txt").string(), "That isn't in a folder you opened to VELL."},
      {(s.f.root / "sub/../../elsewhere.txt").string(),
       desk::DeskError::of(desk::DeskError::Kind::NotShared).text()},
  };
  s.f.write_file("../data/computer.json", "{}");
  s.f.write_file("../elsewhere.txt", "not shared");
  s.f.write_file("sub/x.txt", "x");
  fs::create_symlink(s.f.root.parent_path() / "elsewhere.txt", s.f.root / "away.txt");
  for (const auto& r : refusals) {
    const SetupAnswer a = finish(desk_read(s.f.app, r.path));
    EXPECT_EQ(error_of(a), r.why) << r.path;
  }

  const auto entries = s.entries();
  ASSERT_EQ(entries.size(), 2u + std::size(refusals));
  EXPECT_EQ(entries[0].kind, "file_read");
  EXPECT_EQ(entries[0].data, (json{{"bytes", mib40},
                                   {"file", exact.string()},
                                   {"for", "setup"},
                                   {"sha256", desk::sha256_hex(std::string(mib40, '\0'))}}));
  EXPECT_EQ(entries[1].data["file"], (s.f.root / "notes.txt").string());
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(entries[2 + i].kind, "file_refused");
    EXPECT_EQ(entries[2 + i].data, (json{{"file", refusals[i].path}, {"why", refusals[i].why}}));
  }
  EXPECT_TRUE(wait_until([&] { return s.company_lines().size() == 2; }));
  EXPECT_EQ(s.company_lines(),
            (std::vector<std::string>{"Read " + exact.string() + " for setup",
                                      "Read " + (s.f.root / "notes.txt").string() + " for setup"}));
}

// The company reads the name with its right-to-left override written out; the action log keeps the
// real name.
TEST(DeskRead, TheCompanyLineWritesOutControlsInTheName) {
  LinkedDesk s;
  s.f.write_file("invoice\u202Efdp.txt", "hello");
  const fs::path file = s.f.root / "invoice\u202Efdp.txt";
  const SetupAnswer read = finish(desk_read(s.f.app, file.string()));
  ASSERT_FALSE(read.error) << error_of(read);
  EXPECT_EQ(s.entries().back().data["file"], file.string());
  EXPECT_TRUE(wait_until([&] { return s.company_lines().size() == 1; }));
  EXPECT_EQ(s.company_lines(), (std::vector<std::string>{"Read " + s.f.root.string() +
                                                         "/invoice<U+202E>fdp.txt for setup"}));
}

// A read whose `file_read` entry can't be logged is not answered: the answer is the log's error,
// with no bytes and no company line.
TEST(DeskRead, AReadThatCantBeLoggedIsNotAnswered) {
  LinkedDesk s;
  s.f.write_file("notes.txt", "hello");
  const auto log = s.f.app->log_action;
  s.f.app->log_action = [log](std::string_view kind, json data) -> std::expected<void, QString> {
    if (kind == "file_read")
      return std::unexpected(QStringLiteral("The action log on this computer can't be written: x"));
    return log(kind, std::move(data));
  };
  const SetupAnswer a = finish(desk_read(s.f.app, (s.f.root / "notes.txt").string()));
  EXPECT_EQ(error_of(a), "The action log on this computer can't be written: x");
  EXPECT_TRUE(a.value.is_null()) << a.value;
  wait_until([] { return false; }, 300);
  EXPECT_TRUE(s.company_lines().empty());
  EXPECT_TRUE(s.entries().empty());
}

// A file manager on the test's own session bus, on a connection of its own.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QList<QStringList> shown;
 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

struct Shower {
  LinkedDesk s;
  std::vector<fs::path> opened;  // folders handed to the default program
  SetupParts parts() {
    SetupParts p;
    p.app = s.f.app;
    p.show_item = [this](fs::path target) {
      return vellora::platform::show_in_file_manager(
          std::move(target), QDBusConnection::sessionBus(),
          [this](const fs::path& folder) -> std::optional<QString> {
            opened.push_back(folder);
            return std::nullopt;
          });
    };
    return p;
  }
};

TEST(DeskShow, AsksTheFileManagerToShowTheFileInItsFolder) {
  Shower sh;
  FakeFileManager manager;
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "file-manager");
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &manager,
                                 QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
  sh.s.f.write_file("report one.txt", "x");

  const SetupAnswer a = finish(desk_show(sh.parts(), (sh.s.f.root / "report one.txt").string()));
  EXPECT_FALSE(a.error) << error_of(a);
  EXPECT_EQ(a.value, nullptr);
  ASSERT_EQ(manager.shown.size(), 1);
  EXPECT_EQ(manager.shown[0],
            QStringList{QUrl::fromLocalFile(
                            QString::fromStdString((sh.s.f.root / "report one.txt").string()))
                            .toString(QUrl::FullyEncoded)});
  EXPECT_TRUE(sh.opened.empty());

  // Outside the open folders: refused, nothing shown, nothing recorded.
  const SetupAnswer outside = finish(desk_show(sh.parts(), sh.s.f.data.string()));
  EXPECT_EQ(error_of(outside), "Your company has blocked that folder.");
  EXPECT_EQ(manager.shown.size(), 1);
  EXPECT_TRUE(sh.s.entries().empty());
  bus.unregisterService("org.freedesktop.FileManager1");
  QDBusConnection::disconnectFromBus("file-manager");
}

TEST(DeskShow, WithoutAFileManagerTheFolderOpensInTheDefaultProgram) {
  Shower sh;
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
      "org.freedesktop.FileManager1"));
  sh.s.f.write_file("a.txt", "x");
  const SetupAnswer a = finish(desk_show(sh.parts(), (sh.s.f.root / "a.txt").string()));
  EXPECT_FALSE(a.error) << error_of(a);
  EXPECT_EQ(sh.opened, std::vector<fs::path>{sh.s.f.root});
}

// The picked folder, with the chooser's answers scripted.
struct Picker {
  LinkFixture f;
  std::deque<ChosenFolders> answers;
  std::vector<std::pair<QString, QString>> asked;  // title, start
  SetupParts parts;

  Picker() {
    parts.app = f.app;
    parts.choose_folder = [this](QString title, QString start) -> QCoro::Task<ChosenFolders> {
      asked.emplace_back(title, start);
      ChosenFolders next = answers.front();
      answers.pop_front();
      co_return next;
    };
  }
  SetupAnswer pick(ChosenFolders::Kind kind, fs::path path = {}) {
    answers.push_back(ChosenFolders{kind, {}, {}});
    if (!path.empty()) answers.back().paths.push_back(std::move(path));
    return finish(computer_pick(parts));
  }
  std::expected<json, QString> read(const std::string& rel) { return computer_read(parts, rel); }
  std::vector<LinkFixture::Entry> entries() const {
    std::lock_guard lock(f.mutex);
    return f.entries;
  }
};

TEST(ComputerPick, RemembersThePickedFolderForReadingUntilAnotherIsPicked) {
  Picker p;
  const fs::path a = p.f.root / "A";
  const fs::path b = p.f.root / "B";
  fs::create_directories(a / "sub");
  fs::create_directories(b);
  std::ofstream(a / "sub" / "q1.txt") << "hello";
  std::ofstream(a / "only-a.csv") << "1,2";
  std::ofstream(b / "b.txt") << "b";

  auto before = p.read("sub/q1.txt");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().toStdString(), messages::pick_again);

  const SetupAnswer first = p.pick(ChosenFolders::Kind::picked, a);
  ASSERT_FALSE(first.error) << error_of(first);
  EXPECT_EQ(first.value,
            (json{{"name", "A"},
                  {"files",
                   {{{"rel", "only-a.csv"}, {"bytes", 3}}, {{"rel", "sub/q1.txt"}, {"bytes", 5}}}},
                  {"truncated", false}}));
  ASSERT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(p.asked[0].first.toStdString(), messages::chooser_title);
  EXPECT_EQ(p.asked[0].second, QString::fromLocal8Bit(qgetenv("HOME")));

  // Cancelled, a system folder, a chooser that went away: each keeps the earlier folder and
  // records nothing.
  EXPECT_EQ(p.pick(ChosenFolders::Kind::cancelled).value, nullptr);
  EXPECT_EQ(error_of(p.pick(ChosenFolders::Kind::picked, "/usr")),
            "System folders are off limits.");
  EXPECT_EQ(error_of(p.pick(ChosenFolders::Kind::vanished)), messages::chooser_closed);
  EXPECT_EQ(error_of(p.pick(ChosenFolders::Kind::picked, p.f.root / "missing")), "Not found.");
  auto read = p.read("sub/q1.txt");
  ASSERT_TRUE(read) << read.error().toStdString();
  EXPECT_EQ(*read, "aGVsbG8=");

  ASSERT_FALSE(p.pick(ChosenFolders::Kind::picked, b).error);
  auto gone = p.read("only-a.csv");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().toStdString(), "Not found.");
  auto secret = p.read("passwords.txt");
  ASSERT_FALSE(secret);

  const auto entries = p.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, "folder_granted");
  EXPECT_EQ(entries[0].data,
            (json{{"access", "read"}, {"files", 2}, {"folder", a.string()}, {"truncated", false}}));
  EXPECT_EQ(entries[1].kind, "file_read");
  EXPECT_EQ(entries[1].data, (json{{"bytes", 5},
                                   {"file", "sub/q1.txt"},
                                   {"for", "setup"},
                                   {"sha256", desk::sha256_hex(std::string("hello"))}}));
  EXPECT_EQ(entries[2].kind, "folder_granted");
  EXPECT_EQ(entries[2].data["folder"], b.string());
  EXPECT_EQ(entries[3].kind, "file_refused");
  EXPECT_EQ(entries[3].data, (json{{"file", "only-a.csv"}, {"why", "Not found."}}));
  EXPECT_EQ(entries[4].data["file"], "passwords.txt");
}

TEST(ComputerPick, AFileHoldingAKeyIsSkippedAndRecorded) {
  Picker p;
  const fs::path folder = p.f.root / "Setup";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n";
  std::ofstream(folder / "price list.csv") << "item,price\ntea,2\n";
  ASSERT_FALSE(p.pick(ChosenFolders::Kind::picked, folder).error);

  auto key = p.read("notes.txt");
  ASSERT_FALSE(key);
  const std::string why =
      "That looks like a file of passwords or keys. It is never read and never leaves this "
      "computer.";
  EXPECT_EQ(key.error().toStdString(), why);
  EXPECT_TRUE(p.read("price list.csv"));

  const auto entries = p.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].kind, "file_refused");
  EXPECT_EQ(entries[1].data, (json{{"file", "notes.txt"}, {"why", why}}));
  EXPECT_EQ(entries[2].kind, "file_read");
  EXPECT_EQ(entries[2].data["file"], "price list.csv");
}

TEST(ComputerPick, AFolderOfMoreThanFiveThousandFilesIsListedInPart) {
  Picker p;
  const fs::path many = p.f.root / "many";
  fs::create_directories(many);
  for (int i = 0; i < 5001; ++i) std::ofstream(many / ("f" + std::to_string(10000 + i) + ".txt"));
  const SetupAnswer a = p.pick(ChosenFolders::Kind::picked, many);
  ASSERT_FALSE(a.error) << error_of(a);
  EXPECT_EQ(a.value["files"].size(), 5000u);
  EXPECT_EQ(a.value["truncated"], true);
  const auto entries = p.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data["files"], 5000);
  EXPECT_EQ(entries[0].data["truncated"], true);
}

TEST(ComputerPick, AnActionLogThatCantBeWrittenLeavesNothingRemembered) {
  Picker p;
  std::ofstream(p.f.root / "a.txt") << "a";
  p.f.app->log_action = [](std::string_view, json) -> std::expected<void, QString> {
    return std::unexpected(QStringLiteral("The action log on this computer can't be written: x"));
  };
  EXPECT_EQ(error_of(p.pick(ChosenFolders::Kind::picked, p.f.root)),
            "The action log on this computer can't be written: x");
  auto read = p.read("a.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().toStdString(), messages::pick_again);
}

}  // namespace

#include "setup_commands_test.moc"
