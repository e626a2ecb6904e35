/*
 * Holds the configuration compiled into the program, and the pages embedded in it, to fixed
 * expectations. Two tests cover the shared test configuration and the version parser. The other
 * two ask for pages in two ways: by request path, which is normalised and has a fallback, and by
 * exact key, which has neither. The stored page is then compared with its plain file from the
 * build.
 */
#include "config/config.hpp"
#include "config/page_scheme.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QFile>

using namespace vellora;

TEST(CompiledConfiguration, IdentityVersionAndUpdateSettings) {
  const config::Config& c = test::test_config();
  EXPECT_EQ(c.product_name, "VELLORA");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.semver, (config::SemVer{0, 2, 1}));
  EXPECT_EQ(c.description, "VELLORA by Corvane");
  EXPECT_EQ(c.package_name, "corvane-desktop");
  EXPECT_TRUE(c.identifier.endsWith(".desktop"));
  EXPECT_FALSE(c.default_window_icon.isNull());

  const auto& update = c.update_settings;
  ASSERT_EQ(update["endpoints"].size(), 1u);
  EXPECT_TRUE(update["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_EQ(update["requireSignedVersion"], true);
  EXPECT_EQ(update["windows"]["installMode"], "passive");
  // The key is base64 of a whole key file, so decoding 152 characters gives at most 114 bytes of
  // text: a comment line, then the key.
  const std::string key = update["pubkey"];
  EXPECT_EQ(key.size(), 152u);
  const QByteArray file = QByteArray::fromBase64(QByteArray::fromStdString(key));
  const auto lines = file.split('\n');
  // Fatal, because the next two checks index into the list.
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("untrusted comment: minisign public key "));
  EXPECT_TRUE(lines[1].startsWith("RW"));
}

TEST(CompiledConfiguration, SemanticVersionsOnly) {
  EXPECT_TRUE(config::parse_semver("10.20.30-rc.1+build.5"));
  // Too few parts, too many, a leading letter, a leading zero, nothing at all and a part that is
  // no number.
  for (const char* bad : {"0.2", "0.2.1.4", "v0.2.1", "01.2.3", "", "0.2.x"})
    EXPECT_FALSE(config::parse_semver(QString::fromLatin1(bad))) << bad;
}

TEST(EmbeddedPages, LookupFallbacksAndContentTypes) {
  struct Case {
    const char* request;
    const char* key;
  };
  // "%69" decodes to "i", and an unknown path falls back to the index page instead of failing.
  for (const Case& c :
       {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"/index.html", "/index.html"},
        Case{"/index", "/index.html"}, Case{"/index.html/", "/index.html"},
        Case{"/%69ndex.html", "/index.html"}, Case{"/no/such/page", "/index.html"},
        Case{"/../pages/index.html", "/index.html"}}) {
    const auto page = config::serve_page(QString::fromLatin1(c.request));
    ASSERT_TRUE(page) << c.request;
    EXPECT_EQ(page->key, c.key) << c.request;
    EXPECT_EQ(page->content_type, "text/html") << c.request;
  }
}

TEST(EmbeddedPages, StoredPagesDecompressToTheirText) {
  QFile plain(QStringLiteral(PACKED_PAGES_DIR "/index.html"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  const QByteArray text = plain.readAll();
  const auto stored = config::stored_page(QStringLiteral("/index.html"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), text.size());
  EXPECT_EQ(*stored, text);
  // Unlike serve_page, this lookup gives an empty result for an unknown key.
  EXPECT_FALSE(config::stored_page(QStringLiteral("/missing.html")));
  // The build wrote the live host into the start page's fallback address.
  EXPECT_TRUE(text.contains("https://" + test::test_config().hosts.live.toUtf8() + "/"));
}
