#pragma once
// Semantic versions (major.minor.patch, optional pre-release, optional build metadata) in the
// order releases are offered: build metadata never counts.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <compare>
#include <cstdint>
#include <optional>

namespace vellora::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  QStringList pre;  // dot-separated pre-release identifiers; empty for a release
  QString build;    // kept for display, ignored in comparisons
};

std::optional<Version> parse_version(QStringView text);
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vellora::updates
