/*
 * Finds, downloads and installs a newer release in three steps, each using the result of the one
 * before. check() collects the feed's manifest and has read_manifest() turn it into a Release,
 * download() streams that release to a file beside the program and returns a VerifiedRelease, and
 * install() puts it in place. Both network steps run through fetch(), which hands the body to a
 * sink piece by piece and leaves the verdict to outcome(). Transfers share one network manager,
 * counted by m_transfers and replaced after a failure. Errors travel as readable text in
 * std::expected or Fetched.
 */
#include "core/updater.hpp"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>

#include "core/semver.hpp"

namespace vellora::updates {
namespace {

// The result converts to std::expected of whatever value type the caller returns, so one helper
// serves functions with different results.
std::unexpected<QString> fail(QString message) {
  return std::unexpected(std::move(message));
}

// The reply is released by a coroutine that was resumed from the reply's own signal. Deleting it
// directly would destroy an object whose code is still on the stack, so deletion waits for the
// event loop.
struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

// A version that can't be parsed is an error and not a "no", so a broken manifest is not mistaken
// for being up to date. With 0.2.1 running, 0.2.2 gives true, while 0.2.1 gives false.
std::expected<bool, QString> is_newer(const QString& offered, const QString& running) {
  const auto offered_version = parse_version(offered);
  if (!offered_version) {
    return fail(QStringLiteral("the release manifest's version \"") + offered +
                QStringLiteral("\" is not a semantic version"));
  }
  const auto running_version = parse_version(running);
  if (!running_version) {
    return fail(QStringLiteral("the running version \"") + running +
                QStringLiteral("\" is not a semantic version"));
  }
  return compare(*offered_version, *running_version) > 0;
}

}  // namespace

// Qt's names for some processors differ from the ones the manifest uses, so those are translated
// and others, such as x86_64, pass unchanged. On 64-bit ARM Linux the result is "linux-aarch64".
QString platform_key() {
  QString arch = QSysInfo::currentCpuArchitecture();
  if (arch == u"arm64") {
    arch = QStringLiteral("aarch64");
  } else if (arch == u"i386") {
    arch = QStringLiteral("i686");
  } else if (arch == u"arm") {
    arch = QStringLiteral("armv7");
  }
  return QSysInfo::kernelType() + u'-' + arch;
}

// Compares whole words, so the token "version:0.2.2" is not found in a comment that states
// "version:0.2.20".
bool states(QByteArrayView trusted_comment, QByteArrayView token) {
  while (!trusted_comment.isEmpty()) {
    qsizetype end = 0;
    while (end < trusted_comment.size() && trusted_comment[end] != '\t' &&
           trusted_comment[end] != ' ') {
      ++end;
    }
    if (trusted_comment.first(end) == token) return true;
    // Drops the word and its separator. The last word has no separator, so end + 1 would lie past
    // the end and break sliced()'s precondition; the minimum leaves an empty view, which ends the
    // loop.
    trusted_comment = trusted_comment.sliced(std::min(end + 1, trusted_comment.size()));
  }
  return false;
}

// Words are split at tabs and spaces, so a version that contains either can't match.
bool states_version(QByteArrayView trusted_comment, const QString& version) {
  return states(trusted_comment, "version:" + version.toUtf8());
}

bool states_platform(QByteArrayView trusted_comment, const QString& platform) {
  return states(trusted_comment, "platform:" + platform.toUtf8());
}

// The version is judged before the platform entry is read. A manifest that offers nothing newer
// therefore gives an empty result even when it has no file for this platform.
std::expected<std::optional<Release>, QString> read_manifest(QByteArrayView json,
                                                             const QString& running_version,
                                                             const QString& platform) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return fail(QStringLiteral("the release manifest is not a JSON object"));
  }
  const QJsonObject manifest = document.object();
  const QJsonValue version = manifest.value(u"version");
  if (!version.isString()) return fail(QStringLiteral("the release manifest has no version"));
  Release release{version.toString(), {}, {}};
  const auto newer = is_newer(release.version, running_version);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return std::nullopt;

  // A missing key or a value of the wrong type gives an empty object at each step, so the one test
  // below covers a missing list, a missing platform and an empty entry.
  const QJsonObject file = manifest.value(u"platforms").toObject().value(platform).toObject();
  if (file.isEmpty()) {
    return fail(QStringLiteral("the release manifest has no file for ") + platform);
  }
  // A missing address becomes an empty string and so an invalid QUrl, which the next test rejects.
  // Strict mode keeps Qt from repairing a malformed address.
  release.url = QUrl(file.value(u"url").toString(), QUrl::StrictMode);
  if (!release.url.isValid() || release.url.scheme() != u"https" || release.url.host().isEmpty()) {
    return fail(QStringLiteral("the release manifest gives no https address for the ") + platform +
                QStringLiteral(" file"));
  }
  const QString signature = file.value(u"signature").toString();
  if (signature.trimmed().isEmpty()) {
    return fail(QStringLiteral("the release manifest has no signature for the ") + platform +
                QStringLiteral(" file"));
  }
  // Without the abort option Qt skips characters that are not base64 and decodes the rest. White
  // space would count as an error too, hence the trim, which allows a line end after the text.
  auto decoded = QByteArray::fromBase64Encoding(signature.trimmed().toLatin1(),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    return fail(QStringLiteral("the release manifest's signature is not base64 text"));
  }
  // Parsed here just to report a malformed signature during the check. The release keeps the
  // decoded bytes, and download() parses them again.
  if (const auto parsed = parse_signature(*decoded); !parsed) {
    return std::unexpected(parsed.error());
  }
  release.signature = std::move(*decoded);
  return release;
}

