// The commands with which the workspace sets itself up from the person's files: what it may know
// of the link (`desk_state`), the search through the open folders (`desk_scan`), reading one file
// found there (`desk_read`), showing one in the file manager (`desk_show`), and the one folder
// picked for set-up without a link (`computer_pick`, `computer_read`) kept in `computer::Grant`.
//
// Thread-safety: the commands run on the GUI thread; their file work runs on the link's blocking
// pool, except `computer_read`, which answers at once and reads on the thread that delivers page
// commands. `computer::Grant` may be used from any thread.
#pragma once

#include "bridge/registry.hpp"
#include "link/link_app.hpp"
#include "platform/folder_chooser.hpp"
#include "vellora/agent/scope.hpp"
#include "vellora/agent/setup_walk.hpp"

#include <QCoro/QCoroTask>
#include <QString>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace computer {

// The folder picked last for set-up, in memory only: empty at start, replaced by each pick.
// Copies share it.
class Grant {
 public:
  // A copy of what it holds, or "Try again." once a holder has failed.
  std::expected<std::optional<desk::SetupScope>, QString> copy() const;
  // Puts `scope` in place of what it held (an earlier folder is forgotten).
  std::expected<void, QString> replace(desk::SetupScope scope) const;

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> broken = false;
    std::optional<desk::SetupScope> scope;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace computer

namespace vellora::link {

using platform::ChosenFolders;

struct SetupParts {
  std::shared_ptr<const LinkApp> app;
  computer::Grant grant;
  // The calling window's API base, or why there is none.
  std::function<std::expected<std::string, QString>(const bridge::Call&)> base_of;
  // The folder chooser for one folder, with its title and start folder (empty: the home folder).
  std::function<QCoro::Task<ChosenFolders>(QString title, QString start)> choose_folder;
  // Shows `target` selected in its folder in the file manager: nothing, or why it can't.
  std::function<QCoro::Task<std::optional<QString>>(std::filesystem::path target)> show_item;
};

// The state object of `desk_state` for a window whose API base is `base`.
std::expected<nlohmann::json, QString> desk_state(const LinkApp& app,
                                                  const std::expected<std::string, QString>& base);

// An answer of a set-up task: a value for the page, or its error text. (A plain std::expected
// can't be a task's result with g++ 12.)
struct SetupAnswer {
  std::optional<QString> error;
  nlohmann::json value;
};

QCoro::Task<SetupAnswer> desk_scan(std::shared_ptr<const LinkApp> app,
                                   desk::ScanLimits limits = {});
QCoro::Task<SetupAnswer> desk_read(std::shared_ptr<const LinkApp> app, std::string path);
QCoro::Task<SetupAnswer> desk_show(SetupParts parts, std::string path);
QCoro::Task<SetupAnswer> computer_pick(SetupParts parts);
std::expected<nlohmann::json, QString> computer_read(const SetupParts& parts,
                                                     const std::string& rel);

// The scan object for the page.
nlohmann::json scan_object(const desk::ScanResult& result);

// Registers `desk_state`, `desk_scan`, `desk_read`, `desk_show`, `computer_pick` and
// `computer_read`.
void register_setup_commands(bridge::Registry& registry, SetupParts parts);

}  // namespace vellora::link
