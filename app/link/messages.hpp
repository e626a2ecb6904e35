// Every text of the computer link that a person, a page or the workspace sees, or that goes to
// standard error, in one place.
#pragma once

#include <QString>

namespace vellora::link::messages {

// A holder of the Desk failed while holding it; nothing that needs the Desk works any more.
inline constexpr char broken_desk[] = "Something went wrong in the app. Try again.";

inline QString broken_desk_text() {
  return QString::fromLatin1(broken_desk);
}

}  // namespace vellora::link::messages

namespace vellora::link::messages {

// The question window's title: the assistant's name and " is asking".
inline QString ask_title() {
  return QStringLiteral("VELL is asking");
}

// The texts a question's channel carries.
inline constexpr char answer_once[] = "once";
inline constexpr char answer_always[] = "always";
inline constexpr char answer_deny[] = "deny";

}  // namespace vellora::link::messages
