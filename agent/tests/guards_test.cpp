#include "vellora/agent/guards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

namespace {

// The Windows variables are normally unset here; make sure a test machine's values don't leak in.
struct CleanWindowsEnv {
  ScopedEnv a{"SystemRoot", std::nullopt}, b{"ProgramFiles", std::nullopt},
      c{"ProgramFiles(x86)", std::nullopt}, d{"ProgramData", std::nullopt},
      e{"APPDATA", std::nullopt}, f{"LOCALAPPDATA", std::nullopt};
};

struct PathCase {
  std::string path;  // below the temporary folder when relative
  bool system;
};

void expect_cases(const TempFolder& t, const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    const fs::path p = c.path.starts_with('/') ? fs::path(c.path) : t / c.path;
    EXPECT_EQ(scan::is_system_folder(p), c.system) << p;
  }
}

// A temporary folder with the person's home at home/ann inside it.
struct AnnAtHome {
  TempFolder t;
  bool made = fs::create_directories(t / "home/ann");
  CleanWindowsEnv env;
  ScopedEnv home{"HOME", (t / "home/ann").string()};
};

}  // namespace

TEST(IsSystemFolder, ProfilesAndHiddenFoldersAtHome) {
  AnnAtHome at;
  expect_cases(at.t, {
                         {"home/bob/Documents", true},
                         {"home/bob", true},
                         {"home/Public/Music", false},
                         {"home/Shared", false},
                         {"home/shared/x", false},
                         {"home", false},
                         {"home/ann", false},
                         {"home/ann/Documents", false},
                         {"home/ann/.ssh", true},
                         {"home/ann/.ssh/id_ed25519", true},
                         {"home/ann/Documents/.git", false},
                         {"home-other/bob", false},
                         {"elsewhere/x", false},
                     });
}

TEST(IsSystemFolder, RecycleAndTrashFoldersAnywhere) {
  TempFolder t;
  CleanWindowsEnv env;
  ScopedEnv home("HOME", (t / "nobody-here").string());
  expect_cases(t, {
                      {"Backup/$Recycle.Bin/x", true},
                      {"usb/.Trash-1000/files/a.txt", true},
                      {"usb/.TRASH", true},
                      {"usb/.Trashes/x", true},
                      {"usb/.trashy", false},
                      {"usb/Trash", false},
                  });
}

TEST(IsSystemFolder, LinuxSystemFolders) {
  AnnAtHome at;
  expect_cases(at.t, {
                         {"/etc/passwd", true},
                         {"/usr/bin", true},
                         {"/bin/ls", true},
                         {"/proc/1/fd", true},
                         {"/sys", true},
                         {"/dev/null", true},
                         {"/boot", true},
                         {"/var/log/syslog", true},
                         {"/run/user", true},
                         {"/lib64", true},
                         {"/snap/x", true},
                         {"/sbin/init", true},
                         {"/root/notes.txt", true},
                         {"/rooted", false},
                         {"/etcetera/x", false},
                         {"/", false},
                         {"/usrlocal", false},
                     });
}

TEST(IsSystemFolder, RootsOwnHomeIsNotTheSystems) {
  TempFolder t;
  CleanWindowsEnv env;
  ScopedEnv home("HOME", "/root");
  if (!fs::is_directory("/root")) GTEST_SKIP() << "no /root on this machine";
  expect_cases(t, {
                      {"/root/notes.txt", false},
                      {"/root/.ssh", true},
                      // The home's parent is "/", which must not make every folder a profile.
                      {"work/x", false},
                      {"/etc", true},
                  });
}

TEST(IsSystemFolder, EnvironmentFoldersCanonicalisedAndExact) {
  TempFolder t;
  fs::create_directories(t / "Win/System32");
  fs::create_directory_symlink(t / "Win", t / "WinLink");
  CleanWindowsEnv env;
  ScopedEnv home("HOME", (t / "nobody-here").string());
  {
    ScopedEnv root("SystemRoot", (t / "WinLink").string());
    expect_cases(t, {{"Win/System32", true}, {"Win", true}, {"win/System32", false}});
  }
  {
    ScopedEnv data("LOCALAPPDATA", (t / "gone/Local").string());  // unchanged when missing
    expect_cases(t, {{"gone/Local/x", true}, {"gone/Roaming", false}});
  }
  {
    ScopedEnv empty("ProgramData", "");  // names no folder
    expect_cases(t, {{"Win/System32", false}});
  }
}

