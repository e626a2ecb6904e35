#include "shell/page_script.hpp"

#include "config/page_scheme.hpp"

#include <QFile>
#include <QRegularExpression>
#include <map>
#include <nlohmann/json.hpp>

namespace vellora::shell {

namespace {
// JSON text is also a JavaScript literal; escaping keeps any address inside its string.
QString json_text(const nlohmann::json& value) {
  return QString::fromStdString(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
}  // namespace

QString page_script_source(const PageScriptValues& values) {
  QFile file(QStringLiteral(":/shell/page_script.js"));
  if (!file.open(QIODevice::ReadOnly)) qFatal("page script missing");
  QString source = QString::fromUtf8(file.readAll());
  const auto text = [](const QString& s) { return json_text(s.toStdString()); };
  const std::map<QString, QString> values_by_marker{
      {QStringLiteral("TARGET"), text(values.target)},
      {QStringLiteral("FIRST_RUN"), json_text(values.first_run)},
      {QStringLiteral("MENU_SHORTCUTS"), json_text(values.menu_shortcuts)},
      {QStringLiteral("VERSION"), text(values.version)},
      {QStringLiteral("LIVE_HOST"), text(values.hosts.live)},
      {QStringLiteral("SOLUTIONS_HOST"), text(values.hosts.solutions)},
      {QStringLiteral("LEDRA_HOSTS"),
       json_text(nlohmann::json::array({values.hosts.live.toStdString(),
                                        values.hosts.solutions.toStdString(),
                                        values.hosts.demo.toStdString()}))},
      {QStringLiteral("LOCAL_SCHEME"), json_text(config::page_scheme)},
  };
  // One pass over the template, so a value that happens to look like a marker stays as it is.
  static const QRegularExpression marker(QStringLiteral(R"(/\*([A-Z_]+)\*/)"));
  QString out;
  qsizetype last = 0;
  for (auto it = marker.globalMatch(source); it.hasNext();) {
    const auto match = it.next();
    const auto value = values_by_marker.find(match.captured(1));
    if (value == values_by_marker.end()) continue;
    out += QStringView(source).mid(last, match.capturedStart() - last);
    out += value->second;
    last = match.capturedEnd();
  }
  out += QStringView(source).mid(last);
  return out;
}

QWebEngineScript page_script(const PageScriptValues& values) {
  QWebEngineScript script;
  script.setName(QStringLiteral("vellora-page"));
  script.setSourceCode(page_script_source(values));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace vellora::shell
