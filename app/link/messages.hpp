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

inline QString no_keyring(const QString& why, const QString& file) {
  return QStringLiteral(
             "No keyring answered (%1), so the secret that seals the device key is kept in %2, "
             "readable only by you")
      .arg(why, file);
}
inline constexpr char no_seal_secret[] =
    "the device key can't be sealed: no secret to seal it with";
inline constexpr char unseal_failed[] = "the device key can't be unsealed on this computer";
// Linking when the device key can't be sealed: nothing was kept, and the workspace forgot the key.
inline constexpr char keyring_silent[] =
    "This computer was not linked: its keyring did not answer, so the device key could not be "
    "kept safe. Unlock the keyring (it may be asking for your password), then link again.";
inline constexpr char no_seal_for_link[] =
    "This computer was not linked: it has no keyring and no private file to keep the device key "
    "safe in.";

inline QString computer_json_unreadable(const QString& why) {
  return QStringLiteral("computer.json can't be read, so nothing is open: ") + why;
}
inline QString cannot_save(const QString& why) {
  return QStringLiteral("What you picked can't be saved on this computer: ") + why;
}
inline constexpr char no_data_folder[] = "no home folder to keep the app's data in";

inline constexpr char open_workspace_first[] = "Open your workspace first.";
inline constexpr char no_window_address[] = "the window has no page";
inline QString unreachable_line(const QString& error) {
  return QStringLiteral("Ledra can't be reached: ") + error;
}
inline constexpr char unreachable[] =
    "VELLORA can't be reached. Check this computer's internet connection.";
inline constexpr char this_computer[] = "This computer";
inline QString connect_limit(const QString& seconds) {
  return QStringLiteral("no connection to the workspace within %1 seconds").arg(seconds);
}
inline QString request_limit(const QString& seconds) {
  return QStringLiteral("the workspace did not answer within %1 seconds").arg(seconds);
}
inline constexpr char user_agent_product[] = "CorvaneDesktop/";
inline QString answer_too_large(qint64 bound) {
  return QStringLiteral("the answer is larger than %1 bytes, so it was not read").arg(bound);
}

inline QString data_folder_missing(const QString& why) {
  return QStringLiteral("The app's data folder is missing: ") + why;
}
inline QString log_cannot_open(const QString& why) {
  return QStringLiteral("The action log on this computer can't be opened: ") + why;
}
inline QString log_cannot_write(const QString& why) {
  return QStringLiteral("The action log on this computer can't be written: ") + why;
}
inline constexpr char log_this_computer[] = "this computer";
inline QString company_log_missed(const QString& why) {
  return QStringLiteral("The company log missed a line: ") + why;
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

namespace vellora::link::messages {

// The computer access window and its commands.
inline constexpr char computer_title[] = "Computer access";
// The folder chooser's title: "Pick the folders ", the assistant's name and " may open".
inline constexpr char pick_title[] = "Pick the folders VELL may open";
inline constexpr char access_off[] = "An owner has turned computer access off for you.";
inline constexpr char whole_not_allowed[] =
    "Only folders you pick can be opened. An owner can allow the whole computer.";
inline constexpr char skip_not_allowed[] = "An owner has to allow running without asking.";
inline constexpr char closed_everything[] = "Closed everything on this computer";
inline constexpr char opened[] = "Opened ";
inline constexpr char whole_part[] = "the whole computer (";
inline constexpr char skip_on[] = "Turned on running without asking, until the app closes";
inline constexpr char skip_off[] = "Turned off running without asking";
inline constexpr char took_back[] = "Took back an \"always\" answer in ";

}  // namespace vellora::link::messages
