#include "vellora/agent/secrets.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string token = "AKIAIOSFODNN7EXAMPLE";
const std::string pem_key =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

struct Part {
  std::string name;
  std::string data;
  zip_int32_t method = ZIP_CM_DEFLATE;
  zip_uint16_t encryption = ZIP_EM_NONE;
};

// An Office-style archive built in memory, parts in the given order.
Bytes make_zip(const std::vector<Part>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const Part& p : parts) {
    zip_source_t* data = zip_source_buffer(archive, p.data.data(), p.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, p.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    const auto i = static_cast<zip_uint64_t>(index);
    EXPECT_EQ(zip_set_file_compression(archive, i, p.method, 0), 0);
    if (p.encryption != ZIP_EM_NONE) {
      EXPECT_EQ(zip_file_set_encryption(archive, i, p.encryption, "secret-pw"), 0);
    }
  }
  EXPECT_EQ(zip_close(archive), 0);
  Bytes out;
  zip_stat_t st;
  EXPECT_EQ(zip_source_stat(buffer, &st), 0);
  out.resize(st.size);
  EXPECT_EQ(zip_source_open(buffer), 0);
  EXPECT_EQ(zip_source_read(buffer, out.data(), out.size()), static_cast<zip_int64_t>(out.size()));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// Breaks the deflate data of the archive's first part (an invalid block type).
void damage_first_part(Bytes& zip) {
  const std::size_t name_len = zip[26] | (zip[27] << 8);
  const std::size_t extra_len = zip[28] | (zip[29] << 8);
  zip[30 + name_len + extra_len] = 0xFF;
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A literal's bytes, zero bytes included.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

std::string shared_strings(const std::vector<std::string>& cells) {
  std::string xml = "<?xml version=\"1.0\"?><sst xmlns=\"x\">";
  for (const auto& c : cells) xml += "<si><t>" + c + "</t></si>";
  return xml + "</sst>";
}

std::string document(const std::vector<std::string>& paragraphs) {
  std::string xml = "<w:document><w:body>";
  for (const auto& p : paragraphs)
    xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + p + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

std::string slide(const std::string& text) {
  return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

}  // namespace

TEST(ContentHasSecret, OfficeDocuments) {
  const struct {
    const char* name;
    std::vector<Part> parts;
    bool secret;
  } cases[] = {
      {"Book.xlsx",
       {{"xl/workbook.xml", "<workbook/>"},
        {"xl/sharedStrings.xml", shared_strings({"Site", "Notes", "Password", "hunter2"})}},
       true},
      {"Book.XLSM", {{"xl/sharedStrings.xml", shared_strings({"Site", "Pass&#119;ord"})}}, false},
      {"Book.xlsx",
       {{"xl/worksheets/sheet1.xml",
         "<worksheet><c t=\"inlineStr\"><is><t>API Key</t></is></c></worksheet>"}},
       true},
      {"Memo.docx", {{"word/document.xml", document({"password: hunter2", "pwd: x"})}}, true},
      {"Memo.docx", {{"word/document.xml", document({"password: hunter2", "Email: ann"})}}, true},
      {"Memo.docx", {{"word/document.xml", document({"password: hunter2", "see you"})}}, false},
      {"Deck.pptx",
       {{"ppt/slides/slide1.xml", slide("Quarterly plan")},
        {"ppt/slides/slide2.xml", slide("key " + token)}},
       true},
      // Notes, relationships and properties are not examined.
      {"Deck.pptx",
       {{"ppt/notesSlides/notesSlide1.xml", slide(token)},
        {"ppt/slides/_rels/slide1.xml.rels", token},
        {"docProps/core.xml", token}},
       false},
      {"Memo.docx",
       {{"word/document.xml", document({"password: a", "pwd: b"}), ZIP_CM_STORE}},
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secrets::content_has_secret(c.name, make_zip(c.parts)), c.secret)
        << c.name << " " << c.parts.back().data;
}

TEST(ContentHasSecret, UnreadablePartsSkippedAndTheRestExamined) {
  const std::string secret_sheet = shared_strings({"Password"});
  std::vector<Part> parts = {
      {"xl/worksheets/sheet1.xml", "<is><t>" + token + "</t></is>"},  // damaged below
      {"xl/worksheets/sheet2.xml", "<is><t>" + token + "</t></is>", ZIP_CM_DEFLATE, ZIP_EM_AES_256},
      {"xl/worksheets/sheet3.xml", "<is><t>" + token + "</t></is>", ZIP_CM_DEFLATE,
       ZIP_EM_TRAD_PKWARE},
  };
  if (zip_compression_method_supported(ZIP_CM_BZIP2, 1))
    parts.push_back({"xl/worksheets/sheet4.xml", "<is><t>" + token + "</t></is>", ZIP_CM_BZIP2});

  Bytes unreadable = make_zip(parts);
  damage_first_part(unreadable);
  EXPECT_FALSE(secrets::content_has_secret("Book.xlsx", unreadable));

  parts.push_back({"xl/sharedStrings.xml", secret_sheet});
  Bytes with_secret = make_zip(parts);
  damage_first_part(with_secret);
  EXPECT_TRUE(secrets::content_has_secret("Book.xlsx", with_secret));
}

TEST(ContentHasSecret, PartLimit) {
  const std::size_t limit = 20'000'000;
  std::string early = "<w:p>" + token + "</w:p>" + std::string(limit, ' ');
  std::string late = std::string(limit - 5, ' ') + token;
  std::string cut = "<w:p>" + token + "</w:p>";
  cut += std::string(limit - 1 - cut.size(), ' ') + "\u00e9";  // the limit splits the "é"
  EXPECT_TRUE(secrets::content_has_secret("a.docx", make_zip({{"word/document.xml", early}})));
  EXPECT_FALSE(secrets::content_has_secret("a.docx", make_zip({{"word/document.xml", late}})));
  EXPECT_FALSE(secrets::content_has_secret("a.docx", make_zip({{"word/document.xml", cut}})));
}

void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put32(Bytes& out, std::size_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

// An archive of one part whose central directory lists it `entries` times under names of text
// parts: a small file that inflates to `entries` times the part.
Bytes one_part_many_entries(const std::string& data, std::size_t entries,
                            bool understated = false) {
  const Bytes single = make_zip({{"word/document.xml", data}});
  const std::size_t local_size = single.size() - 22 - (46 + 17);  // one entry, no extras
  const auto at = single.begin() + static_cast<std::ptrdiff_t>(local_size);
  EXPECT_EQ(at[0], 0x50);
  EXPECT_EQ(at[3], 0x02);  // the central-directory entry follows the data
  Bytes out(single.begin(), at);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string name = "xl/worksheets/sheet" + std::to_string(i) + ".xml";
    out.insert(out.end(), at, at + 28);
    if (understated) {
      out.resize(out.size() - 4);
      put32(out, 1'000);  // less than the part holds
    }
    put16(out, name.size());
    put16(out, 0);                            // no extra field
    out.insert(out.end(), at + 32, at + 46);  // comment length, disk, attributes, offset 0
    out.insert(out.end(), name.begin(), name.end());
  }
  const std::size_t directory_size = out.size() - local_size;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries);
  put16(out, entries);
  put32(out, directory_size);
  put32(out, local_size);
  put16(out, 0);
  return out;
}

TEST(ContentHasSecret, DocumentsTooLargeToCheckCountAsSecret) {
  const std::string part = document({"nothing to see"}) + std::string(19'000'000, ' ');
  const std::string small = document({"nothing to see"});
  const struct {
    const char* name;
    Bytes zip;
    bool secret;
  } cases[] = {
      // Every entry inflates the same part again: the total budget runs out after a few.
      {"entries sharing one large part", one_part_many_entries(part, 900), true},
      {"the same, its size understated", one_part_many_entries(part, 900, true), true},
      {"more text parts than are looked at", one_part_many_entries(small, 5'000), true},
      {"a few entries sharing a small part", one_part_many_entries(small, 3), false},
      {"one large part", make_zip({{"word/document.xml", part}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets::content_has_secret("Memo.docx", c.zip), c.secret);
  }

  // A check that is no longer wanted ends as one that could not be made.
  const std::atomic<bool> stop{true};
  const Bytes plain = make_zip({{"word/document.xml", small}});
  EXPECT_TRUE(secrets::content_has_secret("Memo.docx", plain, &stop));
  EXPECT_FALSE(secrets::content_has_secret("Memo.txt", bytes_of("nothing"), &stop));
}

TEST(ContentHasSecret, PlainFiles) {
  const std::string two_lines = "password: hunter2\npwd = x\n";
  const struct {
    const char* name;
    std::string bytes;
    bool secret;
  } cases[] = {
      {"notes.txt", two_lines, true},
      {"notes", "key " + token, true},
      // An Office name on something that is no zip archive: judged as the plain text it is.
      {"notes.docx", two_lines, true},
      {"key.docx", pem_key, true},
      {"key.xlsx", pem_key, true},
      {"key.pptx", pem_key, true},
      {"key.xlsm", pem_key, true},
      {"notes.xlsx", "PK\x03\x04 broken", false},
      {"notes.docx", "nothing to see\n", false},
      // The older Office formats: not UTF-8 and holding zero bytes.
      {"old.doc", raw("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1\0\0") + two_lines, false},
      {"u16.txt", raw("\xff\xfep\0w\0d\0:\0 \0x\0\n\0p\0w\0d\0:\0 \0y\0"), false},
      {"u16.txt", raw("p\0w\0d\0:\0 \0x\0\n\0p\0w\0d\0:\0 \0y\0"), false},
      {"latin1.txt", "mot de passe \xe9t\xe9\n" + two_lines, true},
      {"app.py", two_lines, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secrets::content_has_secret(c.name, bytes_of(c.bytes)), c.secret) << c.name;
}

TEST(DocumentText, LineEndsThenTagsGone) {
  EXPECT_EQ(secrets::document_text("<si><t>a</t></si><si><t>b</t></si>"), "a\nb\n");
  EXPECT_EQ(secrets::document_text("<w:p a=\"1\">x</w:p><a:p>y</a:p><is>z</is>"), "x\ny\nz\n");
  EXPECT_EQ(secrets::document_text("<a\nb=\"c\">Pass&amp;word &#119;</a>"), "Pass&amp;word &#119;");
  EXPECT_EQ(secrets::document_text("1 < 2"), "1 < 2");
}

TEST(ReplaceWithLineFeed, LeftToRightWithoutOverlaps) {
  EXPECT_EQ(secrets::replace_with_line_feed("aXXXb", "XX"), "a\nXb");
  EXPECT_EQ(secrets::replace_with_line_feed("XXXX", "XX"), "\n\n");
  EXPECT_EQ(secrets::replace_with_line_feed("abc", "d"), "abc");
  EXPECT_EQ(secrets::replace_with_line_feed("abc", ""), "abc");
}
