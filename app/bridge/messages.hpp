// The bridge's own answers to a call it can't hand to a command: an unknown name, or arguments that
// don't decode.
#pragma once

#include <QString>

namespace vellora::bridge::messages {

inline QString command_not_found(const QString& name) {
  return QStringLiteral("Command %1 not found").arg(name);
}
inline QString invalid_args(const QString& key, const QString& command, const QString& reason) {
  return QStringLiteral("invalid args `%1` for command `%2`: %3").arg(key, command, reason);
}

}  // namespace vellora::bridge::messages
