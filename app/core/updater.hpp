#pragma once
// The updater service: finds a newer signed release on the update feed, downloads and verifies
// it, and installs exactly the verified bytes over the program file.
//
// Feed: an https address of `latest.json`, a JSON object
//   {"version": "0.2.2", "platforms": {"linux-x86_64": {"url": "https://...", "signature": S}}}
// where S is the release file's minisign signature file in base64 (other keys are ignored).
// The signature must be minisign's pre-hashed form made with the configured key, and its
// trusted comment must hold the token "version:" followed by the manifest's version, so a
// feed can't pass an older signed release off as a newer one.
//
// An Updater and its tasks live on one thread with an event loop (the GUI thread); the Updater
// must outlive the tasks it started.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "core/minisign.hpp"

class QNetworkAccessManager;

namespace vellora::updates {

// The manifest's name for this system's release file ("linux-x86_64", "linux-aarch64", ...).
QString platform_key();

struct UpdaterConfig {
  QUrl feed;                // the https address of latest.json
  QByteArray pubkey;        // the minisign public-key file in base64 text
  bool passive = true;      // Windows installer mode; a Linux install never asks anything
  QString running_version;  // the version of this program
  QString executable;       // the file an install replaces; empty: this program's own file
  QString platform = platform_key();
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // A transfer that receives nothing for this long fails.
  std::chrono::milliseconds timeout{30'000};
};

// A release the feed offers: newer than the running version, not yet downloaded.
struct Release {
  QString version;       // as the manifest writes it
  QUrl url;              // https address of the release file
  QByteArray signature;  // the minisign signature file
};

// A downloaded release whose bytes passed every check. Only the Updater makes these.
class VerifiedRelease {
 public:
  const QString& version() const { return m_version; }
  const QByteArray& bytes() const { return m_bytes; }

 private:
  friend class Updater;
  VerifiedRelease(QString version, QByteArray bytes)
      : m_version(std::move(version)), m_bytes(std::move(bytes)) {}
  QString m_version;
  QByteArray m_bytes;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterConfig& config() const { return m_config; }

  // Asks the feed. Nothing when its release is not newer than the running version.
  QCoro::Task<std::expected<std::optional<Release>, QString>> check();
  // Downloads the release file and verifies it.
  QCoro::Task<std::expected<VerifiedRelease, QString>> download(Release release);
  // Replaces the program file with the verified bytes; the caller then restarts the program.
  // Blocking file work: run it off the GUI thread.
  std::expected<void, QString> install(const VerifiedRelease& release) const;

 private:
  // A body in a struct of its own: g++ 12's std::expected<QByteArray, ...> can't be awaited
  // (its comparison with the coroutine handle, which QCoro asserts on, recurses).
  struct Body {
    QByteArray bytes;
  };
  QCoro::Task<std::expected<Body, QString>> fetch(QUrl url, QString what);

  UpdaterConfig m_config;
  std::expected<PublicKey, QString> m_key;
  std::unique_ptr<QNetworkAccessManager> m_network;
};

// The manifest's release when it is newer than `running_version`; nothing when it isn't.
std::expected<std::optional<Release>, QString> read_manifest(QByteArrayView json,
                                                             const QString& running_version,
                                                             const QString& platform);

// Whether a trusted comment states `version` (a tab- or space-separated "version:" token).
bool states_version(QByteArrayView trusted_comment, const QString& version);

// Writes `bytes` to a temporary file beside `path` with its permission bits and renames it over
// `path` (a symbolic link is followed to the real file). `path` must be writable.
std::expected<void, QString> replace_executable(const QString& path, QByteArrayView bytes);

}  // namespace vellora::updates
