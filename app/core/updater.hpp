#pragma once
// The updater service: finds a newer signed release on the update feed, downloads and verifies
// it, and installs exactly the verified bytes over the program file.
//
// Feed: an https address of `latest.json`, a JSON object
//   {"version": "0.2.2", "platforms": {"linux-x86_64": {"url": "https://...", "signature": S}}}
// where S is the release file's minisign signature file in base64 (other keys are ignored).
// The signature must be minisign's pre-hashed form made with the configured key, and its
// trusted comment must hold the tokens "version:" followed by the manifest's version and
// "platform:" followed by this system's key, so a feed can't pass an older signed release off as
// a newer one, nor another system's file off as this one's. The file must also be a program for
// this machine.
//
// What a feed can make the updater receive is bounded: the manifest is read into memory up to its
// limit; the release file is written as it arrives to a temporary file beside the program (hashed
// on the way, so it is never held whole) and is renamed over the program once verified. A transfer
// that stalls or runs past its time limit fails.
//
// An Updater and its tasks live on one thread with an event loop (the GUI thread); the Updater
// must outlive the tasks it started.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/minisign.hpp"

class QNetworkReply;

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
  // Largest manifest and release file accepted.
  qint64 manifest_limit = 64 * 1024;
  qint64 release_limit = 512LL * 1024 * 1024;
  // A transfer fails when less than `progress_bytes` arrive within `no_progress` (a feed that
  // trickles a byte now and then is as stuck as a silent one), or when it is not done within its
  // overall time.
  std::chrono::milliseconds no_progress{30'000};
  qint64 progress_bytes = 1024;
  std::chrono::milliseconds manifest_time{60'000};
  std::chrono::milliseconds release_time{30 * 60'000};
};

class PendingProgram;

// The program file that an install replaced. It stays open here (it has no name any more) until
// the new program has started, so that it can be put back when the new one can't be run; nothing
// of it is left on disk when this goes.
class ReplacedProgram {
 public:
  ~ReplacedProgram();
  ReplacedProgram(const ReplacedProgram&) = delete;
  ReplacedProgram& operator=(const ReplacedProgram&) = delete;

  // Writes the replaced program back in the program file's place (through a file beside it, as
  // an install does), over the new one. Blocking file work.
  std::expected<void, QString> put_back() const;

 private:
  friend class PendingProgram;
  ReplacedProgram(int fd, QString target) : m_fd(fd), m_target(std::move(target)) {}
  int m_fd = -1;
  QString m_target;  // the real program file
};

// A release file received beside the program file, to take its place once verified. It is locked
// while open, so that the leftover clean-up of another run of the program leaves it alone, and it
// is removed unless it was installed.
class PendingProgram {
 public:
  // A new empty file beside `program` (a symbolic link is followed to the real file).
  static std::expected<std::unique_ptr<PendingProgram>, QString> create(const QString& program);
  ~PendingProgram();
  PendingProgram(const PendingProgram&) = delete;
  PendingProgram& operator=(const PendingProgram&) = delete;

  std::expected<void, QString> write(QByteArrayView bytes);
  // Whether the file is an ELF executable for the machine this program runs on.
  std::expected<void, QString> check_program() const;
  // Gives the file the program file's permission bits (and its owner when root installs) and
  // renames it over the program file, which must be writable. Gives the program file it replaced.
  std::expected<std::shared_ptr<ReplacedProgram>, QString> install();

  const QString& path() const { return m_path; }

 private:
  PendingProgram(int fd, QString path, QString target)
      : m_fd(fd), m_path(std::move(path)), m_target(std::move(target)) {}
  int m_fd = -1;
  QString m_path;    // the temporary file
  QString m_target;  // the real program file
};

// Removes temporary release files beside `program` that no running download or waiting update
// holds: the remains of a run that ended while writing one.
void remove_leftover_releases(const QString& program);

// A release the feed offers: newer than the running version, not yet downloaded.
struct Release {
  QString version;       // as the manifest writes it
  QUrl url;              // https address of the release file
  QByteArray signature;  // the minisign signature file
};

// A downloaded release whose file passed every check. Only the Updater makes these.
class VerifiedRelease {
 public:
  const QString& version() const { return m_version; }

 private:
  friend class Updater;
  VerifiedRelease(QString version, std::unique_ptr<PendingProgram> file)
      : m_version(std::move(version)), m_file(std::move(file)) {}
  QString m_version;
  std::unique_ptr<PendingProgram> m_file;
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
  // Puts the verified file in the program file's place; the caller then restarts the program,
  // keeping the replaced program until the new one has started. Blocking file work: run it off
  // the GUI thread.
  std::expected<std::shared_ptr<ReplacedProgram>, QString> install(
      const VerifiedRelease& release) const;
  // The file an install replaces.
  QString program() const;

  // Where a transfer's body goes, piece by piece as it arrives.
  using Sink = std::function<std::expected<void, QString>(QByteArrayView piece)>;
  struct Transfer {
    QString what;  // "the update feed", "the release file"
    qint64 limit = 0;
    std::chrono::milliseconds time{0};
  };

 private:
  // Nothing, or why the transfer failed. In a struct of its own: g++ 12 can't await some
  // std::expected results (its comparison with the coroutine handle recurses).
  struct Fetched {
    std::optional<QString> error;
  };
  QCoro::Task<Fetched> fetch(QUrl url, Transfer transfer, Sink sink);
  // What a finished transfer of `received` bytes came to; `failure` is why it was stopped.
  static Fetched outcome(const QNetworkReply& reply, const QString& what, qint64 received,
                         std::optional<QString> failure);

  UpdaterConfig m_config;
  std::expected<PublicKey, QString> m_key;
  std::unique_ptr<QNetworkAccessManager> m_network;
  int m_transfers = 0;  // transfers running on m_network
  // The manager set aside after the last failed transfer, until its deferred deletion.
  QPointer<QNetworkAccessManager> m_retired;
};

// The manifest's release when it is newer than `running_version`; nothing when it isn't.
std::expected<std::optional<Release>, QString> read_manifest(QByteArrayView json,
                                                             const QString& running_version,
                                                             const QString& platform);

// Whether a trusted comment holds `token` as a whole tab- or space-separated word.
bool states(QByteArrayView trusted_comment, QByteArrayView token);
// Whether it states `version` ("version:" + version) / `platform` ("platform:" + platform).
bool states_version(QByteArrayView trusted_comment, const QString& version);
bool states_platform(QByteArrayView trusted_comment, const QString& platform);

}  // namespace vellora::updates
