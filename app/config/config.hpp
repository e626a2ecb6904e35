// The configuration compiled into the program: identity, hosts, icons, update settings and the
// capability table. Built once per run before any window exists; nothing in it changes later.
#pragma once

#include "config/capability.hpp"
#include "core/identity.hpp"

#include <QImage>
#include <QString>
#include <expected>
#include <nlohmann/json.hpp>

namespace vellora::config {

inline constexpr const char* product_name = vellora::product_name.latin1();
inline constexpr char description[] = "VELLORA by Corvane";
inline constexpr char package_name[] = "corvane-desktop";

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// major.minor.patch with an optional pre-release or build suffix; nothing else.
std::expected<SemVer, QString> parse_semver(const QString& text);

struct Config {
  QString product_name;
  QString version;
  SemVer semver;
  QString identifier;
  QString description;
  QString package_name;
  Hosts hosts;
  // Handed to the update service when it is set up: endpoints, pubkey, requireSignedVersion,
  // windows.
  nlohmann::json update_settings;
  // The largest update manifest and release file the updater accepts.
  qint64 update_manifest_limit = 0;
  qint64 update_release_limit = 0;
  // The program's own icon; a null image when it could not be made (the tray then refuses to
  // start).
  QImage default_window_icon;
  CapabilityTable capabilities;
};

// Builds the record from the values supplied with the build. Runs on any thread (no QPixmap).
std::expected<Config, QString> generated_context();

}  // namespace vellora::config
