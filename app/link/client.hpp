// The workspace API client: what every request of the computer link has in common (user agent,
// time limits, no redirects, the bearer key, JSON bodies), the API base taken from the main
// window's address, the one message a failure to reach the workspace turns into, and the name this
// computer presents itself under.
//
// Requests run on the link's own network thread (libcurl's multi interface, one for the process,
// so connections stay open between the long poll and the posts); `send` hands each one there and
// resumes the awaiting task on its own thread, which needs a Qt event loop. A DeskClient may be
// used from any such thread; nothing waits on the network synchronously.
#pragma once

#include "core/maps.hpp"

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class QWebEnginePage;

namespace vellora::link {

// The largest call a workspace can hand out is a write of the agent's largest content (2 MiB),
// which JSON may escape to six bytes a byte (\u00XX); with room for the call's other fields and
// the limits, 16 MiB.
inline constexpr std::size_t largest_answer = 16 * 1024 * 1024;

struct ClientLimits {
  // The whole exchange, reading the body included.
  std::chrono::milliseconds request{std::chrono::seconds(90)};
  // Until the connection (and its TLS handshake) is made: a workspace that never takes it. A
  // workspace that holds its answer is bounded by `request` only.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // The longest answer body taken, in bytes; a longer one is refused before it is held whole.
  std::size_t answer = largest_answer;
};

// An answer as it came (any status, 3xx included), or a transport failure.
struct WorkspaceReply {
  int status = 0;       // the HTTP status; 0 when no answer came
  QByteArray body;      // the answer's body
  QByteArray location;  // the Location header of a redirect, as sent
  QString error;        // the transport failure's description; empty when an answer came
  // Why the body of an answer was not kept (it was larger than the bound): such an answer has its
  // status and an empty body, so it reads as an unreadable answer.
  QString refused;

  bool answered() const { return error.isEmpty(); }
  bool ok() const { return answered() && status >= 200 && status < 300; }
};

struct ConnectionPool;

class DeskClient {
 public:
  explicit DeskClient(ClientLimits limits = {});
  ~DeskClient();
  DeskClient(const DeskClient&) = delete;
  DeskClient& operator=(const DeskClient&) = delete;

  // Sends `method` to `address` with the device key as bearer token and, when given, `body` as
  // JSON.
  QCoro::Task<WorkspaceReply> send(QByteArray method, QString address, QString key,
                                   std::optional<nlohmann::json> body = std::nullopt);

  const ClientLimits& limits() const { return m_limits; }

 private:
  ClientLimits m_limits;
  // This client's connections (closed when it and its last request are gone).
  std::shared_ptr<ConnectionPool> m_pool;
};

// "CorvaneDesktop/" and the version.
QString user_agent();

// A new client with the link's settings, or the library's reason it can't be made.
std::expected<std::shared_ptr<DeskClient>, QString> desk_client(ClientLimits limits = {});

// The API base of a window address: https on a built-in workspace host, or http on localhost or
// 127.0.0.1, as its origin (the port only when not the scheme's default); otherwise "Open your
// workspace first.".
std::expected<QString, QString> workspace_base(const QUrl& address);
// The same for the page a command came from; a page that is gone has no address.
std::expected<QString, QString> workspace_base(const QWebEnginePage* page);

// Writes "Ledra can't be reached: {error}" to `diagnostics` and gives the person's sentence.
QString unreachable_message(const QString& error,
                            const maps::LineSink& diagnostics = maps::write_line_to_stderr);

// COMPUTERNAME when set and not empty, else the system's host name, else "This computer".
QString device_name();

}  // namespace vellora::link
