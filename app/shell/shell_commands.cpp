#include "shell/shell_commands.hpp"

#include "bridge/messages.hpp"
#include "shell/messages.hpp"
#include "shell/tray.hpp"

#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineView>

namespace vellora::shell {

namespace {

// One ticket element; `error` is the decoder message.
std::expected<StrellTicket, QString> decode_ticket(const nlohmann::json& value) {
  static constexpr const char* expected_struct = "struct StrellTicket";
  const auto optional_text =
      [](const nlohmann::json& field,
         const char* name) -> std::expected<std::optional<QString>, QString> {
    if (field.is_null()) return std::optional<QString>();
    if (!field.is_string())
      return std::unexpected(
          QStringLiteral("%1 for field `%2`")
              .arg(bridge::invalid_type(field, "a string"), QString::fromLatin1(name)));
    return std::optional<QString>(QString::fromStdString(field.get<std::string>()));
  };
  StrellTicket ticket;
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected(
          QStringLiteral("invalid length %1, expected struct StrellTicket with 3 elements")
              .arg(value.size()));
    if (!value[0].is_string()) return std::unexpected(bridge::invalid_type(value[0], "a string"));
    ticket.number = QString::fromStdString(value[0].get<std::string>());
    auto customer = optional_text(value[1], "customer");
    auto status = optional_text(value[2], "status");
    if (!customer) return std::unexpected(customer.error());
    if (!status) return std::unexpected(status.error());
    ticket.customer = *customer;
    ticket.status = *status;
    return ticket;
  }
  if (!value.is_object()) return std::unexpected(bridge::invalid_type(value, expected_struct));
  const auto number = value.find("number");
  if (number == value.end()) return std::unexpected(QStringLiteral("missing field `number`"));
  if (!number->is_string())
    return std::unexpected(
        QStringLiteral("%1 for field `number`").arg(bridge::invalid_type(*number, "a string")));
  ticket.number = QString::fromStdString(number->get<std::string>());
  for (const auto& [name, slot] :
       {std::pair{"customer", &ticket.customer}, std::pair{"status", &ticket.status}}) {
    const auto field = value.find(name);
    if (field == value.end()) continue;
    auto text = optional_text(*field, name);
    if (!text) return std::unexpected(text.error());
    *slot = *text;
  }
  return ticket;
}

}  // namespace

std::expected<std::vector<StrellTicket>, QString> tickets_arg(const bridge::Call& call) {
  const QString key = QStringLiteral("tickets");
  if (const auto dup = call.args.duplicates.find("tickets"); dup != call.args.duplicates.end())
    return std::unexpected(bridge::messages::invalid_args(
        key, call.command,
        QStringLiteral("duplicate field `%1`").arg(QString::fromStdString(dup->second))));
  const auto it = call.args.object.find("tickets");
  if (it == call.args.object.end())
    return std::unexpected(bridge::messages::invalid_args(
        key, call.command, QStringLiteral("missing required key `tickets`")));
  if (!it->is_array())
    return std::unexpected(
        bridge::messages::invalid_args(key, call.command, bridge::invalid_type(*it, "a sequence")));
  std::vector<StrellTicket> tickets;
  for (const auto& element : *it) {
    auto ticket = decode_ticket(element);
    if (!ticket)
      return std::unexpected(bridge::messages::invalid_args(key, call.command, ticket.error()));
    tickets.push_back(std::move(*ticket));
  }
  return tickets;
}

std::optional<NotificationText> strell_notification(const std::vector<StrellTicket>& tickets) {
  if (tickets.empty()) return std::nullopt;
  if (tickets.size() == 1) {
    const StrellTicket& ticket = tickets.front();
    QStringList parts;
    if (ticket.customer) parts.push_back(*ticket.customer);
    if (ticket.status) parts.push_back(*ticket.status);
    return NotificationText{messages::one_ticket_title(ticket.number),
                            parts.join(QString::fromUtf16(messages::ticket_body_separator))};
  }
  QStringList numbers;
  for (std::size_t i = 0; i < tickets.size() && i < 4; ++i) numbers.push_back(tickets[i].number);
  return NotificationText{messages::many_tickets_title(qsizetype(tickets.size())),
                          numbers.join(QString::fromLatin1(messages::ticket_numbers_separator))};
}

void register_shell_commands(bridge::Registry& registry, ShellCommandContext context) {
  auto ctx = std::make_shared<ShellCommandContext>(std::move(context));

  registry.add(QStringLiteral("strell_new"), [ctx](const bridge::Call& call) {
    auto tickets = tickets_arg(call);
    if (!tickets) return call.respond.reject(tickets.error());
    if (ctx->shell.notify)
      if (const auto text = strell_notification(*tickets))
        ctx->notifier.show(text->title, text->body);
    call.respond.resolve();
  });

  registry.add(QStringLiteral("strell_signed_in"), [ctx](const bridge::Call& call) {
    ctx->shell.signed_out.store(false);
    call.respond.resolve();
  });

  registry.add(QStringLiteral("strell_signed_out"), [ctx](const bridge::Call& call) {
    if (ctx->shell.notify && !ctx->shell.signed_out.exchange(true))
      ctx->notifier.show(messages::signed_out_title(), messages::signed_out_body());
    call.respond.resolve();
  });

  registry.add(QStringLiteral("page_theme"), [ctx](const bridge::Call& call) {
    auto night = bridge::bool_arg(call, "night");
    if (!night) return call.respond.reject(night.error());
    ctx->shell.night = *night;
    if (ctx->set_window_theme) ctx->set_window_theme(*night);
    call.respond.resolve();
  });

  registry.add(QStringLiteral("print_page"), [](const bridge::Call& call) {
    QWebEngineView* view = call.caller.page ? QWebEngineView::forPage(call.caller.page) : nullptr;
    if (view != nullptr) {
      // The printer must outlive both the dialog and the print job that it starts.
      auto printer = std::make_shared<QPrinter>();
      auto* dialog = new QPrintDialog(printer.get(), view->window());
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      QObject::connect(dialog, &QDialog::accepted, view, [view, printer] {
        auto done = std::make_shared<QMetaObject::Connection>();
        *done = QObject::connect(view, &QWebEngineView::printFinished, view,
                                 [printer, done](bool) { QObject::disconnect(*done); });
        view->print(printer.get());
      });
      dialog->open();
    }
    call.respond.resolve();
  });

  registry.add(QStringLiteral("choose_workspace"), [ctx](const bridge::Call& call) {
    auto workspace = bridge::string_arg(call, "workspace");
    if (!workspace) return call.respond.reject(workspace.error());
    if (*workspace != QLatin1String("live") && *workspace != QLatin1String("demo"))
      return call.respond.resolve();
    // The page's call gets no answer: this process ends.
    switch_workspace(ctx->settings, *workspace == QLatin1String("demo"), ctx->restart);
  });
}

}  // namespace vellora::shell
