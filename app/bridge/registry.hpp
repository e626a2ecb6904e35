// The command registry: pages call the program by command name with an object of named arguments
// and get back a JSON value or an error text. The capability check has already admitted the call.
#pragma once

#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace vellora::bridge {

using Answer = std::expected<nlohmann::json, QString>;

// The answer channel of one call: the first answer is delivered, later ones are dropped.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Responder(Sink sink);
  void resolve(nlohmann::json value = nullptr) const;
  void reject(const QString& error) const;
  bool answered() const;

 private:
  struct State {
    Sink sink;
    bool answered = false;
  };
  std::shared_ptr<State> m_state;
};

struct Caller {
  QString window;                 // the label of the window that holds the page
  QPointer<QWebEnginePage> page;  // the calling page; null once it is gone
};

// Arguments as the page sent them: one JSON object. Duplicate keys are remembered while parsing
// (the JSON value itself keeps only one of them): argument name -> the field given twice.
struct CallArgs {
  nlohmann::json object = nlohmann::json::object();
  std::map<std::string, std::string> duplicates;
};

// Parses the argument text of a call. An empty text is no arguments.
std::expected<CallArgs, QString> parse_call_args(const QString& command, const QString& text);

struct Call {
  QString command;
  CallArgs args;
  Caller caller;
  Responder respond;
};

class Registry {
 public:
  using Handler = std::function<void(const Call&)>;

  void add(const QString& name, Handler handler);
  bool knows(const QString& name) const { return m_handlers.contains(name); }
  // Whether the name is a registered command (exact, case-sensitive). When it is, the handler runs
  // and answers on call.respond, now or later.
  bool invoke_handler(const Call& call) const;

 private:
  std::map<QString, Handler> m_handlers;
};

// Argument decoders. Each failure is the bridge's argument error, naming the key and the command.
std::expected<bool, QString> bool_arg(const Call& call, const char* key);
std::expected<QString, QString> string_arg(const Call& call, const char* key);

// Decoder messages shared with the command bodies' own decoders.
QString describe_json(const nlohmann::json& value);
QString invalid_type(const nlohmann::json& value, const char* expected);

}  // namespace vellora::bridge
