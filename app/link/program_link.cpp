#include "link/program_link.hpp"

#include "link/action_log.hpp"
#include "link/client.hpp"
#include "link/computer_access.hpp"
#include "link/computer_json.hpp"
#include "link/linking.hpp"
#include "link/messages.hpp"
#include "link/question.hpp"
#include "platform/file_manager.hpp"
#include "platform/folder_chooser.hpp"
#include "platform/folders.hpp"

#include <QPointer>

namespace vellora::link {

namespace {

// The calling window's API base.
std::expected<std::string, QString> call_base(const bridge::Call& call) {
  auto base = workspace_base(call.caller.page.data());
  if (!base) return std::unexpected(base.error());
  return base->toStdString();
}

}  // namespace

ProgramLink::ProgramLink(desk::Station station, QString identifier, OwnWindows& windows,
                         QThreadPool* pool, std::shared_ptr<const KeySeal> seal,
                         maps::LineSink diagnostics)
    : m_windows(windows) {
  LinkApp& a = *m_app;
  a.station = station;
  a.pool = pool;
  const QString id = std::move(identifier);
  a.folders = [id]() -> std::expected<AppFolders, QString> {
    const QString data = platform::data_folder(id);
    const QString config = platform::config_folder(id);
    if (data.isEmpty() || config.isEmpty())
      return std::unexpected(QString::fromLatin1(messages::no_data_folder));
    return AppFolders{data.toStdString(), config.toStdString()};
  };
  a.store_question = [station](desk::Question question) {
    return store_question(station, std::move(question));
  };
  OwnWindows* own = &windows;
  a.open_question_window = [own, station](std::string_view detail) {
    return open_question_window(*own, station, question_lines(detail));
  };
  a.close_question = [own, station](const std::optional<std::string>& question_id,
                                    const std::string& text) {
    close_question(*own, station, question_id, text);
  };
  a.log_action = [id](std::string_view kind, nlohmann::json data) {
    return log_action(id, kind, std::move(data));
  };
  a.save_computer_json = [station, id, seal] {
    return save_computer_json(*station.desk, id, *seal);
  };
  a.ready_to_seal = [seal] { return seal->ready_to_seal(); };
  a.desk_client = [] { return desk_client(); };
  a.device_name = [] { return device_name().toStdString(); };
  a.diagnostics = std::move(diagnostics);
}

void ProgramLink::register_commands(bridge::Registry& registry, std::string version) {
  OwnWindows* own = &m_windows;
  register_link_commands(registry, m_app, call_base, std::move(version),
                         [own] { close_computer_window(*own); });
}

void ProgramLink::register_setup_commands(bridge::Registry& registry, computer::Grant grant,
                                          std::function<QWidget*()> main_window) {
  SetupParts parts;
  parts.app = m_app;
  parts.grant = std::move(grant);
  parts.base_of = call_base;
  parts.choose_folder = [main_window](QString title, QString start) {
    return platform::choose_folders(main_window ? main_window() : nullptr, std::move(title),
                                    std::move(start), platform::Folders::one);
  };
  parts.show_item = [](std::filesystem::path target) {
    return platform::show_in_file_manager(std::move(target), QDBusConnection::sessionBus(),
                                          platform::open_folder_in_default_program);
  };
  link::register_setup_commands(registry, std::move(parts));
}

void ProgramLink::start_call_loop() {
  link::start_call_loop(m_app);
}

}  // namespace vellora::link
