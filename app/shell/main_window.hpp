// The main window (label `main`): the start page first, then the workspace.
#pragma once

#include "bridge/rule_page.hpp"

#include <QMainWindow>
#include <QSize>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace vellora::shell {

inline constexpr char main_window_label[] = "main";
inline constexpr QSize main_window_size{1600, 960};
inline constexpr QSize main_window_minimum{960, 600};

// Screens smaller than this (in logical units) open the main window maximised.
bool opens_maximised(QSize logical_screen);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(QWebEngineProfile* profile, QWidget* parent = nullptr);

  QWebEngineView* view() const { return m_view; }
  bridge::RulePage* page() const { return m_page; }

  // Centres the window on its screen, maximises it there when the screen is small, and shows it.
  void fit_and_show();
  // Un-minimises, shows and focuses the window.
  void bring_forward();

 private:
  QWebEngineView* m_view;
  bridge::RulePage* m_page;
};

}  // namespace vellora::shell