// m_key is decoded from m_config, not from the moved-from parameter, so m_config must stay
// declared before m_key. A bad key does not stop construction; its error is kept and returned by
// check() and download().
Updater::Updater(UpdaterConfig config)
    : m_config(std::move(config)), m_key(decode_public_key(m_config.pubkey)) {}

Updater::~Updater() {
  // A transfer still running ends here, so that what it was writing (a release file arriving
  // beside the program) is removed with it instead of being left on disk. The manager is taken
  // first: the ended transfers find none to set aside, and it goes with its replies below.
  delete m_retired.data();
  const std::unique_ptr<QNetworkAccessManager> network = std::move(m_network);
  if (!network) return;
  // The manager is the parent of the replies it creates, so this finds them without a separate
  // list. Finished ones are not aborted and go with the manager.
  const QList<QNetworkReply*> replies = network->findChildren<QNetworkReply*>();
  for (const QPointer<QNetworkReply> reply : replies)
    if (reply && reply->isRunning()) reply->abort();
}

namespace {

// Uses a larger unit just when the division is exact, so a limit is never rounded in a message:
// 65536 gives "64 KiB", but 1536 gives "1536 bytes".
QString size_text(qint64 bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
  if (bytes >= 1024 && bytes % 1024 == 0)
    return QString::number(bytes / 1024) + QStringLiteral(" KiB");
  return QString::number(bytes) + QStringLiteral(" bytes");
}

// 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
QString duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return QString::number(time.count() / 1000) + QStringLiteral(" s");
  return QString::number(time.count()) + QStringLiteral(" ms");
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across the wait.
// While it is suspended, the handlers below pass data to the sink and watch the limits. They share
// the frame's locals by reference, and the first problem is recorded in `failure`.
QCoro::Task<Updater::Fetched> Updater::fetch(QUrl url, Transfer transfer, Sink sink) {
  const QString& what = transfer.what;
  // Plain http would let anyone on the way answer for the feed.
  if (url.scheme() != u"https") {
    co_return Fetched{what + QStringLiteral(" must be an https address, not ") +
                      url.toString(QUrl::FullyEncoded)};
  }
  // Redirects may not go from https to plain http and are limited to five; outcome() checks the
  // final address again.
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setSslConfiguration(m_config.tls);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // Uncompressed, so the received length can be checked against the announced one.
  request.setRawHeader("Accept-Encoding", "identity");

  // Made at the first check, not with the updater: the program's first network manager sets up
  // the network layer, work that start-up does not need before the first page is shown.
  if (!m_network) m_network = std::make_unique<QNetworkAccessManager>();
  std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->get(request));
  // Paired with the decrement after the wait. The count tells whether another transfer still uses
  // the manager when this one fails.
  ++m_transfers;
  // Qt keeps no more than this unread, so the body is only ever held piece by piece.
  reply->setReadBufferSize(256 * 1024);
  std::optional<QString> failure;
  qint64 received = 0;
  qint64 since_tick = 0;
  // Ends the transfer from the event loop: aborting here would finish the reply, and so resume
  // this coroutine, inside the handler that is still running.
  const auto stop = [&](QString why) {
    // The first reason wins. The abort that follows makes the reply report a cancellation, and
    // later handlers may find faults of their own, but neither replaces the real cause.
    if (failure) return;
    failure = std::move(why);
    QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
  };
  const auto take = [&] {
    while (!failure && reply->bytesAvailable() > 0) {
      const QByteArray piece = reply->read(64 * 1024);
      if (piece.isEmpty()) break;
      received += piece.size();
      since_tick += piece.size();
      // Tested before the sink sees the piece, so the sink is never given more than the limit.
      // With a limit of 65536, a body one byte longer is stopped when the count reaches 65537.
      if (received > transfer.limit) {
        stop(what + QStringLiteral(" is larger than ") + size_text(transfer.limit));
        return;
      }
      if (auto written = sink(piece); !written) {
        stop(written.error());
        return;
      }
    }
  };
  // Connections end with this object, before the frame's locals they use.
  QObject context;
  // Refuses a body announced as too large as soon as the headers arrive. The count in `take` is
  // still needed for a server that announces no length.
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &context, [&] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > transfer.limit)
      stop(what + QStringLiteral(" is larger than ") + size_text(transfer.limit));
  });
  QObject::connect(reply.get(), &QIODevice::readyRead, &context, take);
  QTimer progress;
  // Each tick judges the bytes since the previous one. With the defaults, 900 bytes in 30 seconds
  // end the transfer, while 1024 let it go on and the count restarts at zero.
  QObject::connect(&progress, &QTimer::timeout, &context, [&] {
    if (since_tick < m_config.progress_bytes) {
      stop(what + QStringLiteral(" timed out: less than ") + size_text(m_config.progress_bytes) +
           QStringLiteral(" arrived in ") + duration_text(m_config.no_progress));
    }
    since_tick = 0;
  });
  progress.start(m_config.no_progress);
  QTimer overall;
  overall.setSingleShot(true);
  QObject::connect(&overall, &QTimer::timeout, &context, [&] {
    stop(what + QStringLiteral(" timed out: not done within ") + duration_text(transfer.time));
  });
  overall.start(transfer.time);

  // Suspends until the reply has finished, whether by itself or through the queued abort.
  co_await reply.get();
  --m_transfers;
  progress.stop();
  overall.stop();
  // Data may still be unread when the reply finishes. This passes it on before the length is
  // compared, and it can itself set `failure`, so it has to come before outcome().
  if (!failure) take();
  Fetched fetched = outcome(*reply, what, received, std::move(failure));
  // A connection that failed may stay open in the manager (one stuck in its TLS handshake does)
  // and hold up every later transfer to that host, so after a failure the next transfer starts
  // with a manager of its own.
  if (fetched.error && m_transfers == 0 && m_network) {
    // Later: this coroutine runs inside the reply's own signal.
    m_retired = m_network.release();
    // The QPointer becomes null when the deletion runs. If the updater is destroyed before that,
    // its destructor finds the manager here and deletes it.
    m_retired->deleteLater();
  }
  co_return fetched;
}

