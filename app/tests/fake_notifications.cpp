// A stand-in desktop notification service for tests: owns org.freedesktop.Notifications on the
// session bus and appends every Notify call to a file as one JSON line.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

// Q_CLASSINFO puts the exported slots under the standard interface name. Without it Qt derives a
// name from the class, and calls made to the standard interface would not reach Notify.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeNotifications(QString path) : m_path(std::move(path)) {}

 public Q_SLOTS:
  // The parameter types and their order make up the D-Bus signature that callers must match.
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    // Of the hints only their number is recorded.
    QJsonObject line{{"app_name", app_name},
                     {"replaces_id", int(replaces_id)},
                     {"app_icon", app_icon},
                     {"summary", summary},
                     {"body", body},
                     {"actions", QJsonArray::fromStringList(actions)},
                     {"hints", int(hints.size())},
                     {"expire_timeout", expire_timeout}};
    // Opened and closed within the call, so the line is in the file before the caller gets its
    // reply.
    QFile file(m_path);
    if (file.open(QIODevice::Append))
      file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    // Ids count up from 1, and replaces_id has no effect on them.
    return ++m_next;
  }
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }

 private:
  QString m_path;
  uint m_next = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_notifications OUT.jsonl\n");
    return 2;
  }
  FakeNotifications service(QString::fromLocal8Bit(argv[1]));
  auto bus = QDBusConnection::sessionBus();
  // The object is registered before the name, so a client that sees the name appear can already
  // reach Notify.
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    std::fprintf(stderr, "fake_notifications: cannot own the service name\n");
    return 1;
  }
  return QCoreApplication::exec();
}

#include "fake_notifications.moc"
