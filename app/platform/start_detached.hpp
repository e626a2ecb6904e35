// Starting the program again as a process of its own.
#pragma once

#include <QString>
#include <QStringList>
#include <expected>
#include <string>
#include <vector>

namespace vellora::platform {

// Starts `program` with `arguments` and `environment` ("NAME=value" each) in a session of its own,
// not as a child of this process, with only standard input, output and error handed on: every
// other descriptor of this process (the web engine's sockets and files among them) is closed in
// the new process before the program runs, so nothing of this run lives on in the next one.
// Fails with the system's reason when the program could not be run.
std::expected<void, QString> start_detached(const QString& program, const QStringList& arguments,
                                            const std::vector<std::string>& environment);

}  // namespace vellora::platform