// The order decides which message is given: the updater's own reason for stopping, then the HTTP
// status, then Qt's error, and finally the address and length checks on an apparently good answer.
Updater::Fetched Updater::outcome(const QNetworkReply& reply, const QString& what, qint64 received,
                                  std::optional<QString> failure) {
  if (failure) return Fetched{std::move(failure)};

  const QNetworkReply::NetworkError error = reply.error();
  const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Below 200: the connection, TLS, redirect or proxy failed, so no answer is to be believed.
  const bool transport_failed = error != QNetworkReply::NoError && error < 200;
  // Qt also reports an HTTP failure as an error, so the status is tested first: a 404 reads "HTTP
  // status 404" and not Qt's wording. A status of 0 means that no HTTP answer was recorded.
  if (!transport_failed && status != 0 && status != 200) {
    return Fetched{what + QStringLiteral(" answered with HTTP status ") + QString::number(status)};
  }
  if (error != QNetworkReply::NoError) {
    return Fetched{what + QStringLiteral(" could not be downloaded: ") + reply.errorString()};
  }
  if (reply.url().scheme() != u"https" || status != 200) {
    return Fetched{what + QStringLiteral(" was not served over https")};
  }
  const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
  // An announced 1000 bytes with 900 received gives "cut short (900 of 1000 bytes)". Without an
  // announced length there is nothing to compare.
  if (length.isValid() && length.toLongLong() != received) {
    return Fetched{what + QStringLiteral(" was cut short (") + QString::number(received) +
                   QStringLiteral(" of ") + QString::number(length.toLongLong()) +
                   QStringLiteral(" bytes)")};
  }
  return Fetched{};
}

