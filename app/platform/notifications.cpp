#include "platform/notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace vellora::platform {

DBusNotifier::DBusNotifier(QString app_name) : m_app_name(std::move(app_name)) {}

void DBusNotifier::show(const QString& title, const QString& body) {
  auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                QStringLiteral("/org/freedesktop/Notifications"),
                                                QStringLiteral("org.freedesktop.Notifications"),
                                                QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // server's)
  message << m_app_name << quint32(0) << QString() << title << body << QStringList()
          << QVariantMap() << qint32(-1);
  // Sent without waiting for the reply: the event loop never waits on the bus.
  QDBusConnection::sessionBus().send(message);
}

}  // namespace vellora::platform
