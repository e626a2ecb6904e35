#include "core/updater.hpp"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>

#include "core/semver.hpp"

namespace vellora::updates {
namespace {

std::unexpected<QString> fail(QString message) {
  return std::unexpected(std::move(message));
}

struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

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

bool states_version(QByteArrayView trusted_comment, const QString& version) {
  const QByteArray wanted = "version:" + version.toUtf8();
  while (!trusted_comment.isEmpty()) {
    qsizetype end = 0;
    while (end < trusted_comment.size() && trusted_comment[end] != '\t' &&
           trusted_comment[end] != ' ') {
      ++end;
    }
    if (trusted_comment.first(end) == wanted) return true;
    trusted_comment = trusted_comment.sliced(std::min(end + 1, trusted_comment.size()));
  }
  return false;
}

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

  const QJsonObject file = manifest.value(u"platforms").toObject().value(platform).toObject();
  if (file.isEmpty()) {
    return fail(QStringLiteral("the release manifest has no file for ") + platform);
  }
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
  auto decoded = QByteArray::fromBase64Encoding(signature.trimmed().toLatin1(),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    return fail(QStringLiteral("the release manifest's signature is not base64 text"));
  }
  if (const auto parsed = parse_signature(*decoded); !parsed) {
    return std::unexpected(parsed.error());
  }
  release.signature = std::move(*decoded);
  return release;
}

Updater::Updater(UpdaterConfig config)
    : m_config(std::move(config)),
      m_key(decode_public_key(m_config.pubkey)) {}

Updater::~Updater() = default;

QCoro::Task<std::expected<Updater::Body, QString>> Updater::fetch(QUrl url, QString what) {
  // Plain http would let anyone on the way answer for the feed.
  if (url.scheme() != u"https") {
    co_return fail(what + QStringLiteral(" must be an https address, not ") +
                   url.toString(QUrl::FullyEncoded));
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setTransferTimeout(static_cast<int>(m_config.timeout.count()));
  request.setSslConfiguration(m_config.tls);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // Uncompressed, so the received length can be checked against the announced one.
  request.setRawHeader("Accept-Encoding", "identity");

  // Made at the first check, not with the updater: the program's first network manager sets up
  // the network layer, work that start-up does not need before the first page is shown.
  if (!m_network) m_network = std::make_unique<QNetworkAccessManager>();
  std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->get(request));
  co_await reply.get();
  const QNetworkReply::NetworkError error = reply->error();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The transfer time limit is the only thing that cancels a request here.
  if (error == QNetworkReply::OperationCanceledError) {
    co_return fail(what + QStringLiteral(" timed out"));
  }
  // Below 200: the connection, TLS, redirect or proxy failed, so no answer is to be believed.
  const bool transport_failed = error != QNetworkReply::NoError && error < 200;
  if (!transport_failed && status != 0 && status != 200) {
    co_return fail(what + QStringLiteral(" answered with HTTP status ") + QString::number(status));
  }
  if (error != QNetworkReply::NoError) {
    co_return fail(what + QStringLiteral(" could not be downloaded: ") + reply->errorString());
  }
  if (reply->url().scheme() != u"https" || status != 200) {
    co_return fail(what + QStringLiteral(" was not served over https"));
  }
  QByteArray body = reply->readAll();
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  if (length.isValid() && length.toLongLong() != body.size()) {
    co_return fail(what + QStringLiteral(" was cut short (") + QString::number(body.size()) +
                   QStringLiteral(" of ") + QString::number(length.toLongLong()) +
                   QStringLiteral(" bytes)"));
  }
  co_return Body{std::move(body)};
}

QCoro::Task<std::expected<std::optional<Release>, QString>> Updater::check() {
  if (!m_key) co_return std::unexpected(m_key.error());
  const auto manifest = co_await fetch(m_config.feed, QStringLiteral("the update feed"));
  if (!manifest) co_return std::unexpected(manifest.error());
  co_return read_manifest(manifest->bytes, m_config.running_version, m_config.platform);
}

QCoro::Task<std::expected<VerifiedRelease, QString>> Updater::download(Release release) {
  if (!m_key) co_return std::unexpected(m_key.error());
  const auto newer = is_newer(release.version, m_config.running_version);
  if (!newer) co_return std::unexpected(newer.error());
  if (!*newer) {
    co_return fail(QStringLiteral("the release ") + release.version +
                   QStringLiteral(" is not newer than this version"));
  }
  const auto signature = parse_signature(release.signature);
  if (!signature) co_return std::unexpected(signature.error());

  auto bytes = co_await fetch(release.url, QStringLiteral("the release file"));
  if (!bytes) co_return std::unexpected(bytes.error());
  if (const auto verified = verify(*m_key, *signature, bytes->bytes); !verified) {
    co_return std::unexpected(verified.error());
  }
  if (!states_version(signature->trusted_comment, release.version)) {
    co_return fail(QStringLiteral("the release signature does not state version ") +
                   release.version);
  }
  co_return VerifiedRelease(std::move(release.version), std::move(bytes->bytes));
}

std::expected<void, QString> Updater::install(const VerifiedRelease& release) const {
  const QString path =
      m_config.executable.isEmpty() ? QCoreApplication::applicationFilePath() : m_config.executable;
  return replace_executable(path, release.bytes());
}

}  // namespace vellora::updates
