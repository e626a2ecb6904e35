#include "vellora/agent/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* text;
  const char* shown;
};

// Every bidirectional control, each inside a name and alone.
TEST(MarkInvisible, WritesOutEachBidirectionalControl) {
  struct Control {
    const char* utf8;
    const char* mark;
  };
  for (const Control& c : {
           Control{"\u202A", "<U+202A>"},
           Control{"\u202B", "<U+202B>"},
           Control{"\u202C", "<U+202C>"},
           Control{"\u202D", "<U+202D>"},
           Control{"\u202E", "<U+202E>"},
           Control{"\u2066", "<U+2066>"},
           Control{"\u2067", "<U+2067>"},
           Control{"\u2068", "<U+2068>"},
           Control{"\u2069", "<U+2069>"},
           Control{"\u200E", "<U+200E>"},
           Control{"\u200F", "<U+200F>"},
           Control{"\u061C", "<U+061C>"},
       }) {
    EXPECT_EQ(desk::mark_invisible(c.utf8), c.mark);
    EXPECT_EQ(desk::mark_invisible(std::string("invoice") + c.utf8 + "fdp.sh"),
              std::string("invoice") + c.mark + "fdp.sh");
  }
}

TEST(MarkInvisible, WritesOutFormatAndControlCharactersAndLeavesTextAlone) {
  for (const Case& c : {
           // What the person must not be shown as something else.
           Case{"invoice\u202Efdp.sh", "invoice<U+202E>fdp.sh"},
           Case{"echo done #\u202E txt.troper weiv", "echo done #<U+202E> txt.troper weiv"},
           Case{"\u202E", "<U+202E>"},
           Case{"\u2066\u2069", "<U+2066><U+2069>"},
           // Other format characters: zero-width, word joiner and invisible operators, the
           // byte-order mark, the soft hyphen, a tag.
           Case{"pay\u200Bpal", "pay<U+200B>pal"},
           Case{"a\u200Cb\u200Dc", "a<U+200C>b<U+200D>c"},
           Case{"\u2060\u2061\u2062\u2063\u2064", "<U+2060><U+2061><U+2062><U+2063><U+2064>"},
           Case{"\uFEFFreport.txt", "<U+FEFF>report.txt"},
           Case{"re\u00ADport", "re<U+00AD>port"},
           Case{"flag\U000E0067", "flag<U+E0067>"},
           Case{"\U000E0001", "<U+E0001>"},
           // Control characters other than tab, line feed and carriage return.
           Case{"a\x1b[2Kb", "a<U+001B>[2Kb"},
           Case{"a\x7f", "a<U+007F>"},
           Case{"a\u0085b", "a<U+0085>b"},
           Case{"one\ttwo\r\nthree\n", "one\ttwo\r\nthree\n"},
           // Plain names and ordinary text of any script stay as they are.
           Case{"", ""},
           Case{"invoice.pdf", "invoice.pdf"},
           Case{"/home/sam/Work/report (2).txt", "/home/sam/Work/report (2).txt"},
           Case{"\u05D3\u05D5\u05D7.txt", "\u05D3\u05D5\u05D7.txt"},  // Hebrew
           Case{"\u062A\u0642\u0631\u064A\u0631.pdf",
                "\u062A\u0642\u0631\u064A\u0631.pdf"},  // Arabic
           Case{"r\u00E9sum\u00E9 \u65E5\u672C \U0001F600",
                "r\u00E9sum\u00E9 \u65E5\u672C \U0001F600"},
           // Mixed: only the control is written out.
           Case{"\u05D3\u05D5\u05D7\u202Efdp.exe", "\u05D3\u05D5\u05D7<U+202E>fdp.exe"},
           Case{"\u062A\u0642\u0631\u064A\u0631\u200F.txt",
                "\u062A\u0642\u0631\u064A\u0631<U+200F>.txt"},
           // Bytes that are not UTF-8 become the replacement character.
           Case{"a\xff\u202E", "a\uFFFD<U+202E>"},
       }) {
    const std::string shown = desk::mark_invisible(c.text);
    EXPECT_EQ(shown, c.shown) << c.text;
    EXPECT_EQ(desk::mark_invisible(shown), shown) << "marking twice: " << c.text;
  }
}

TEST(MarkInvisible, KnowsTheFormatRangesEdges) {
  EXPECT_FALSE(desk::is_invisible(U'a'));
  EXPECT_FALSE(desk::is_invisible(U' '));
  EXPECT_FALSE(desk::is_invisible(0xA0));  // no-break space: seen as a space
  EXPECT_TRUE(desk::is_invisible(0x200B));
  EXPECT_TRUE(desk::is_invisible(0x200F));
  EXPECT_FALSE(desk::is_invisible(0x2010));  // hyphen
  EXPECT_FALSE(desk::is_invisible(0x2029));
  EXPECT_TRUE(desk::is_invisible(0x202A));
  EXPECT_FALSE(desk::is_invisible(0x2065));
  EXPECT_TRUE(desk::is_invisible(0x206F));
  EXPECT_FALSE(desk::is_invisible(0xFEFE));
  EXPECT_TRUE(desk::is_invisible(0xE007F));
  EXPECT_FALSE(desk::is_invisible(0xE0080));
  EXPECT_FALSE(desk::is_invisible(0x10FFFF));
}

}  // namespace
