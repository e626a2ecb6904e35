#include "link/question.hpp"

#include "link/messages.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/visible_text.hpp"

#include <QApplication>
#include <algorithm>
#include <utility>

namespace vellora::link {

namespace {

// A line of the detail is this many characters wide in the window.
constexpr std::size_t line_width = 52;
constexpr int base_height = 270;
constexpr int line_height = 20;
constexpr int tallest = 560;

std::size_t characters(std::string_view utf8) {
  // Every byte that does not continue a sequence starts a character.
  return std::size_t(std::ranges::count_if(
      utf8, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

bool is_answer(const std::string& text) {
  return text == messages::answer_once || text == messages::answer_always ||
         text == messages::answer_deny;
}

}  // namespace

std::size_t question_lines(std::string_view text) {
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines += characters(line) / line_width + 1;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

int question_height(std::size_t lines) {
  // Compared before multiplying, so no count of lines can overflow.
  if (lines >= std::size_t(tallest - base_height) / line_height + 1) return tallest;
  return std::min(tallest, base_height + line_height * int(lines));
}

nlohmann::json question_object(const desk::Question& question, const bool night) {
  const desk::Plan& plan = question.plan;
  const std::filesystem::path last = plan.folder.filename();
  // Everything here is read by the person, so no control may reorder or hide part of it.
  const auto shown = [](const std::filesystem::path& path) {
    return desk::mark_invisible(desk::path_text(path));
  };
  nlohmann::json object = {
      {"id", question.id},
      {"kind", std::string(desk::action_kind_name(plan.kind))},
      {"title", desk::mark_invisible(plan.title)},
      {"path", shown(plan.target)},
      {"to", plan.to ? nlohmann::json(shown(*plan.to)) : nlohmann::json(nullptr)},
      {"detail", desk::mark_invisible(plan.detail)},
      {"in", shown(plan.folder)},
      {"folder", last.empty() ? nlohmann::json(nullptr) : nlohmann::json(shown(last))},
      {"may_always", question.may_always},
      {"replaces", plan.digest.has_value()},
      {"night", night},
      // Nothing on Linux confines a command to one folder.
      {"sandboxed", false},
  };
  return object;
}

std::expected<void, QString> store_question(const desk::Station& station, desk::Question question) {
  std::optional<desk::Question> older;
  {
    auto desk = station.desk->lock();
    if (!desk) return std::unexpected(desk.error());
    older = std::exchange((*desk)->question, std::move(question));
  }
  // Dropping the older question outside the lock closes its channel: its waiter reads "gone".
  older.reset();
  return {};
}

std::expected<void, QString> open_question_window(OwnWindows& windows, const desk::Station& station,
                                                  const std::size_t lines) {
  const QString label = QString::fromLatin1(ask_window_label);
  windows.destroy(label);
  auto built = windows.build(OwnWindowSpec{
      label,
      QString::fromLatin1(ask_page),
      messages::ask_title(),
      QSize(ask_window_width, question_height(lines)),
      ask_window_minimum,
  });
  if (!built) return std::unexpected(built.error());
  OwnWindow* window = *built;
  fit_to_screen(window);
  window->on_close_request([&windows, station] {
    close_question(windows, station, std::nullopt, messages::answer_deny);
  });
  window->show();
  // The informational kind: the window is marked as wanting attention until it is looked at.
  QApplication::alert(window);
  return {};
}

void close_question(OwnWindows& windows, const desk::Station& station,
                    const std::optional<std::string>& id, const std::string& text) {
  std::optional<desk::Question> taken;
  {
    auto desk = station.desk->lock();
    if (!desk) return;
    std::optional<desk::Question>& pending = (*desk)->question;
    if (!pending || (id && *id != pending->id)) return;
    taken = std::exchange(pending, std::nullopt);
  }
  // A waiter that has gone away meanwhile simply never reads it.
  taken->answer.send(text);
  windows.destroy(QString::fromLatin1(ask_window_label));
}

void register_question_commands(bridge::Registry& registry, const desk::Station& station,
                                OwnWindows& windows, const bridge::Shell& shell) {
  registry.add(QStringLiteral("desk_question"), [station, &shell](const bridge::Call& call) {
    auto desk = station.desk->lock();
    if (!desk) return call.respond.reject(desk.error());
    const std::optional<desk::Question>& pending = (*desk)->question;
    call.respond.resolve(pending ? question_object(*pending, shell.night) : nlohmann::json());
  });

  registry.add(QStringLiteral("desk_answer"), [station, &windows](const bridge::Call& call) {
    auto id = bridge::string_arg(call, "id");
    if (!id) return call.respond.reject(id.error());
    auto answer = bridge::string_arg(call, "answer");
    if (!answer) return call.respond.reject(answer.error());
    const std::string text = answer->toStdString();
    if (!is_answer(text) || station.desk->broken())
      return call.respond.reject(messages::broken_desk_text());
    close_question(windows, station, id->toStdString(), text);
    call.respond.resolve();
  });
}

}  // namespace vellora::link
