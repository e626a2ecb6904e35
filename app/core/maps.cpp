/*
 * Plans and carries out the opening of addresses that leave the program. open_outside follows the
 * plan made by plan_outside, which relies on apple_address to read a Google link's path and query;
 * that ends in directions or in a place or search, both built through the same encoder. Paths and
 * queries are split while still percent-encoded, decoded piece by piece, and encoded again on the
 * way out. No state is kept between calls.
 */
#include "core/maps.hpp"

#include <QStringList>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/navigation.hpp"

namespace vellora::maps {
namespace {

using navigation::address_text;

// Form decoding of one name or value: "+" is a space, then percent escapes.
QString form_decode(QStringView text) {
  QByteArray bytes = text.toUtf8();
  // Plus signs must go before the escapes are decoded: "a+b%2Bc" becomes "a b+c", while the other
  // order would turn the escaped plus into a space too.
  bytes.replace('+', ' ');
  return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

// application/x-www-form-urlencoded serialisation of one name or value.
QString form_encode(const QString& text) {
  QByteArray out;
  for (const char c : text.toUtf8()) {
    // Bytes of non-ASCII letters are 0x80 or above; where char is signed, b >> 4 would otherwise
    // be a negative index into hex. "é" is C3 A9 and comes out as "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out.append(c);
    } else if (b == ' ') {
      out.append('+');
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out.append('%').append(hex[b >> 4]).append(hex[b & 0xF]);
    }
  }
  return QString::fromLatin1(out);
}

QUrl apple(QLatin1StringView path, const QList<std::pair<QString, QString>>& pairs) {
  QString text = QStringLiteral("https://") + apple_host + path;
  QChar separator = u'?';
  for (const auto& [name, value] : pairs) {
    text += separator + form_encode(name) + u'=' + form_encode(value);
    separator = u'&';
  }
  return QUrl(text, QUrl::StrictMode);
}

bool is_blank(const QString& text) {
  return text.trimmed().isEmpty();
}

// A decimal floating-point number written in full (an optional sign, digits, a fraction, an
// exponent; "inf" and "nan" parse too and fail every range check).
std::optional<double> parse_number(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  if (bytes.isEmpty()) return std::nullopt;
  const char* begin = bytes.constData();
  const char* end = begin + bytes.size();
  // from_chars takes no leading "+"; the number syntax does.
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '+' || *begin == '-') return std::nullopt;
  }
  double value = 0;
  const auto [last, error] = std::from_chars(begin, end, value, std::chars_format::general);
  // The whole text must be used up: "43.6N" stops at the N and is refused, as is "1e999", which is
  // too large for a double.
  if (error != std::errc() || last != end) return std::nullopt;
  return value;
}

// Each waypoint gets a pair of its own, in list order. Without an origin the source pair is left
// out, but mode is always given, since travel_mode falls back to driving.
QUrl directions(const std::optional<QString>& origin, const QStringList& waypoints,
                const QString& destination, const QUrl& google_link) {
  QList<std::pair<QString, QString>> pairs;
  if (origin) pairs.append({QStringLiteral("source"), *origin});
  for (const QString& waypoint : waypoints) pairs.append({QStringLiteral("waypoint"), waypoint});
  pairs.append({QStringLiteral("destination"), destination});
  pairs.append({QStringLiteral("mode"),
                travel_mode(query_value(google_link, QStringLiteral("travelmode")))});
  return apple(QLatin1StringView("/directions"), pairs);
}

QUrl place_or_search(const QString& text) {
  // Splits at the first comma. "43.65,-79.38" gives two numbers in range and so a place; "Toronto,
  // ON" doesn't parse and "95,10" is past 90 degrees, so both become searches.
  if (const qsizetype comma = text.indexOf(u','); comma >= 0) {
    const QString lat = text.first(comma).trimmed();
    const QString lon = text.sliced(comma + 1).trimmed();
    const auto a = parse_number(lat);
    const auto b = parse_number(lon);
    if (a && b && std::fabs(*a) <= 90 && std::fabs(*b) <= 180) {
      return apple(QLatin1StringView("/place"), {{QStringLiteral("coordinate"), lat + u',' + lon}});
    }
  }
  QString query = text;
  // The text is decoded already, so a plus still present came from an escape (%2B). It becomes a
  // space in a search, while a coordinate above keeps its sign.
  query.replace(u'+', u' ');
  return apple(QLatin1StringView("/search"), {{QStringLiteral("query"), query}});
}

}  // namespace

bool is_google_maps_link(const QUrl& address) {
  const QString scheme = address.scheme();
  if (scheme != u"http" && scheme != u"https") return false;
  const QString host = address.host(QUrl::FullyEncoded);
  QStringView domain = host;
  if (domain.startsWith(u"www.")) {
    domain = domain.sliced(4);
  } else if (domain.startsWith(u"maps.")) {
    domain = domain.sliced(5);
  }
  if (domain != u"google.com" && domain != u"google.ca") return false;
  const QString path = address.path(QUrl::FullyEncoded);
  return path == u"/maps" || path.startsWith(u"/maps/") || host.startsWith(u"maps.");
}

