// The session's requests to stop (SIGTERM at logout, SIGINT from a terminal, SIGHUP when the
// terminal goes), turned into a clean end of the event loop, so that the program is taken down as
// on Quit instead of being killed with its work half done.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace vellora::platform {

class StopSignals : public QObject {
  Q_OBJECT
 public:
  // From now on each of the three signals calls `stop` with its number on this thread's event
  // loop. One object at a time; the signals' default actions come back when it goes.
  explicit StopSignals(std::function<void(int signal)> stop, QObject* parent = nullptr);
  ~StopSignals() override;

 private:
  void take();
  std::function<void(int)> m_stop;
  std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace vellora::platform
