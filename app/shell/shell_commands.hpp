// The shell's own page commands: new-ticket and sign-in notices, the page's look, printing, and the
// first-run workspace choice.
#pragma once

#include "bridge/registry.hpp"
#include "bridge/shell_state.hpp"
#include "platform/notifications.hpp"
#include "shell/settings.hpp"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace vellora::shell {

struct StrellTicket {
  QString number;
  std::optional<QString> customer;
  std::optional<QString> status;
};

// The `tickets` argument: an array of tickets, each an object {number, customer?, status?} (other
// keys ignored) or an array [number, customer, status].
std::expected<std::vector<StrellTicket>, QString> tickets_arg(const bridge::Call& call);

struct NotificationText {
  QString title;
  QString body;
};

// The notice for a list of new tickets; nothing for an empty list.
std::optional<NotificationText> strell_notification(const std::vector<StrellTicket>& tickets);

struct ShellCommandContext {
  bridge::Shell& shell;
  const Settings& settings;
  platform::Notifier& notifier;
  // Sets every open web-view window's theme (dark for night).
  std::function<void(bool night)> set_window_theme;
  // Starts the program again with the same arguments and ends this process.
  std::function<void()> restart;
};

void register_shell_commands(bridge::Registry& registry, ShellCommandContext context);

}  // namespace vellora::shell
