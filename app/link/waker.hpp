// A small alarm that a coroutine waits on together with a time limit: whoever has news (an answer
// on a channel, finished blocking work) rings it.
#pragma once

#include <QObject>

namespace vellora::link {

class Waker : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void ring() { Q_EMIT rung(); }

 Q_SIGNALS:
  void rung();
};

}  // namespace vellora::link
