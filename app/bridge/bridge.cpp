#include "bridge/bridge.hpp"

#include "bridge/messages.hpp"
#include "core/bridge.hpp"

#include <QFile>
#include <QFutureWatcher>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <vector>

namespace vellora::bridge {

namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("resource %s missing", qPrintable(path));
  return QString::fromUtf8(file.readAll());
}

// The channel turns every message into JSON text on the window thread, and a 56 MB answer (a
// 40 MiB set-up read in base64) held the thread for over a second. Answers whose text may be
// longer than `long_answer` are therefore written on a worker thread and handed over in pieces of
// `piece_bytes`, one piece per turn of the event loop, so other pages' calls are answered between
// them.
constexpr std::size_t long_answer = 1024 * 1024;
constexpr std::size_t piece_bytes = 128 * 1024;

// Whether the JSON text of `value` is longer than `limit` bytes, judged from its strings, keys and
// elements without writing it (escapes only make the text longer, so a "no" may be a little
// longer than the limit).
bool longer_than(const nlohmann::json& value, const std::size_t limit) {
  std::size_t size = 0;
  std::vector<const nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    const nlohmann::json& v = *todo.back();
    todo.pop_back();
    if (v.is_string()) {
      size += v.get_ref<const std::string&>().size() + 2;
    } else if (v.is_object()) {
      for (const auto& [key, member] : v.items()) {
        size += key.size() + 4;
        todo.push_back(&member);
      }
    } else if (v.is_array()) {
      for (const nlohmann::json& element : v) {
        size += 1;
        todo.push_back(&element);
      }
    } else {
      size += 8;
    }
    if (size > limit) return true;
  }
  return false;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length of the piece of `text` from `from`: at most `piece_bytes`, ending on a character's
// end, so each piece is whole UTF-8.
std::size_t piece_length(const std::string& text, const std::size_t from) {
  std::size_t length = std::min(piece_bytes, text.size() - from);
  if (from + length == text.size()) return length;
  while (length > 0 && (static_cast<unsigned char>(text[from + length]) & 0xC0) == 0x80) --length;
  return length;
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
    if (!answer) return Q_EMIT self->answered(id, false, answer.error());
    if (longer_than(*answer, long_answer)) return self->answer_long(id, std::move(*answer));
    Q_EMIT self->answered(id, true, QString::fromStdString(json_text(*answer)));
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

void Bridge::answer_long(const QString& id, nlohmann::json value) {
  auto* writing = new QFutureWatcher<std::shared_ptr<const std::string>>(this);
  connect(writing, &QFutureWatcherBase::finished, this, [this, writing, id] {
    writing->deleteLater();
    send_pieces(id, writing->result(), 0);
  });
  writing->setFuture(QtConcurrent::run([value = std::move(value)] {
    return std::make_shared<const std::string>(json_text(value));
  }));
}

void Bridge::send_pieces(const QString& id, std::shared_ptr<const std::string> text,
                         const std::size_t from) {
  const std::size_t length = piece_length(*text, from);
  const QString piece = QString::fromUtf8(text->data() + from, qsizetype(length));
  if (from + length == text->size()) return Q_EMIT answered(id, true, piece);
  Q_EMIT answer_part(id, piece);
  // Queued, so whatever else waits on the event loop runs before the next piece; a bridge that
  // has gone takes its queued pieces with it.
  QMetaObject::invokeMethod(
      this, [this, id, text, next = from + length] { send_pieces(id, text, next); },
      Qt::QueuedConnection);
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
