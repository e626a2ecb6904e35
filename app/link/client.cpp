#include "link/client.hpp"

#include "build_settings.hpp"
#include "core/hosts.hpp"
#include "core/one_shot.hpp"
#include "link/messages.hpp"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebEnginePage>

#include <algorithm>

namespace vellora::link {

namespace {

QString seconds_text(std::chrono::milliseconds limit) {
  return QString::number(double(limit.count()) / 1000.0);
}

}  // namespace

DeskClient::DeskClient(ClientLimits limits)
    : m_limits(limits), m_network(std::make_unique<QNetworkAccessManager>()) {
  m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QString user_agent() {
  return QString::fromLatin1(messages::user_agent_product) + QString::fromLatin1(build::version);
}

std::expected<std::shared_ptr<DeskClient>, QString> desk_client(ClientLimits limits) {
  return std::make_shared<DeskClient>(limits);
}

namespace {

// Awaits `reply` until it finishes, or until `limit` passes and it is aborted with `limit_text`.
// Gives the limit's text when the limit ended it, else nothing.
QCoro::Task<std::optional<QString>> finish_within(QNetworkReply* reply,
                                                  std::chrono::milliseconds limit,
                                                  QString limit_text) {
  auto [finished_tx, finished] = core::one_shot<bool>();
  auto done = std::make_shared<core::OneShotSender<bool>>(std::move(finished_tx));
  auto limited = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done->send(true); });
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, [reply, limited] {
    *limited = true;
    reply->abort();
  });
  timer->start(std::max(limit, std::chrono::milliseconds(0)));
  if (!reply->isFinished()) co_await finished;
  timer->stop();
  if (*limited) co_return limit_text;
  co_return std::nullopt;
}

}  // namespace

QCoro::Task<WorkspaceReply> DeskClient::send(QByteArray method, QString address, QString key,
                                             std::optional<nlohmann::json> body) {
  const QUrl url(address, QUrl::StrictMode);
  const bool secure = url.scheme() == QLatin1String("https");
  if (!url.isValid() || (!secure && url.scheme() != QLatin1String("http")) ||
      url.host().isEmpty()) {
    WorkspaceReply refused;
    refused.error = QStringLiteral("invalid address: ") + address;
    co_return refused;
  }
  QElapsedTimer clock;
  clock.start();
  const auto elapsed = [&clock] { return std::chrono::milliseconds(clock.elapsed()); };

  // Qt has no connect limit of its own, and a request tells nothing of its connection (a request
  // without a body reports neither that it was sent nor any upload), so a long poll the workspace
  // holds could not be told from a workspace that never takes the connection. The connection
  // (with its TLS handshake) is therefore made first, within the limit, and left in the
  // manager's pool, where the request itself picks it up.
  QUrl reach;
  reach.setScheme(secure ? QStringLiteral("preconnect-https") : QStringLiteral("preconnect-http"));
  reach.setHost(url.host());
  reach.setPort(url.port(secure ? 443 : 80));
  WorkspaceReply out;
  {
    QNetworkReply* probe = m_network->get(QNetworkRequest(reach));
    const QString connect_text = messages::connect_limit(seconds_text(m_limits.connect));
    const auto connect_limit = std::min(m_limits.connect, m_limits.request);
    auto probing = finish_within(probe, connect_limit, connect_text);
    std::optional<QString> limited = co_await probing;
    const bool failed = probe->error() != QNetworkReply::NoError;
    const QString probe_error = probe->errorString();
    probe->deleteLater();
    if (limited) {
      // The request limit may be the shorter one; then it is the one that ended the wait.
      out.error = m_limits.request < m_limits.connect
                      ? messages::request_limit(seconds_text(m_limits.request))
                      : *limited;
      co_return out;
    }
    if (failed) {
      out.error = probe_error;
      co_return out;
    }
  }

  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, user_agent());
  request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QByteArray payload;
  if (body) {
    payload = QByteArray::fromStdString(
        body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  }
  QNetworkReply* reply = m_network->sendCustomRequest(request, method, payload);
  const QString request_text = messages::request_limit(seconds_text(m_limits.request));
  const auto remaining = m_limits.request - elapsed();
  auto answering = finish_within(reply, remaining, request_text);
  std::optional<QString> limited = co_await answering;

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Qt's codes below 100 are the connection's own failures: an answer whose body was cut off by
  // a dropped connection came only in part, and is not handed on as if it were whole.
  const bool connection_failed = reply->error() > QNetworkReply::NoError &&
                                 reply->error() < QNetworkReply::ProxyConnectionRefusedError;
  if (!limited && status.isValid() && !connection_failed) {
    out.status = status.toInt();
    out.body = reply->readAll();
    out.location = reply->rawHeader("Location");
  } else {
    out.error = limited ? *limited : reply->errorString();
  }
  reply->deleteLater();
  co_return out;
}

std::expected<QString, QString> workspace_base(const QUrl& address) {
  const QString scheme = address.scheme();
  const QString host = address.host();
  bool known = false;
  if (scheme == QLatin1String("https")) {
    for (const auto builtin : hosts::builtin) known = known || host == builtin;
  } else if (scheme == QLatin1String("http")) {
    known = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
  }
  if (!known || !address.isValid())
    return std::unexpected(QString::fromLatin1(messages::open_workspace_first));
  QString base = scheme + QStringLiteral("://") + host;
  const int port = address.port();
  const int default_port = scheme == QLatin1String("https") ? 443 : 80;
  if (port != -1 && port != default_port) base += QLatin1Char(':') + QString::number(port);
  return base;
}

std::expected<QString, QString> workspace_base(const QWebEnginePage* page) {
  if (page == nullptr) return std::unexpected(QString::fromLatin1(messages::no_window_address));
  return workspace_base(page->url());
}

QString unreachable_message(const QString& error, const maps::LineSink& diagnostics) {
  diagnostics(messages::unreachable_line(error));
  return QString::fromLatin1(messages::unreachable);
}

QString device_name() {
  const QString named = qEnvironmentVariable("COMPUTERNAME");
  if (!named.isEmpty()) return named;
  const QString host = QHostInfo::localHostName();
  if (!host.isEmpty()) return host;
  return QString::fromLatin1(messages::this_computer);
}

}  // namespace vellora::link
