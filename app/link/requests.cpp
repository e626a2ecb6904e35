#include "link/requests.hpp"

#include <QBuffer>
#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace vellora::link {

namespace {
struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};
}  // namespace

QCoro::Task<Reply> send_request(Client client, QByteArray verb, QString address, std::string key,
                                std::optional<nlohmann::json> body) {
  QNetworkRequest request(QUrl(address, QUrl::StrictMode));
  request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(key));
  QByteArray payload;
  if (body) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    payload = QByteArray::fromStdString(body->dump());
  }
  std::unique_ptr<QNetworkReply, DeleteLater> reply(
      client->sendCustomRequest(request, verb, payload));
  co_await reply.get();
  Reply out;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = reply->error();
  // Below 200 the connection itself failed (even after the headers came): no answer to believe.
  if (!status.isValid() || (error != QNetworkReply::NoError && error < 200)) {
    out.failure = reply->errorString();
    co_return out;
  }
  out.status = status.toInt();
  out.body = reply->readAll();
  co_return out;
}

}  // namespace vellora::link
