// The Windows path rules, as tables of strings (they hold on every platform).
#include <gtest/gtest.h>

#include <string>

#include "unicode_text.hpp"
#include "vellora/agent/winpath.hpp"

using desk::DeskError;
using Kind = desk::DeskError::Kind;

namespace {

std::string prepared(const char* text, std::optional<std::string_view> profile = "C:\\Users\\ann") {
  auto r = winpath::path_from_text(text, profile);
  if (r) return *r;
  if (r.error().kind == Kind::BadName) return "BadName " + r.error().value;
  return "error " + std::to_string(static_cast<int>(r.error().kind));
}

}  // namespace

TEST(WinPath, PathFromText) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"~\\Documents\\a.txt", "C:\\Users\\ann\\Documents\\a.txt"},
      {"~/Documents/a.txt", "C:\\Users\\ann\\Documents/a.txt"},
      {"~", "C:\\Users\\ann"},
      {"  ~  ", "C:\\Users\\ann"},
      {"~x", "error 0"},
      {"~\\C:\\Windows", "BadName C:"},  // the rest never replaces the profile folder
      {"Documents\\a.txt", "error 0"},
      {"\\a.txt", "error 0"},
      {"C:a.txt", "error 0"},
      {"C:", "error 0"},
      {"C:\\a\\..\\b", "error 2"},
      {"C:/a/../b", "error 2"},
      {"C:\\a\\.\\b", "C:\\a\\.\\b"},
      {"\xC2\xA0 C:\\x \xE3\x80\x80", "C:\\x"},  // Unicode white space trimmed
      {"\\\\server\\share\\x.txt", "\\\\server\\share\\x.txt"},
      {"\\\\server", "error 0"},
      {"\\\\server\\", "error 0"},
      {"\\\\server\\share\\..\\other", "error 2"},
      {"\\\\?\\C:\\Work\\a.txt", "\\\\?\\C:\\Work\\a.txt"},
      {"\\\\?\\UNC\\server\\share\\a.txt", "\\\\?\\UNC\\server\\share\\a.txt"},
      {"\\\\?\\C:\\Work\\..\\x", "error 2"},
      {"\\\\?\\C:\\Work\\a?.txt", "BadName a?.txt"},
      {"C:\\Work\\con.txt", "BadName con.txt"},
      {"C:\\Work\\LPT1", "BadName LPT1"},
      {"C:\\Work\\COM0", "BadName COM0"},
      {"C:\\Work\\a?.txt", "BadName a?.txt"},
      {"C:\\Work\\report.", "BadName report."},
      {"C:\\Work\\report \\x.txt", "BadName report "},
      {"C:\\Work\\a:b", "BadName a:b"},
      {"C:\\Work\\COM10", "C:\\Work\\COM10"},
      {"C:\\Work\\console", "C:\\Work\\console"},
      {"C:\\Work\\.git", "C:\\Work\\.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepared(c.text), c.outcome) << c.text;
  EXPECT_EQ(prepared("~\\x", std::nullopt), "error 9");
}

TEST(WinPath, NameRules) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"report.txt", true},
      {"nul", false},
      {"Nul.tar.gz", false},
      {"aux .txt", false},
      {"CONIN$", false},
      {"conout$.log", false},
      {"PRN\xC2\xA0", false},  // the stem is trimmed of Unicode white space
      {"com9", false},
      {"lpt", true},
      {"COM", true},
      {"tab\tname", false},
      {"quote\"", false},
      {"pipe|", false},
      {"<angle>", false},
      {"star*", false},
      {".hidden", true},
      {"Ünïcödé ✓", true},
      {"CON\xC2\xA0.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(winpath::check_windows_name(c.name)), c.allowed) << c.name;
  EXPECT_EQ(winpath::check_windows_name("con.txt").error(), DeskError::bad_name("con.txt"));
}

TEST(WinPath, IsInsideFoldsCaseByComponent) {
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"C:\\Work\\a.txt", "c:\\work", true},
      {"C:\\Work", "C:\\Work", true},
      {"C:\\Work\\", "C:\\Work", true},
      {"C:/Work/a", "C:\\WORK\\", true},
      {"C:\\Work-evil\\a", "C:\\Work", false},
      {"C:\\Wor", "C:\\Work", false},
      {"D:\\Work", "C:\\Work", false},
      {"C:\\ÄRGER\\x", "c:\\ärger", true},
      {"C:\\ΣΟΦΙΑ\\x", "c:\\σοφια", true},
      {"C:\\ΟΔΟΣ", "c:\\οδος", true},  // final sigma
      {"C:\\ДОКУМЕНТЫ\\x", "c:\\документы", true},
      {"C:\\ԱՐԱՄ", "c:\\արամ", true},                          // Armenian
      {"C:\\ႠႡ", "c:\\ⴀⴁ", true},                              // Georgian
      {"C:\\ＷＯＲＫ", "c:\\ｗｏｒｋ", true},                  // fullwidth
      {"C:\\\xF0\x90\x90\x80", "c:\\\xF0\x90\x90\xA8", true},  // Deseret
      {"C:\\İ", "c:\\i", false},                               // full mapping: i with a dot above
      {"C:\\İ", "c:\\i\xCC\x87", true},
      {"\\\\Server\\Share\\x", "\\\\server\\share", true},
      {"\\\\server\\share2\\x", "\\\\server\\share", false},
      {"\\\\?\\C:\\Work\\x", "C:\\Work", false},  // prefixes compare as written
      {"C:\\", "C:\\", true},
      {"C:\\anything\\deep", "C:\\", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(winpath::is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(UnicodeText, LowerCase) {
  EXPECT_EQ(desk::text::to_lower_full("ÄÖÜ ẞ ÆØÅ ŸĲ"), "äöü ß æøå ÿĳ");
  EXPECT_EQ(desk::text::to_lower_full("ΌΣΟΣ ΣΑ"), "όσος σα");
  EXPECT_EQ(desk::text::to_lower_full("Σ"), "σ");  // no letter before: not a word's end
  EXPECT_EQ(desk::text::to_lower_full("ЁЖЯ ЂЉ Ѣ"), "ёжя ђљ ѣ");
  EXPECT_EQ(desk::text::to_lower_full("a\xFF"
                                      "B"),
            "a\xEF\xBF\xBD"
            "b");  // broken UTF-8
  EXPECT_EQ(desk::text::trim_white_space("\xE2\x80\x83 x y\n\xC2\x85"), "x y");
}
