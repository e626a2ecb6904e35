/*
 * Turns the argument text of a page call into checked values and carries the call to its handler.
 * parse_call_args builds the CallArgs that goes into a Call, invoke_handler finds and runs the
 * handler, and the handler can read its arguments with bool_arg and string_arg before answering
 * through call.respond. Failures travel back as error text in std::expected.
 */
#include "bridge/registry.hpp"

#include "bridge/messages.hpp"

#include <set>
#include <vector>

namespace vellora::bridge {

// Copies of a Responder share one State, so a handler may keep a copy and answer after it has
// returned, and an answer through one copy settles the call for the others.
Responder::Responder(Sink sink) : m_state(std::make_shared<State>(State{std::move(sink), false})) {}

void Responder::resolve(nlohmann::json value) const {
  if (m_state->answered) return;
  // The flag is set before the sink runs, so a sink that comes back to this responder finds the
  // call already answered.
  m_state->answered = true;
  m_state->sink(Answer(std::move(value)));
}

void Responder::reject(const QString& error) const {
  if (m_state->answered) return;
  m_state->answered = true;
  m_state->sink(std::unexpected(error));
}

bool Responder::answered() const {
  return m_state->answered;
}

std::expected<CallArgs, QString> parse_call_args(const QString& command, const QString& text) {
  CallArgs args;
  // Blank text gives the default CallArgs with an empty object, so a decoder then reports a
  // missing key, not a JSON error.
  if (text.trimmed().isEmpty()) return args;
  // nlohmann keeps the last of two equal keys, so duplicates are caught during the parse.
  std::vector<std::set<std::string>> open_objects;
  // The stack holds one key set per open object, so the same key in two different objects is no
  // duplicate. The key last seen at depth 1 is the argument being read: {"a":{"x":1,"x":2}}
  // records a -> x, and {"a":1,"a":2} records a -> a.
  std::string current_argument;
  auto on_event = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == E::key && !open_objects.empty()) {
      const std::string key = parsed.get<std::string>();
      if (open_objects.size() == 1) current_argument = key;
      if (!open_objects.back().insert(key).second)
        args.duplicates.try_emplace(current_argument, key);
    }
    // True keeps the parsed value; the callback watches the parse and drops nothing from it.
    return true;
  };
  const QByteArray utf8 = text.toUtf8();
  // The final false turns exceptions off, so a syntax error comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(utf8.begin(), utf8.end(), on_event, false);
  if (value.is_discarded())
    return std::unexpected(QStringLiteral("invalid args for command `%1`: not JSON").arg(command));
  if (!value.is_object())
    return std::unexpected(QStringLiteral("invalid args for command `%1`: %2")
                               .arg(command, invalid_type(value, "a map")));
  args.object = std::move(value);
  return args;
}

// Adding a name a second time replaces its earlier handler.
void Registry::add(const QString& name, Handler handler) {
  m_handlers.insert_or_assign(name, std::move(handler));
}

// For an unknown name nothing is sent on call.respond, so the caller has to answer. True means the
// handler ran, not that an answer exists yet.
bool Registry::invoke_handler(const Call& call) const {
  const auto it = m_handlers.find(call.command);
  if (it == m_handlers.end()) return false;
  it->second(call);
  return true;
}

QString describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return QStringLiteral("null");
    case nlohmann::json::value_t::boolean:
      return QStringLiteral("boolean `%1`")
          .arg(value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false"));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return QStringLiteral("integer `%1`").arg(QString::fromStdString(value.dump()));
    case nlohmann::json::value_t::number_float:
      return QStringLiteral("floating point `%1`").arg(QString::fromStdString(value.dump()));
    case nlohmann::json::value_t::string:
      // dump() writes a string with its own double quotes and escapes, so no backticks are put
      // around it.
      return QStringLiteral("string %1").arg(QString::fromStdString(value.dump()));
    case nlohmann::json::value_t::array:
      return QStringLiteral("sequence");
    case nlohmann::json::value_t::object:
      return QStringLiteral("map");
    default:
      return QStringLiteral("value");
  }
}

QString invalid_type(const nlohmann::json& value, const char* expected) {
  return QStringLiteral("invalid type: %1, expected %2")
      .arg(describe_json(value), QString::fromLatin1(expected));
}

namespace {

// Checks for a duplicate, then a missing key, then the type, and reports the first failure. The
// type test has to come before get<T>(), which throws on a mismatch. A key given as null counts as
// present and fails as "invalid type: null".
template <class T>
std::expected<T, QString> typed_arg(const Call& call, const char* key, const char* expected,
                                    bool (nlohmann::json::*is_type)() const noexcept) {
  const QString name = QString::fromLatin1(key);
  // A duplicate deep inside an argument fails the whole argument: for a -> x the message names a
  // as the key and x as the field.
  if (const auto dup = call.args.duplicates.find(key); dup != call.args.duplicates.end())
    return std::unexpected(messages::invalid_args(
        name, call.command,
        QStringLiteral("duplicate field `%1`").arg(QString::fromStdString(dup->second))));
  const auto it = call.args.object.find(key);
  if (it == call.args.object.end())
    return std::unexpected(messages::invalid_args(
        name, call.command, QStringLiteral("missing required key `%1`").arg(name)));
  if (!((*it).*is_type)())
    return std::unexpected(messages::invalid_args(name, call.command, invalid_type(*it, expected)));
  return it->template get<T>();
}

}  // namespace

std::expected<bool, QString> bool_arg(const Call& call, const char* key) {
  return typed_arg<bool>(call, key, "a boolean", &nlohmann::json::is_boolean);
}

std::expected<QString, QString> string_arg(const Call& call, const char* key) {
  auto text = typed_arg<std::string>(call, key, "a string", &nlohmann::json::is_string);
  if (!text) return std::unexpected(text.error());
  return QString::fromStdString(*text);
}

}  // namespace vellora::bridge
