/*
 * Checks how Google Maps links are recognised, taken apart and turned into Apple Maps links, and
 * how addresses are handed to other programs. The functions that only compute run over tables or
 * single values. open_outside gets two lambdas instead, one in the place of the opener and one
 * collecting the written lines, so the tests see which addresses are tried, and in what order,
 * without starting anything.
 */
#include "core/maps.hpp"

#include <gtest/gtest.h>

namespace vellora::maps {
namespace {

QUrl url(const char* text) {
  return QUrl(QString::fromUtf8(text));
}

// The host has to match as a whole, so a longer name that merely contains google.com fails. On the
// www and bare hosts the path must also be /maps or go on below it, which is why /mapsearch fails,
// while a maps. host passes with the path "/" alone.
TEST(GoogleMapsLink, Table) {
  struct Case {
    const char* address;
    bool map;
  };
  const Case cases[] = {
      {"https://www.google.com/maps/dir/?api=1&destination=x", true},
      {"https://google.com/maps", true},
      {"http://google.ca/maps/place/x", true},
      {"https://maps.google.com/?q=x", true},
      {"https://maps.google.ca/", true},
      {"https://www.google.com/", false},  // the bare domain
      {"https://www.google.com/mapsearch", false},
      {"https://www.google.de/maps/place/x", false},
      {"https://www.maps.google.com/maps", false},
      {"https://google.com.evil.test/maps", false},
      {"https://evilgoogle.com/maps", false},
      {"ftp://www.google.com/maps", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_google_maps_link(url(c.address)), c.map) << c.address;
}

// Names are case-sensitive (a and A are two parameters) and the first of two q values wins. In
// that value "+" becomes a space and %2B a real plus sign.
TEST(QueryValue, FormDecodingAndAbsence) {
  const QUrl link = url("https://x.test/?a=1&q=caf%C3%A9+bar%2B&q=second&blank=+%20&empty=&A=up");
  EXPECT_EQ(query_value(link, u"q"), QStringLiteral("café bar+"));
  EXPECT_EQ(query_value(link, u"a"), QStringLiteral("1"));
  EXPECT_EQ(query_value(link, u"A"), QStringLiteral("up"));
  // The value decodes to two spaces. Text of nothing but blanks counts as absent, just like an
  // empty value or a missing name.
  EXPECT_EQ(query_value(link, u"blank"), std::nullopt);
  EXPECT_EQ(query_value(link, u"empty"), std::nullopt);
  EXPECT_EQ(query_value(link, u"missing"), std::nullopt);
  // Blanks around real text are kept; a caller that wants them gone has to trim.
  EXPECT_EQ(query_value(url("https://x.test/?q=+two+words+"), u"q"), QStringLiteral(" two words "));
}

TEST(DecodeSegment, FormRules) {
  EXPECT_EQ(decode_segment(u"Eiffel+Tower%2C+Paris"), QStringLiteral("Eiffel Tower, Paris"));
  // An unescaped "&" ends the segment, as it would end a form value.
  EXPECT_EQ(decode_segment(u"a&b=c"), QStringLiteral("a"));
  // The byte FF can't occur in UTF-8, so it becomes the replacement character and the text around
  // it survives.
  EXPECT_EQ(decode_segment(u"bad%FFbyte"), QStringLiteral("bad\uFFFDbyte"));
}

// Only bicycling is renamed here. Matching is case-sensitive, so "Walking" falls back to driving,
// as a missing mode does.
TEST(TravelMode, Table) {
  EXPECT_EQ(travel_mode(QStringLiteral("bicycling")), QStringLiteral("cycling"));
  EXPECT_EQ(travel_mode(QStringLiteral("walking")), QStringLiteral("walking"));
  EXPECT_EQ(travel_mode(QStringLiteral("transit")), QStringLiteral("transit"));
  EXPECT_EQ(travel_mode(QStringLiteral("Walking")), QStringLiteral("driving"));
  EXPECT_EQ(travel_mode(std::nullopt), QStringLiteral("driving"));
}

// Apple Maps chosen: what each link becomes, and the line written first (if any).
TEST(OpenOutside, AppleMapsConversions) {
  struct Case {
    const char* address;
    const char* apple;  // nullptr: opened as given
    // Separate from a null apple, because a link stays unconverted in two ways: a map link that
    // can't be read is reported, an address that is no map link passes silently.
    bool not_understood;
  };
  // The first waypoints value decodes to "A| B ||C"; split at the bars, trimmed and with the empty
  // piece dropped, it gives A, B and C. In path form the "@" and "data=" segments are no stops,
  // and an empty first segment means no source. A pair counts as a coordinate up to 90 and 180
  // either way, so -90,-180 is a place while 95,10 and 10,180.5 become searches.
  const Case cases[] = {
      {"https://www.google.com/maps/dir/?api=1&origin=Home+Street&destination=Work%2C+Town"
       "&waypoints=A%7C+B+%7C%7CC&travelmode=bicycling",
       "https://maps.apple.com/directions?source=Home+Street&waypoint=A&waypoint=B&waypoint=C"
       "&destination=Work%2C+Town&mode=cycling",
       false},
      {"https://www.google.com/maps/dir/Start+Point/Middle/@48.85,2.35,12z/End&Co/"
       "data=!4m2!4m1?travelmode=walking",
       "https://maps.apple.com/directions?source=Start+Point&waypoint=Middle&destination=End"
       "&mode=walking",
       false},
      {"https://www.google.com/maps/dir//Only+Stop/",
       "https://maps.apple.com/directions?destination=Only+Stop&mode=driving", false},
      {"https://www.google.com/maps/dir/?api=1&origin=Home", nullptr, true},
      {"https://www.google.com/maps/dir/@1,2/data=!x", nullptr, true},
      {"https://www.google.com/maps/search/?api=1&query=48.8584%2C+2.2945",
       "https://maps.apple.com/place?coordinate=48.8584%2C2.2945", false},
      {"https://www.google.com/maps?q=-90,-180",
       "https://maps.apple.com/place?coordinate=-90%2C-180", false},
      {"https://www.google.com/maps?q=95,10", "https://maps.apple.com/search?query=95%2C10", false},
      {"https://www.google.com/maps?q=10,180.5", "https://maps.apple.com/search?query=10%2C180.5",
       false},
      {"https://www.google.com/maps?q=nan,1", "https://maps.apple.com/search?query=nan%2C1", false},
      {"https://www.google.com/maps/place/Caf%C3%A9+de+Flore/@48.85,2.33,17z",
       "https://maps.apple.com/search?query=Caf%C3%A9+de+Flore", false},
      {"https://www.google.com/maps/place/12.5,+-7.25/",
       "https://maps.apple.com/place?coordinate=12.5%2C-7.25", false},
      // The query wins over the place segment; even a "+" sent as %2B becomes a space.
      {"https://maps.google.com/maps/place/Ignored?query=C%2B%2B+Street",
       "https://maps.apple.com/search?query=C+++Street", false},
      {"https://www.google.com/maps/@48.85,2.35,12z", nullptr, true},
      {"https://www.google.com/maps/place/", nullptr, true},
      {"https://www.google.com/search?q=maps", nullptr, false},  // the bare domain
      {"https://maps.apple.com/?q=Paris", "https://maps.apple.com/?q=Paris", false},
      {"mailto:someone@outside.test", nullptr, false},
  };
  for (const Case& c : cases) {
    // Adds the address to a failure message from any check in this row.
    SCOPED_TRACE(c.address);
    const QUrl given = url(c.address);
    const OutsidePlan plan = plan_outside(given, true);
    EXPECT_FALSE(plan.dropped);
    // The given link stays in the plan beside the converted one; open_outside needs it as the
    // fallback.
    EXPECT_EQ(plan.address, given);
    if (c.apple) {
      // ASSERT leaves the test here, since the next line reads the optional; the remaining rows
      // then don't run.
      ASSERT_TRUE(plan.apple.has_value());
      // Compared fully encoded, so that an escaped comma (%2C) and a plain one count as different.
      EXPECT_EQ(plan.apple->toString(QUrl::FullyEncoded).toStdString(), c.apple);
    } else {
      EXPECT_FALSE(plan.apple.has_value());
    }
    const QString line =
        c.not_understood
            ? QStringLiteral("Map link not understood, opening it in the browser as is: ") +
                  given.toString(QUrl::FullyEncoded)
            : QString();
    EXPECT_EQ(plan.line, line);

    // With Google Maps chosen every one of them opens unchanged and nothing is written.
    const OutsidePlan google = plan_outside(given, false);
    EXPECT_FALSE(google.apple.has_value());
    EXPECT_EQ(google.address, given);
    EXPECT_TRUE(google.line.isEmpty());
  }
}

TEST(OpenOutside, OnlyHarmlessSchemesLeaveTheProgram) {
  for (const char* address : {"file:///etc/passwd", "smb://server/share", "ms-settings:privacy",
                              "javascript:alert(1)", "ftp://x.test/", "vellora://app/index.html"}) {
    // Neither map setting may change the refusal, so each address runs with both.
    for (const bool apple : {false, true}) {
      // New lists for each run, so the single line expected below belongs to this address alone.
      std::vector<QUrl> opened;
      QStringList lines;
      open_outside(
          url(address), apple,
          [&](const QUrl& u) -> std::expected<void, QString> {
            opened.push_back(u);
            return {};
          },
          [&](const QString& line) { lines.append(line); });
      // The opener must not even be called: the scheme is judged before anything is tried.
      EXPECT_TRUE(opened.empty()) << address;
      ASSERT_EQ(lines.size(), 1) << address;
      EXPECT_EQ(
          lines[0],
          QStringLiteral("Ignoring an outside address that is not http, https, mailto or tel: ") +
              url(address).toString(QUrl::FullyEncoded));
    }
  }
}

TEST(OpenOutside, FallsBackToTheGivenLinkWhenAppleMapsFails) {
  const QUrl given = url("https://www.google.com/maps?q=Paris");
  const QUrl apple = url("https://maps.apple.com/search?query=Paris");
  std::vector<QUrl> tried;
  QStringList lines;
  open_outside(
      given, true,
      [&](const QUrl& u) -> std::expected<void, QString> {
        // Records the address and then fails, so that every attempt open_outside makes shows up in
        // tried.
        tried.push_back(u);
        return std::unexpected(QStringLiteral("no handler"));
      },
      [&](const QString& line) { lines.append(line); });
  // The converted link comes first and the given one second. Both failures leave a line, and the
  // first also says that the original link is tried next.
  EXPECT_EQ(tried, (std::vector<QUrl>{apple, given}));
  EXPECT_EQ(lines,
            (QStringList{
                QStringLiteral("Could not open https://maps.apple.com/search?query=Paris in "
                               "Apple Maps (no handler); opening the original link"),
                QStringLiteral("Could not open https://www.google.com/maps?q=Paris: no handler"),
            }));

  // The lambdas write into these same lists, so what the failing run left must go before the
  // successful one.
  tried.clear();
  lines.clear();
  open_outside(
      given, true,
      [&](const QUrl& u) -> std::expected<void, QString> {
        tried.push_back(u);
        return {};
      },
      [&](const QString& line) { lines.append(line); });
  // One success ends it: the given link isn't opened as well, and nothing is written.
  EXPECT_EQ(tried, std::vector<QUrl>{apple});
  EXPECT_TRUE(lines.isEmpty());
}

}  // namespace
}  // namespace vellora::maps
