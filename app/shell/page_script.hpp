// The main window's page script with the values of this run written in.
#pragma once

#include "config/capability.hpp"

#include <QString>
#include <QWebEngineScript>

namespace vellora::shell {

struct PageScriptValues {
  QString target;  // the workspace address, as normalised
  bool first_run = false;
  bool menu_shortcuts = false;  // printing is left to the page on this system
  QString version;
  config::Hosts hosts;
};

QString page_script_source(const PageScriptValues& values);
QWebEngineScript page_script(const PageScriptValues& values);

}  // namespace vellora::shell
