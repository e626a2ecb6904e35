// One request of the link to the workspace, with the device key as bearer, awaited whole.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vellora::link {

using Client = std::shared_ptr<QNetworkAccessManager>;

struct Reply {
  std::optional<QString> failure;  // no answer: the transport's description
  int status = 0;
  QByteArray body;
};

// `verb` is GET, POST or DELETE; `body`, when given, is sent as JSON.
QCoro::Task<Reply> send_request(Client client, QByteArray verb, QString address, std::string key,
                                std::optional<nlohmann::json> body);

// Whether the status is in 200 to 299.
inline bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace vellora::link
