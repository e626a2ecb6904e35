/*
 * Lets the first process of a given name become the running instance and passes the arguments of
 * later starts to it over a local socket. acquire tries in turn to connect as a client and to
 * listen as a server; on_connection, driven by the event loop, reads a client's message, answers
 * it and emits second_instance. Both ends share one format, a quint32 size and then that many
 * bytes holding the arguments and working folder, so they must change together.
 */
#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <QDataStream>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>
#include "vellora/agent/files.hpp"

namespace vellora::platform {

namespace {

constexpr int rounds = 20;
constexpr int wait_ms = 1000;
constexpr int ack_wait_ms = 10000;

// Abstract-namespace sockets carry no file permissions, so the peer's user is checked instead:
// another account on the machine must neither take over nor be taken for this user's instance.
bool same_user(const QLocalSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  const int fd = int(socket.socketDescriptor());
  // A missing descriptor or a failed query counts as another user, so a peer that can't be
  // identified is refused.
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

QByteArray encode(const QStringList& arguments, const QString& working_folder) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << arguments << working_folder;
  return bytes;
}

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), m_name(std::move(name)) {}

SingleInstance::~SingleInstance() {
  release();
}

QString SingleInstance::instance_name(const QString& identifier, const QString& config_folder) {
  // The folder is part of the name, so the same user can run separate instances with separate
  // settings. Identifier "app" and user 1000 give "app-1000-" and the first 16 of the hash's 64
  // hex digits.
  const QByteArray folder = config_folder.toUtf8();
  const std::string folder_hash =
      desk::sha256_hex(
          std::string_view(folder.constData(), static_cast<std::size_t>(folder.size())))
          .substr(0, 16);
  return QStringLiteral("%1-%2-%3")
      .arg(identifier)
      .arg(geteuid())
      .arg(QString::fromStdString(folder_hash));
}

SingleInstance::Outcome SingleInstance::acquire(const QStringList& arguments,
                                                const QString& working_folder) {
  for (int round = 0; round < rounds; ++round) {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(m_name);
    if (socket.waitForConnected(wait_ms)) {
      if (!same_user(socket)) {
        std::fprintf(stderr, "Ignoring another user's program on the instance socket\n");
        return Outcome::first;
      }
      const QByteArray message = encode(arguments, working_folder);
      QDataStream out(&socket);
      // The stream writes the size as four bytes. The message then goes out through the socket
      // itself, since streaming a QByteArray would put a second length before it.
      out << quint32(message.size());
      socket.write(message);
      socket.flush();
      // The running instance answers one byte once it has the message. A busy one (still starting
      // its web view) may take a while; one that closes without answering is gone.
      if (socket.waitForReadyRead(ack_wait_ms) || socket.bytesAvailable() > 0 ||
          socket.state() == QLocalSocket::ConnectedState)
        return Outcome::handed_over;
      // Reached when the peer closed without sending a byte. The next round may find its name free
      // and listen on it.
      continue;
    }
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (m_server->listen(m_name)) {
      connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::on_connection);
      return Outcome::first;
    }
    // Another start won the race to listen: connect to it on the next round.
    m_server.reset();
    QThread::msleep(50);
  }
  std::fprintf(stderr, "Could not reach or become the running instance; starting anyway\n");
  return Outcome::first;
}

void SingleInstance::release() {
  // There is no server after a handover or an earlier release, so a repeated call does nothing.
  if (m_server) m_server->close();
  m_server.reset();
}

void SingleInstance::on_connection() {
  // m_server is tested on each turn because read_message below can emit second_instance, and a
  // handler may call release.
  while (m_server && m_server->hasPendingConnections()) {
    QLocalSocket* socket = m_server->nextPendingConnection();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!same_user(*socket)) {
      socket->abort();
      continue;
    }
    const auto read_message = [this, socket] {
      // A message can arrive in pieces. Until it is complete nothing is consumed: the size is only
      // peeked at, so each readyRead starts again from the same first byte.
      if (socket->bytesAvailable() < qint64(sizeof(quint32))) return;
      QDataStream size_in(socket->peek(sizeof(quint32)));
      quint32 size = 0;
      size_in >> size;
      // The limit is 1,048,576 bytes, checked before waiting for or reading a body of the claimed
      // size.
      if (size > 1u << 20) {
        socket->abort();
        return;
      }
      // For a size of 100 this waits until 104 bytes are there.
      if (socket->bytesAvailable() < qint64(sizeof(quint32) + size)) return;
      socket->read(sizeof(quint32));
      QDataStream in(socket->read(size));
      QStringList arguments;
      QString working_folder;
      in >> arguments >> working_folder;
      // This is the byte that acquire waits for in the other process. It goes out before the
      // signal, so slow handlers don't hold up the second start.
      socket->write("1");
      socket->flush();
      socket->disconnectFromServer();
      Q_EMIT second_instance(arguments, working_folder);
    };
    connect(socket, &QLocalSocket::readyRead, this, read_message);
    // The message may have come in before readyRead was connected, and then no further signal
    // might follow.
    read_message();
  }
}

}  // namespace vellora::platform
