/*
 * Builds the main window around one web view and its page, and places it on the screen at the
 * start or brings it back later.
 */
#include "shell/main_window.hpp"

#include "shell/messages.hpp"

#include <QScreen>

namespace vellora::shell {

// One short side is enough: 1600 x 1200 opens maximised because 1600 is below 1640, while 1920 x
// 1080 does not.
bool opens_maximised(QSize logical_screen) {
  return logical_screen.width() < 1640 || logical_screen.height() < 1000;
}

MainWindow::MainWindow(QWebEngineProfile* profile, QWidget* parent)
    : QMainWindow(parent),
      m_view(new QWebEngineView(this)),
      m_page(new bridge::RulePage(profile, m_view)) {
  setWindowTitle(messages::window_title());
  m_view->setPage(m_page);
  setCentralWidget(m_view);
  resize(main_window_size);
  setMinimumSize(main_window_minimum);
}

void MainWindow::fit_and_show() {
  if (QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    QRect frame(QPoint(), size());
    frame.moveCenter(area.center());
    // Moved before maximising, so that the window is maximised on this screen.
    move(frame.topLeft());
    // QScreen sizes are already in logical units (device pixels divided by the scale factor).
    if (opens_maximised(screen->size())) {
      showMaximized();
      return;
    }
  }
  show();
}

void MainWindow::bring_forward() {
  // Clears the minimised bit alone; a maximised bit survives for the next test.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  if (isMaximized())
    showMaximized();
  else
    show();
  raise();
  activateWindow();
}

}  // namespace vellora::shell