std::optional<QString> query_value(const QUrl& address, QStringView key) {
  // Split in encoded form, because decoding first would let an escaped "&" or "=" inside a value
  // (%26, %3D) cut it short.
  const QString query = address.query(QUrl::FullyEncoded);
  for (const QStringView pair : QStringView(query).split(u'&')) {
    if (pair.isEmpty()) continue;
    const qsizetype eq = pair.indexOf(u'=');
    const QStringView name = eq < 0 ? pair : pair.first(eq);
    if (form_decode(name) != key) continue;
    QString value = eq < 0 ? QString() : form_decode(pair.sliced(eq + 1));
    // A blank first match ends the search: "q=&q=Rome" gives nothing, not Rome.
    if (is_blank(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Cuts before decoding, so "A%26B" stays whole as "A&B" while a bare "A&B" ends at "A".
QString decode_segment(QStringView segment) {
  const qsizetype amp = segment.indexOf(u'&');
  return form_decode(amp < 0 ? segment : segment.first(amp));
}

QString travel_mode(const std::optional<QString>& travelmode) {
  const QString given = travelmode.value_or(QString());
  if (given == u"bicycling") return QStringLiteral("cycling");
  if (given == u"walking" || given == u"transit") return given;
  return QStringLiteral("driving");
}

std::optional<QUrl> apple_address(const QUrl& google_link) {
  // Dropping trailing slashes makes "/maps/dir/" count as the query form "/maps/dir". The path
  // stays encoded so that %2F in a place name isn't taken for a separator.
  QString path = google_link.path(QUrl::FullyEncoded);
  while (path.endsWith(u'/')) path.chop(1);

  if (path == u"/maps/dir") {
    const auto destination = query_value(google_link, u"destination");
    if (!destination) return std::nullopt;
    QStringList waypoints;
    if (const auto list = query_value(google_link, u"waypoints")) {
      for (const QString& stop_text : list->split(u'|')) {
        if (const QString stop = stop_text.trimmed(); !stop.isEmpty()) waypoints.append(stop);
      }
    }
    return directions(query_value(google_link, u"origin"), waypoints, *destination, google_link);
  }

  static constexpr QStringView dir_prefix = u"/maps/dir/";
  if (path.startsWith(dir_prefix)) {
    QStringList stops;
    for (const QStringView segment : QStringView(path).sliced(dir_prefix.size()).split(u'/')) {
      // Segments starting with "@" or "data=" don't count as stops. Empty ones are passed over, so
      // "/maps/dir//Rome" has a destination and no origin.
      if (segment.isEmpty() || segment.startsWith(u'@') || segment.startsWith(u"data=")) continue;
      stops.append(decode_segment(segment));
    }
    if (stops.isEmpty()) return std::nullopt;
    // The last stop is taken before the first, so a single stop is the destination.
    // "/maps/dir/Toronto/Ottawa/Montreal" gives destination Montreal, origin Toronto and waypoint
    // Ottawa.
    const QString destination = stops.takeLast();
    std::optional<QString> origin;
    if (!stops.isEmpty()) origin = stops.takeFirst();
    return directions(origin, stops, destination, google_link);
  }

  std::optional<QString> text = query_value(google_link, u"query");
  if (!text) text = query_value(google_link, u"q");
  static constexpr QStringView place_prefix = u"/maps/place/";
  if (!text && path.startsWith(place_prefix)) {
    const QStringView rest = QStringView(path).sliced(place_prefix.size());
    const qsizetype slash = rest.indexOf(u'/');
    // An empty place name would become a search for nothing.
    if (QString name = decode_segment(slash < 0 ? rest : rest.first(slash)); !is_blank(name)) {
      text = std::move(name);
    }
  }
  if (!text) return std::nullopt;
  return place_or_search(*text);
}

OutsidePlan plan_outside(const QUrl& address, bool apple_maps) {
  const QString scheme = address.scheme();
  const bool web = scheme == u"http" || scheme == u"https";
  if (!web && scheme != u"mailto" && scheme != u"tel") {
    return {true, std::nullopt, address,
            QStringLiteral("Ignoring an outside address that is not http, https, mailto or tel: ") +
                address_text(address)};
  }
  if (!apple_maps) return {false, std::nullopt, address, {}};
  // Already an Apple address, so nothing is converted. It fills both fields, and if the first
  // attempt fails the same address is tried again.
  if (web && address.host(QUrl::FullyEncoded) == apple_host) {
    return {false, address, address, {}};
  }
  if (!is_google_maps_link(address)) return {false, std::nullopt, address, {}};
  if (auto converted = apple_address(address)) return {false, std::move(converted), address, {}};
  return {false, std::nullopt, address,
          QStringLiteral("Map link not understood, opening it in the browser as is: ") +
              address_text(address)};
}

void write_line_to_stderr(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

void open_outside(const QUrl& address, bool apple_maps, const Opener& opener,
                  const LineSink& sink) {
  const OutsidePlan plan = plan_outside(address, apple_maps);
  // Written before the dropped check, because a dropped address has its reason in this line.
  if (!plan.line.isEmpty()) sink(plan.line);
  if (plan.dropped) return;
  if (plan.apple) {
    const auto opened = opener(*plan.apple);
    // Only success ends here; after a failure the original address is opened below, so opener can
    // run twice in one call.
    if (opened) return;
    sink(QStringLiteral("Could not open ") + address_text(*plan.apple) +
         QStringLiteral(" in Apple Maps (") + opened.error() +
         QStringLiteral("); opening the original link"));
  }
  if (const auto opened = opener(plan.address); !opened) {
    sink(QStringLiteral("Could not open ") + address_text(plan.address) + QStringLiteral(": ") +
         opened.error());
  }
}

}  // namespace vellora::maps