TEST(IsSystemFolder, HomeReadAfreshAndThroughLinks) {
  TempFolder t;
  fs::create_directories(t / "home/ann");
  fs::create_directory_symlink(t / "home/ann", t / "ann-link");
  CleanWindowsEnv env;
  {
    ScopedEnv home("HOME", (t / "ann-link").string());
    expect_cases(t, {{"home/bob", true}, {"home/ann/.cache", true}, {"home/ann/a", false}});
  }
  {
    // A profile that can't be found skips the profile rules.
    ScopedEnv home("HOME", (t / "home/ghost").string());
    expect_cases(t, {{"home/bob", false}, {"home/ghost/.ssh", false}});
  }
}

TEST(SecretName, Table) {
  const struct {
    const char* name;
    bool secret;   // is_secret_name
    bool pattern;  // matches_secret_pattern
  } cases[] = {
      {"passwords.py", false, true},
      {"Password.java", false, true},
      {".env.py", false, true},
      {"passwords.txt", true, true},
      {"Bank_Logins.xlsx", true, true},
      {"My_Passwords-2024.xlsx", true, true},
      {"id_rsa", true, true},
      {"ID_ECDSA", true, true},
      {".env", true, true},
      {".env.local", true, true},
      {".envrc", true, false},
      {".ENVRC", true, false},
      {"server.pem", true, true},
      {"vault.KDBX", true, true},
      {"work.ovpn", true, true},
      {".git-credentials", true, false},
      {".pgpass", true, false},
      {".HTPASSWD", true, false},
      {"credentials", true, true},
      {"known_hosts", true, true},
      {"backup_codes.pdf", true, true},
      {"Recovery Codes.txt", true, true},
      {"my.secrets.txt", true, true},
      {"2fa.png", true, true},
      {"seed-phrase.txt", true, true},
      {"Passwords", true, true},
      {"compass.txt", false, false},
      {"bypass.doc", false, false},
      {"loginator.txt", false, false},
      {"secretary.docx", false, false},
      {"id_rsa.pub", false, false},
      {"keys.txt", false, false},
      {"report.txt", false, false},
      {"passwords.", true, true},  // the empty extension after a final dot is no code kind
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::is_secret_name(c.name), c.secret) << c.name;
    EXPECT_EQ(scan::matches_secret_pattern(c.name), c.pattern) << c.name;
  }
  // Names that are not valid UTF-8 are tested in their lossy form.
  EXPECT_TRUE(scan::is_secret_name("\xff-passwords.txt"));
  EXPECT_FALSE(scan::is_secret_name("\xff\xfe.txt"));
}

TEST(SkippedFolder, Table) {
  for (const char* yes : {".git", ".", "node_modules", "Node_Modules", "Target", "__MACOSX",
                          "__pycache__", "$RECYCLE.BIN", "System Volume Information"})
    EXPECT_TRUE(scan::is_skipped_folder(yes)) << yes;
  for (const char* no : {"targets", "src", "node_modules2", "Documents"})
    EXPECT_FALSE(scan::is_skipped_folder(no)) << no;
}

