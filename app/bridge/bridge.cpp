#include "bridge/bridge.hpp"

#include "bridge/messages.hpp"
#include "core/bridge.hpp"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace vellora::bridge {

namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("resource %s missing", qPrintable(path));
  return QString::fromUtf8(file.readAll());
}

const QString& bridge_script_source() {
  static const QString source =
      QStringLiteral("(function () {\nconst BRIDGE = \"%1\";\n").arg(page_bridge) +
      read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") +
      read_resource(QStringLiteral(":/bridge/bridge.js")) + QStringLiteral("\n})();\n");
  return source;
}

}  // namespace

Bridge::Bridge(QString window_label, QWebEnginePage* page, const config::CapabilityTable& table,
               const Registry& registry)
    : QObject(page),
      m_window(std::move(window_label)),
      m_page(page),
      m_table(table),
      m_registry(registry) {}

void Bridge::invoke(const QString& id, const QString& command, const QString& args) {
  QPointer<Bridge> self(this);
  Responder respond([self, id](Answer answer) {
    if (!self) return;
    if (answer)
      Q_EMIT self->answered(id, true,
                            QString::fromStdString(answer->dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace)));
    else
      Q_EMIT self->answered(id, false, answer.error());
  });
  const std::string name = command.toStdString();
  // A name the table does not list is left to the registry, which reports it as not found.
  if (m_table.knows(name) && !m_table.admits(name, m_window, m_page->url()))
    return respond.reject(config::refusal_text(name));
  if (!m_registry.knows(command)) return respond.reject(messages::command_not_found(command));
  auto parsed = parse_call_args(command, args);
  if (!parsed) return respond.reject(parsed.error());
  m_registry.invoke_handler(Call{command, std::move(*parsed), Caller{m_window, m_page}, respond});
}

void attach_bridge(QWebEnginePage* page, const QString& window_label,
                   const config::CapabilityTable& table, const Registry& registry) {
  auto* channel = new QWebChannel(page);
  channel->registerObject(QString(page_bridge), new Bridge(window_label, page, table, registry));
  page->setWebChannel(channel);

  QWebEngineScript script;
  script.setName(QStringLiteral("vellora-bridge"));
  script.setSourceCode(bridge_script_source());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace vellora::bridge
