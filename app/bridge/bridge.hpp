// The command bridge of one page: one QWebChannel and one bridge object per page, so every call is
// known by its window. Each call is checked against the capability table for the window's label and
// the page's current address before the registry sees it.
#pragma once

#include "bridge/registry.hpp"
#include "config/capability.hpp"

#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace vellora::bridge {

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QString window_label, QWebEnginePage* page, const config::CapabilityTable& table,
         const Registry& registry);

  // Called by the page script through the channel. `args` is the JSON text of the argument object.
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args);

 Q_SIGNALS:
  // ok: payload is the result's JSON text; otherwise payload is the error text. A long result
  // comes as pieces first: its text is the pieces of answer_part, in order, followed by payload.
  void answered(const QString& id, bool ok, const QString& payload);
  void answer_part(const QString& id, const QString& piece);

 private:
  void answer_long(const QString& id, nlohmann::json value);
  void send_pieces(const QString& id, std::shared_ptr<const std::string> text, std::size_t from);

  QString m_window;
  QWebEnginePage* m_page;
  const config::CapabilityTable& m_table;
  const Registry& m_registry;
};

// Gives `page` its channel, bridge object and the page-side script (main frame only).
void attach_bridge(QWebEnginePage* page, const QString& window_label,
                   const config::CapabilityTable& table, const Registry& registry);

}  // namespace vellora::bridge