TEST(SecretText, TokensInEveryKindOfFile) {
  const std::string a16(16, 'A'), a30(30, 'a'), a35(35, 'x');
  const struct {
    std::string text;
    bool secret;
  } cases[] = {
      {"-----BEGIN PRIVATE KEY-----\nMIIE", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-----BEGIN rsa PRIVATE KEY-----", false},
      {"id = AKIA" + std::string("IOSFODNN7EXAMPLE"), true},
      {"AKIA" + std::string(15, 'A'), false},
      {"AKIA" + std::string(17, 'A'), false},
      {"AKIA" + std::string(15, 'A') + "a", false},
      {"sk_live_" + std::string(16, '9'), true},
      {"rk_live_" + std::string(24, 'Z'), true},
      {"sk_live_" + std::string(15, '9'), false},
      {"sk_test_" + std::string(24, '9'), false},
      {"ghp_" + a30, true},
      {"ghs_" + a30, true},
      {"ghp_" + std::string(29, 'a'), false},
      {"ghx_" + a30, false},
      {"github_pat_" + std::string(22, 'A') + "_" + std::string(10, 'b'), true},
      {"github_pat_" + std::string(29, 'A'), false},
      {"xoxb-1234-5678-" + std::string(10, 'q'), true},
      {"xoxb-" + std::string(19, '1'), false},
      {"xoxc-" + std::string(30, '1'), false},
      {"sk-" + a30, true},
      {"sk-proj-" + std::string(30, '_'), true},
      {"sk-ant-api03-" + a30, true},
      {"sk-" + std::string(29, 'a'), false},
      {"task-" + a30, false},
      {"sk-" + std::string(15, 'a') + "." + std::string(15, 'a'), false},
      {"AIza" + a35, true},
      {"AIza" + std::string(34, 'x'), false},
      {"AIza" + std::string(34, 'x') + "!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secrets::has_secret_text("notes.txt", c.text), c.secret) << c.text;
    // Code and JSON are exempt from the password rules, never from tokens.
    EXPECT_EQ(secrets::has_secret_text("app.py", "key = \"" + c.text + "\""), c.secret) << c.text;
    EXPECT_EQ(secrets::has_secret_text("a.json", "{\"k\": \"" + c.text + "\"}"), c.secret)
        << c.text;
  }
}

TEST(SecretText, CodeAndJsonExemptions) {
  const std::string two_lines = "password: hunter2\npwd = x\n";
  EXPECT_TRUE(secrets::has_secret_text("notes.txt", two_lines));
  EXPECT_FALSE(secrets::has_secret_text("login.py", two_lines));
  EXPECT_FALSE(secrets::has_secret_text("deploy.SH", two_lines));
  EXPECT_FALSE(secrets::has_secret_text("config.json", "password: x\n"));
  EXPECT_FALSE(secrets::has_secret_text("config.json", two_lines + "user: ann"));
}

TEST(SecretText, HeaderCellsOnTheFirstFiveLines) {
  const struct {
    const char* name;
    const char* text;
    bool secret;
  } cases[] = {
      {"a.csv", "site,notes\nx,y\nfoo,Password,bar\n", true},
      {"a.csv", "site;\"  Pass Phrase \"\n", true},
      {"a.tsv", "site\tAPI Keys\r\n", true},
      {"a.CSV", " recovery codes ,x\n", true},
      {"a.csv", "a\nb\nc\nd\ne\nsite,password\n", false},
      {"a.csv", "a\nb\nc\nd\nsite,password\n", true},
      {"a.csv", "site,Password hint\n", false},
      {"a.csv", "site,&quot;password&quot;\n", false},
      {"a.txt", "site,password\n", false},  // the header rule is for tables only
  };
  for (const auto& c : cases)
    EXPECT_EQ(secrets::has_secret_text(c.name, c.text), c.secret) << c.text;
}

TEST(SecretText, PasswordLines) {
  const struct {
    const char* text;
    bool secret;
  } cases[] = {
      {"password: hunter2\n", false},
      {"password: hunter2\nemail: ann@example.com\n", true},
      {"Password: hunter2\nUSER ann\n", true},
      {"password: hunter2\nmyusername here\n", false},
      {"password: a\npwd=b\n", true},
      {"PIN = 1234\npasscode:5678", true},
      {"wifi / pass hunter2\npassword is abc123\n", true},
      {"passwd   s3cret\nPWD : x\n", true},
      {"password hunter\n", false},
      {"wifi / pass hi\npassword: x\n", false},  // "hi" is too short for a slash mark
      {"passwordless = true\nspin: 3\n", false},
      {"compass: north\nbypass = 1\nloginator: yes\n", false},
      // Marked lines are found past lines that only hold a mark word, in any number.
      {"spin the wheel\nnothing\npin: 1\nmore\nspin\npwd=b\n", true},
      {"pinned\nPassport\npassword: a\nno\n", false},
      {"password: a\r\npwd=b\r\n", true},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secrets::has_secret_text("notes.txt", c.text), c.secret) << c.text;
  // Text that is not valid UTF-8 is tested in its lossy form.
  EXPECT_TRUE(secrets::has_secret_text("n.txt", "password: caf\xe9\npwd: x\n"));
}

TEST(Guards, SafeFromSeveralThreadsOnFirstUse) {
  std::vector<std::thread> threads;
  std::vector<int> results(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&results, i] {
      results[static_cast<std::size_t>(i)] =
          scan::is_secret_name("passwords.txt") +
          secrets::has_secret_text("a.txt", "password: a\npwd: b") +
          secrets::has_secret_text("a.csv", "Password");
    });
  for (auto& th : threads) th.join();
  for (int r : results) EXPECT_EQ(r, 3);
}
