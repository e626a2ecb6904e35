#pragma once
// What the person sees and the diagnostics written while updating.

#include <QString>

namespace vellora::updates {

// The tray menu item's texts.
QString menu_idle();
QString menu_checking();
QString menu_waiting(const QString& version);
QString menu_updating();  // also the bar's button while the restart starts

struct Notification {
  QString title;
  QString body;
};
Notification up_to_date_notification(const QString& running_version);
Notification ready_notification(const QString& version);
Notification check_failed_notification();
Notification install_failed_notification();

// Standard-error lines, without the line end.
QString check_failed_line(const QString& error);
QString install_failed_line(const QString& error);

// The page script that shows the update bar in the main window's page. `force` shows it even
// in a tab where the person chose "Later" for this version.
QString update_bar_script(const QString& version, bool force);

// A JavaScript string literal for `text` (JSON escaping); two quotes when `text` holds a lone
// surrogate and so has no UTF-8 form.
QString js_string(const QString& text);

}  // namespace vellora::updates