QString Updater::program() const {
  return m_config.executable.isEmpty() ? QCoreApplication::applicationFilePath()
                                       : m_config.executable;
}

// An unusable key ends the check before any file or network work.
QCoro::Task<std::expected<std::optional<Release>, QString>> Updater::check() {
  if (!m_key) co_return std::unexpected(m_key.error());
  // What a run that ended while receiving a release left beside the program.
  remove_leftover_releases(program());
  QByteArray manifest;
  // Always succeeds, because fetch() enforces the manifest limit before calling it. The buffer it
  // refers to lives in this coroutine's frame and so outlasts the transfer.
  const Sink keep = [&manifest](QByteArrayView piece) -> std::expected<void, QString> {
    manifest.append(piece);
    return {};
  };
  const Transfer transfer{QStringLiteral("the update feed"), m_config.manifest_limit,
                          m_config.manifest_time};
  const QUrl feed = m_config.feed;
  const Fetched fetched = co_await fetch(feed, transfer, keep);
  if (fetched.error) co_return std::unexpected(*fetched.error);
  co_return read_manifest(manifest, m_config.running_version, m_config.platform);
}

QCoro::Task<std::expected<VerifiedRelease, QString>> Updater::download(Release release) {
  if (!m_key) co_return std::unexpected(m_key.error());
  // Release is a plain struct that a caller can fill in, so the version is compared again here and
  // not taken over from check().
  const auto newer = is_newer(release.version, m_config.running_version);
  if (!newer) co_return std::unexpected(newer.error());
  if (!*newer) {
    co_return fail(QStringLiteral("the release ") + release.version +
                   QStringLiteral(" is not newer than this version"));
  }
  // Parsed before the file is created, so a malformed signature costs no download.
  const auto signature = parse_signature(release.signature);
  if (!signature) co_return std::unexpected(signature.error());

  auto file = PendingProgram::create(program());
  if (!file) co_return std::unexpected(file.error());
  // The sink borrows this pointer. `file` stays the owner and is moved from in the final return,
  // after the last use of `pending`.
  PendingProgram* pending = file->get();
  Prehash hash;
  // The hash gets the same pieces in the same order as the file, so the signature can be checked
  // without reading the file back.
  const Sink write = [pending, &hash](QByteArrayView piece) {
    hash.add(piece);
    return pending->write(piece);
  };
  const Transfer transfer{QStringLiteral("the release file"), m_config.release_limit,
                          m_config.release_time};
  const QUrl url = release.url;
  const Fetched fetched = co_await fetch(url, transfer, write);
  // From here on each early return destroys `file`, and with it the temporary release file.
  if (fetched.error) co_return std::unexpected(*fetched.error);
  if (const auto verified = verify_hash(*m_key, *signature, hash.finish()); !verified) {
    co_return std::unexpected(verified.error());
  }
  // The text must match the manifest's version exactly: "0.2.2" and "v0.2.2" are different words,
  // even if both were to name the same release.
  if (!states_version(signature->trusted_comment, release.version)) {
    co_return fail(QStringLiteral("the release signature does not state version ") +
                   release.version);
  }
  if (!states_platform(signature->trusted_comment, m_config.platform)) {
    co_return fail(QStringLiteral("the release signature does not state platform ") +
                   m_config.platform);
  }
  if (const auto program_file = pending->check_program(); !program_file) {
    co_return std::unexpected(program_file.error());
  }
  // The version is moved last because the messages above still read it.
  co_return VerifiedRelease(std::move(release.version), std::move(*file));
}

// Uses nothing of the Updater itself, just the file inside `release`, so it does not touch the
// network state that belongs to the GUI thread. A VerifiedRelease that has been moved from holds
// no file and must not be passed.
std::expected<std::shared_ptr<ReplacedProgram>, QString> Updater::install(
    const VerifiedRelease& release) const {
  return release.m_file->install();
}

}  // namespace vellora::updates
