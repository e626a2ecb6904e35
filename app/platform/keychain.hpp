// The desktop's keyring (the Secret Service on Linux) through QtKeychain. Every call is
// asynchronous: awaiting it never blocks the thread's event loop.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <optional>

namespace vellora::platform {

struct KeyringAnswer {
  enum class Outcome { found, missing, failed };
  Outcome outcome = Outcome::failed;
  QByteArray data;  // found: the stored bytes
  QString error;    // failed: the keyring's description (no keyring, access refused, ...)
};

// Reads the entry `key` of `service`.
QCoro::Task<KeyringAnswer> keyring_read(QString service, QString key);

// Stores `data` as the entry `key` of `service`; `outcome` is found on success.
QCoro::Task<KeyringAnswer> keyring_write(QString service, QString key, QByteArray data);

}  // namespace vellora::platform
