// The computer link as the program runs it: the link's parts wired to the program's pool, key
// seal, windows, logs and folders, its page commands, and the call loop.
#pragma once

#include "bridge/registry.hpp"
#include "core/maps.hpp"
#include "link/desk.hpp"
#include "link/key_seal.hpp"
#include "link/link_app.hpp"
#include "link/own_windows.hpp"
#include "link/setup_commands.hpp"

#include <QCoro/QCoroTask>
#include <QString>
#include <QThreadPool>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace vellora::link {

class ProgramLink {
 public:
  ProgramLink(desk::Station station, QString identifier, OwnWindows& windows, QThreadPool* pool,
              std::shared_ptr<const KeySeal> seal, maps::LineSink diagnostics);
  ProgramLink(const ProgramLink&) = delete;
  ProgramLink& operator=(const ProgramLink&) = delete;

  std::shared_ptr<const LinkApp> app() const { return m_app; }

  // `desk_link`, `desk_linked` and `desk_unlink`.
  void register_commands(bridge::Registry& registry, std::string version);
  // The workspace set-up commands and the picked folder kept in `grant`; the folder chooser opens
  // over the window `main_window` gives, when there is one.
  void register_setup_commands(bridge::Registry& registry, computer::Grant grant,
                               std::function<QWidget*()> main_window);

  // The call loop, for a link loaded from computer.json at set-up.
  void start_call_loop();

 private:
  std::shared_ptr<LinkApp> m_app = std::make_shared<LinkApp>();
  OwnWindows& m_windows;
};

}  // namespace vellora::link
