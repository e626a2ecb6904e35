/*
 * Checks version parsing and ordering by running literal texts through the parser. The two
 * ordering tests pass a pair of texts to a helper, which parses both and returns how the first
 * compares with the second. Build metadata is also read back from a parsed version, and the
 * rejection test calls the parser directly, expecting an empty result.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

namespace vellora::updates {
namespace {

std::strong_ordering order(const char* a, const char* b) {
  const auto va = parse_version(QString::fromLatin1(a));
  const auto vb = parse_version(QString::fromLatin1(b));
  EXPECT_TRUE(va && vb) << a << " " << b;
  return compare(*va, *vb);
}

TEST(Version, PrecedenceIncludingPreReleases) {
  // Each is lower than the next, as the semantic-versioning rules order them.
  const char* ascending[] = {
      "0.2.0",
      "0.2.1-0",
      "0.2.1-2",
      "0.2.1-10",
      "0.2.1-99999999999999999999",
      "0.2.1-alpha",
      "0.2.1-alpha.1",
      "0.2.1-alpha.beta",
      "0.2.1-beta.2",
      "0.2.1-beta.11",
      "0.2.1-rc.1",
      "0.2.1",
      "0.2.2",
      "0.10.0",
      "1.0.0",
      "18446744073709551615.0.0",
  };
  // Adjacent entries are compared both ways round, so the 16 texts give 15 pairs. Stopping at i +
  // 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(order(ascending[i], ascending[i + 1]), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(order(ascending[i + 1], ascending[i]), std::strong_ordering::greater);
  }
}

TEST(Version, BuildMetadataIsIgnored) {
  EXPECT_EQ(order("0.2.2+build.7", "0.2.2"), std::strong_ordering::equal);
  EXPECT_EQ(order("0.2.2-rc.1+a", "0.2.2-rc.1+b"), std::strong_ordering::equal);
  // The build text takes no part in ordering but is still kept, without its leading plus sign.
  EXPECT_EQ(parse_version(u"1.2.3-rc.1+exp.sha.5114f85")->build, QStringLiteral("exp.sha.5114f85"));
}

TEST(Version, RejectsWhatIsNotASemanticVersion) {
  // The long number is 2^64, one above the largest major number that the ordering test accepts.
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "v1.2.3",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "1.2.3-",
                           "1.2.3-01",
                           "1.2.3-a..b",
                           "1.2.3+",
                           "1.2.3+a+b",
                           "1.2.3-a_b",
                           " 1.2.3",
                           "1.2.3 ",
                           "1.2.-3",
                           "+1.2.3",
                           "18446744073709551616.0.0",
                           "1.2.3-é"}) {
    EXPECT_FALSE(parse_version(QString::fromUtf8(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace vellora::updates
