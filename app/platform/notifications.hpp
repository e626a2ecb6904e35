// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include <QString>

namespace vellora::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification with a title and a body and nothing else (no icon, sound or actions).
  // Never blocks and never reports: a desktop without a notification service shows nothing.
  virtual void show(const QString& title, const QString& body) = 0;
};

class DBusNotifier final : public Notifier {
 public:
  explicit DBusNotifier(QString app_name);
  void show(const QString& title, const QString& body) override;

 private:
  QString m_app_name;
};

}  // namespace vellora::platform
