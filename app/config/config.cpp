/*
 * Gathers the compiled-in constants, the window icon and the capability table into one Config
 * record. generated_context puts the version through parse_semver on the way, and a version that
 * can't be read is the one failure it returns.
 */
#include "config/config.hpp"

#include "build_settings.hpp"
#include "core/hosts.hpp"

#include "core/semver.hpp"

#include <limits>

namespace vellora::config {

std::expected<SemVer, QString> parse_semver(const QString& text) {
  // The updater's reading of versions, so the configuration and the update feed agree.
  const auto parsed = updates::parse_version(text);
  if (!parsed)
    return std::unexpected(QStringLiteral("version %1 is not a semantic version").arg(text));
  constexpr auto most = std::uint64_t(std::numeric_limits<int>::max());
  // The range is tested before the casts to int: 2147483647 is accepted, 2147483648 is refused. A
  // suffix is not kept in SemVer, so versions that differ only there compare equal.
  if (parsed->major > most || parsed->minor > most || parsed->patch > most)
    return std::unexpected(QStringLiteral("version %1 has a number out of range").arg(text));
  return SemVer{int(parsed->major), int(parsed->minor), int(parsed->patch)};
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
  c.hosts = Hosts{QString(hosts::live), QString(hosts::solutions), QString(hosts::demo)};
  // The double braces after "windows" matter: nlohmann reads a list of key and value pairs as an
  // object, but a single {"installMode", "passive"} would become an array of two strings.
  c.update_settings = {
      {"endpoints", nlohmann::json::array({build::update_endpoint})},
      {"pubkey", build::update_pubkey},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
  c.update_manifest_limit = build::update_manifest_limit;
  c.update_release_limit = build::update_release_limit;
  // A missing icon is not an error here: the tray, which needs it, reports it.
  c.default_window_icon.load(QStringLiteral(":/config/icons/vellora.png"), "PNG");
  // The table copies host names into its patterns, so c.hosts has to be filled before this.
  c.capabilities = CapabilityTable::build(c.hosts);
  return c;
}

}  // namespace vellora::config
