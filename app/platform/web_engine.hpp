// The web engine's environment: its sandbox when running as root, and its own diagnostics, which
// stay quiet unless the person asks for them.
#pragma once

#include <QString>
#include <QWebEngineProfile>
#include <string>
#include <vector>

namespace vellora::platform {

// Call once, before the application object exists, with the program's command line. Chromium's
// sandbox refuses to start as root; only then is it turned off. The web engine's start-up report
// and Chromium's log lines are silenced, except where the person chose for themselves: a
// QT_LOGGING_RULES of their own governs Qt's categories, and a QTWEBENGINE_CHROMIUM_FLAGS or
// switches after "--webEngineArgs" of their own govern Chromium's logging.
void prepare_web_engine_environment(int argc, char** argv);

// This process's environment as the person gave it, "NAME=value" each: what
// prepare_web_engine_environment added is left out, so that a restarted program decides afresh
// and the person's own settings stay theirs.
std::vector<std::string> environment_as_given();

// The named web profile `name`, its storage in the data folder's `web` and its cache in the cache
// folder of `identifier`. Qt makes a named profile in a folder of its own choosing
// (<app data>/QtWebEngine/<name>) and writes its preferences there before a storage path can be
// set, so while it is made, the application's data location is pointed inside `web`: nothing is
// written outside the program's own folders.
QWebEngineProfile* make_web_profile(const QString& identifier, const QString& name);

}  // namespace vellora::platform
