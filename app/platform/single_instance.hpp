// One running program per user and configuration folder. The first start listens on a local socket
// in the abstract namespace; a later start hands its arguments and working folder over and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace vellora::platform {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Outcome { first, handed_over };

  // name: unique per user and configuration folder (instance_name()).
  explicit SingleInstance(QString name, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Becomes the running instance, or hands `arguments` and `working_folder` to the one that runs.
  // Bounded: a few connect/listen rounds of at most a second each.
  Outcome acquire(const QStringList& arguments, const QString& working_folder);
  // Stops listening, so that a restarted process can become the running instance.
  void release();

  static QString instance_name(const QString& identifier, const QString& config_folder);

 Q_SIGNALS:
  void second_instance(const QStringList& arguments, const QString& working_folder);

 private:
  void on_connection();
  QString m_name;
  std::unique_ptr<QLocalServer> m_server;
};

}  // namespace vellora::platform
