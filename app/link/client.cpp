#include "link/client.hpp"

#include "build_settings.hpp"
#include "core/hosts.hpp"
#include "link/messages.hpp"
#include "link/one_shot.hpp"

#include <QHostInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebEnginePage>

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

QCoro::Task<WorkspaceReply> DeskClient::send(QByteArray method, QString address, QString key,
                                             std::optional<nlohmann::json> body) {
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() ||
      (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) ||
      url.host().isEmpty()) {
    WorkspaceReply refused;
    refused.error = QStringLiteral("invalid address: ") + address;
    co_return refused;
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

  auto [finished_tx, finished] = one_shot<bool>();
  auto done = std::make_shared<OneShotSender<bool>>(std::move(finished_tx));
  auto limit_error = std::make_shared<QString>();
  QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done->send(true); });
  // Qt has no connect limit of its own: the request must be on its way within the limit.
  auto* connecting = new QTimer(reply);
  connecting->setSingleShot(true);
  QObject::connect(reply, &QNetworkReply::requestSent, connecting, &QTimer::stop);
  // A long body is on its way once its first bytes leave: a slow upload is not a lost connection.
  QObject::connect(reply, &QNetworkReply::uploadProgress, connecting, [connecting](qint64 sent) {
    if (sent > 0) connecting->stop();
  });
  const auto connect_limit = m_limits.connect;
  const auto request_limit = m_limits.request;
  QObject::connect(connecting, &QTimer::timeout, reply, [reply, limit_error, connect_limit] {
    *limit_error = messages::connect_limit(seconds_text(connect_limit));
    reply->abort();
  });
  auto* answering = new QTimer(reply);
  answering->setSingleShot(true);
  QObject::connect(answering, &QTimer::timeout, reply, [reply, limit_error, request_limit] {
    *limit_error = messages::request_limit(seconds_text(request_limit));
    reply->abort();
  });
  connecting->start(connect_limit);
  answering->start(request_limit);
  if (!reply->isFinished()) co_await finished;

  WorkspaceReply out;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Qt's codes below 100 are the connection's own failures: an answer whose body was cut off by
  // a dropped connection came only in part, and is not handed on as if it were whole.
  const bool connection_failed = reply->error() > QNetworkReply::NoError &&
                                 reply->error() < QNetworkReply::ProxyConnectionRefusedError;
  if (limit_error->isEmpty() && status.isValid() && !connection_failed) {
    out.status = status.toInt();
    out.body = reply->readAll();
    out.location = reply->rawHeader("Location");
  } else {
    out.error = limit_error->isEmpty() ? reply->errorString() : *limit_error;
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
