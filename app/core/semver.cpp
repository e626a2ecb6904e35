/*
 * Turns text into a Version and puts two of them in order. The parser cuts the text from its end
 * towards the front: the build part, then the pre-release part, then the three core numbers, and
 * gives nullopt at the first part that breaks the rules. The ordering leans on that strictness: it
 * ranks numeric identifiers by length first, which is right only when leading zeros have been
 * refused.
 */
#include "core/semver.hpp"

namespace vellora::updates {
namespace {

bool is_digits(QStringView text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

bool is_identifier(QStringView text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
          c == u'-')) {
      return false;
    }
  }
  return true;
}

// Digits without a leading zero (a lone "0" is fine).
bool is_number(QStringView text) {
  return is_digits(text) && (text.size() == 1 || text[0] != u'0');
}

// A value past 64 bits gives nullopt too: 18446744073709551616 passes is_number, but the
// conversion then leaves ok false.
std::optional<std::uint64_t> number(QStringView text) {
  if (!is_number(text)) return std::nullopt;
  bool ok = false;
  const std::uint64_t value = text.toULongLong(&ok);
  return ok ? std::optional(value) : std::nullopt;
}

// Numeric identifiers rank below alphanumeric ones and compare by value; without leading zeros,
// a longer number is the larger one, so arbitrarily long numbers compare correctly.
std::strong_ordering compare_identifier(const QString& a, const QString& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_num && a.size() != b.size()) return a.size() <=> b.size();
  const int c = QString::compare(a, b, Qt::CaseSensitive);
  return c <=> 0;
}

}  // namespace

std::optional<Version> parse_version(QStringView text) {
  Version v;
  // The build part goes first because it may hold hyphens: in 1.0.0+a-b the hyphen must not start
  // a pre-release.
  if (const qsizetype plus = text.indexOf(u'+'); plus >= 0) {
    const QStringView build = text.sliced(plus + 1);
    for (const QStringView id : build.split(u'.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = build.toString();
    text = text.first(plus);
  }
  // Only the first hyphen separates: 1.0.0-rc-1.2 gives the identifiers "rc-1" and "2".
  if (const qsizetype dash = text.indexOf(u'-'); dash >= 0) {
    for (const QStringView id : text.sliced(dash + 1).split(u'.')) {
      if (!is_identifier(id) || (is_digits(id) && !is_number(id))) return std::nullopt;
      v.pre.append(id.toString());
    }
    text = text.first(dash);
  }
  const auto core = text.split(u'.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.isEmpty() != b.pre.isEmpty()) {
    return a.pre.isEmpty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // For rc.2 against rc.10 the first pair ties and the second is decided by length, one digit
  // against two, so rc.2 is lower.
  for (qsizetype i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When the shared identifiers tie, the longer list is higher: alpha ranks below alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace vellora::updates
