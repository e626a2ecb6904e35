// The application's side of the action log: `log_action`, the one way the program writes an entry
// (it finds the log, names the computer, keeps the open log for the life of the process, and sets
// a damaged log aside to start a new one), and `post_company_log`, the one way it posts a line to
// the company's log in the workspace.
//
// Thread-safety: `log_action` may run on any thread (it does file work: call it on the blocking
// pool); all calls of the process are serialised by one lock, so the chain never forks.
// `post_company_log` runs on the thread of the event loop that awaits it.
#pragma once

#include "core/maps.hpp"
#include "link/client.hpp"
#include "link/desk.hpp"

#include <qcoro/qcorotask.h>
#include <QString>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vellora::link {

// The action log's name for this computer: COMPUTERNAME, else HOSTNAME, else the system's host
// name, else "this computer".
std::string log_device_name();

// Appends one entry of `kind` with `data` to audit/device.jsonl in the data folder of the program
// named by `identifier`. Fails with a sentence for the person.
std::expected<void, QString> log_action(const QString& identifier, std::string_view kind,
                                        nlohmann::json data);

// Posts {"what": line} to the linked workspace's company log. Sends nothing without a link or with
// a broken Desk; a request that fails writes one line to `diagnostics`. Never fails.
QCoro::Task<void> post_company_log(desk::Station station, QString line, ClientLimits limits = {},
                                   maps::LineSink diagnostics = maps::write_line_to_stderr);

}  // namespace vellora::link
