// The computer link as the program runs it: the pool for blocking work, the seal of the device key,
// the link's parts wired to the program's windows, logs and folders, the link's page commands, and
// the start at set-up (computer.json loaded, the call loop started when it held a link).
#pragma once

#include "core/maps.hpp"
#include "link/desk.hpp"
#include "link/key_seal.hpp"
#include "link/link_app.hpp"
#include "link/own_windows.hpp"
#include "shell/registry.hpp"

#include <QCoro/QCoroTask>
#include <QString>
#include <QObject>
#include <QThreadPool>
#include <memory>
#include <string>

namespace vellora::link {

class ProgramLink {
 public:
  ProgramLink(desk::Station station, QString identifier, OwnWindows& windows,
              maps::LineSink diagnostics);
  ~ProgramLink();
  ProgramLink(const ProgramLink&) = delete;
  ProgramLink& operator=(const ProgramLink&) = delete;

  std::shared_ptr<const LinkApp> app() const { return m_app; }
  QThreadPool* pool() { return &m_pool; }
  const std::shared_ptr<KeySeal>& key_seal() const { return m_seal; }

  // `desk_link`, `desk_linked` and `desk_unlink`.
  void register_commands(shell::Registry& registry, std::string version);

  // Finds the key seal's secret, loads computer.json into the Desk and starts the call loop when
  // a link was loaded.
  QCoro::Task<> start();

 private:
  QString m_identifier;
  // The sealing secret is looked up on this object's (the GUI) thread.
  QObject m_finder_thread;
  QThreadPool m_pool;
  std::shared_ptr<KeySeal> m_seal = std::make_shared<KeySeal>();
  std::shared_ptr<LinkApp> m_app = std::make_shared<LinkApp>();
  OwnWindows& m_windows;
};

}  // namespace vellora::link
