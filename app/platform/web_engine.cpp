#include "platform/web_engine.hpp"

#include "platform/folders.hpp"

#include <unistd.h>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QtGlobal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vellora::platform {

namespace {

constexpr char chromium_flags[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char disable_sandbox[] = "QTWEBENGINE_DISABLE_SANDBOX";

// What this process put into its own environment, to be left out of a restart's.
bool added_flags = false;
bool added_sandbox = false;

bool has_web_engine_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--webEngineArgs") == 0) return true;
  return false;
}

}  // namespace

void prepare_web_engine_environment(int argc, char** argv) {
  const bool own_switches =
      qEnvironmentVariableIsSet(chromium_flags) || has_web_engine_arguments(argc, argv);
  const bool sandbox_settled = geteuid() != 0 || qEnvironmentVariableIsSet(disable_sandbox) ||
                               qgetenv(chromium_flags).contains("--no-sandbox");
  if (!own_switches) {
    // Chromium's own lines (level 3: fatal only) bury the program's one-line messages.
    qputenv(chromium_flags, sandbox_settled ? "--log-level=3" : "--log-level=3 --no-sandbox");
    added_flags = true;
  } else if (!sandbox_settled) {
    // The person's switches stay as they are (the web engine drops the command line's when the
    // variable is set, and says so when its own variable turns the sandbox off).
    qputenv(disable_sandbox, "1");
    added_sandbox = true;
  }
  // The multi-line report of the graphics set-up and Chromium's switches at every start.
  if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext=false"));
}

std::vector<std::string> environment_as_given() {
  const auto is = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
           entry[name.size()] == '=';
  };
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if ((added_flags && is(text, chromium_flags)) || (added_sandbox && is(text, disable_sandbox)))
      continue;
    entries.emplace_back(text);
  }
  return entries;
}

QWebEngineProfile* make_web_profile(const QString& identifier, const QString& name) {
  // The application data location is <data home>/<organisation>/<application>; for the making of
  // the profile it reads <data home>/<identifier>/web, the profile's own folder.
  const QString organisation = QCoreApplication::organizationName();
  const QString application = QCoreApplication::applicationName();
  QCoreApplication::setOrganizationName(identifier);
  QCoreApplication::setApplicationName(QStringLiteral("web"));
  auto* profile = new QWebEngineProfile(name);
  QCoreApplication::setOrganizationName(organisation);
  QCoreApplication::setApplicationName(application);
  if (const QString folder = web_profile_folder(identifier); !folder.isEmpty())
    profile->setPersistentStoragePath(folder);
  if (const QString folder = cache_folder(identifier); !folder.isEmpty())
    profile->setCachePath(folder);
  return profile;
}

}  // namespace vellora::platform
