#include "config/config.hpp"

#include "build_settings.hpp"

#include <QRegularExpression>

namespace vellora::config {

std::expected<SemVer, QString> parse_semver(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)"));
  const auto match = pattern.match(text);
  if (!match.hasMatch())
    return std::unexpected(QStringLiteral("version %1 is not a semantic version").arg(text));
  bool ok_major = false, ok_minor = false, ok_patch = false;
  SemVer v{match.captured(1).toInt(&ok_major), match.captured(2).toInt(&ok_minor),
           match.captured(3).toInt(&ok_patch)};
  if (!ok_major || !ok_minor || !ok_patch)
    return std::unexpected(QStringLiteral("version %1 has a number out of range").arg(text));
  return v;
}

std::expected<Config, QString> generated_context() {
  Config c;
  c.product_name = QString::fromUtf8(product_name);
  c.version = QString::fromUtf8(build::version);
  auto semver = parse_semver(c.version);
  if (!semver) return std::unexpected(semver.error());
  c.semver = *semver;
  c.identifier = QString::fromUtf8(build::identifier);
  c.description = QString::fromUtf8(description);
  c.package_name = QString::fromUtf8(package_name);
  c.hosts = Hosts{QString::fromUtf8(build::live_host), QString::fromUtf8(build::solutions_host),
                  QString::fromUtf8(build::demo_host)};
  c.update_settings = {
      {"endpoints", nlohmann::json::array({build::update_endpoint})},
      {"pubkey", build::update_pubkey},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
  // A missing icon is not an error here: the tray, which needs it, reports it.
  c.default_window_icon.load(QStringLiteral(":/config/icons/vellora.png"), "PNG");
  c.capabilities = CapabilityTable::build(c.hosts);
  return c;
}

}  // namespace vellora::config
