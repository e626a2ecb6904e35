// The question window (label `ask`): a computer call that needs the person's consent waits on the
// Desk's one pending question while the window shows it; the page answers through `desk_answer`,
// and closing the window answers "deny".
//
// Threads: everything here runs on the GUI thread (the call loop's coroutines run there too),
// except `store_question`, `question_lines` and `question_height`, which may run anywhere.
#pragma once

#include "bridge/registry.hpp"
#include "bridge/shell_state.hpp"
#include "link/desk.hpp"
#include "link/own_windows.hpp"

#include <QSize>
#include <QString>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::link {

inline constexpr char ask_window_label[] = "ask";
inline constexpr char ask_page[] = "ask.html";
inline constexpr int ask_window_width = 560;
inline constexpr QSize ask_window_minimum{460, 260};

// Display lines of a detail: per line (a line feed ends one, a carriage return before it belongs to
// the end, a final line feed starts none) its characters divided by 52, plus 1.
std::size_t question_lines(std::string_view text);
// The window's inner height for that many lines: 270 + 20 per line, at most 560.
int question_height(std::size_t lines);

// What `desk_question` answers for a pending question.
nlohmann::json question_object(const desk::Question& question, bool night);

// Makes `question` the pending one. An older pending question is dropped, which closes its
// channel, so its waiter reads "gone".
std::expected<void, QString> store_question(const desk::Station& station, desk::Question question);

// Opens the window for the pending question (any older `ask` window is destroyed first, without a
// close request), sized for `lines` display lines of its detail, and asks for the person's
// attention. A close request on it answers "deny".
std::expected<void, QString> open_question_window(OwnWindows& windows, const desk::Station& station,
                                                  std::size_t lines);

// Ends the pending question with `text`, when there is one and (with an id) it is that question,
// and destroys the `ask` window. Does nothing with a broken Desk.
void close_question(OwnWindows& windows, const desk::Station& station,
                    const std::optional<std::string>& id, const std::string& text);

// `desk_question` and `desk_answer`.
void register_question_commands(bridge::Registry& registry, const desk::Station& station,
                                OwnWindows& windows, const bridge::Shell& shell);

}  // namespace vellora::link
