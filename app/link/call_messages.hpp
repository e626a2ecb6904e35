// The texts of linking, the call loop and running one call that people, the workspace or
// standard error see, each in one place.
#pragma once

#include <string>
#include <string_view>

namespace vellora::link::messages {

// Running one call.
inline constexpr char places_title[] = "Checked what is open";
inline constexpr char whole_computer[] =
    "The whole computer: every folder and drive the person has, wherever it is";
inline constexpr char system_name[] = "Linux";
inline constexpr char home_folder[] = "~";
inline constexpr const char* usual_places[] = {"~/Desktop", "~/Documents", "~/Downloads"};
inline constexpr char shut_whole[] = "Password and key files, and system folders. Nothing else.";
inline constexpr char shut_listed[] =
    "Password and key files, system folders, and everything not listed here.";
inline constexpr char nothing_open[] =
    "Nothing is open yet. The person picks folders in the VELLORA app: menu bar or tray icon, "
    "Computer access.";
inline constexpr char step_fallback_title[] = "Step";
inline constexpr char question_not_shown[] = "The question could not be shown.";
inline constexpr char stopped_before_answer[] = "It was stopped before it was answered.";
inline constexpr char person_said_no[] = "The person said no.";
inline std::string unreadable_step(std::string_view why) {
  return "That step can't be read: " + std::string(why);
}
inline constexpr char call_without_id[] =
    "Ignoring a call from Ledra with an empty id: it names no call to answer";
inline std::string answer_not_taken(int status) {
  return "Ledra didn't take the answer (" + std::to_string(status) + ")";
}

// The call loop.
inline std::string answered_with_error(int status) {
  return "VELLORA answered with an error (" + std::to_string(status) + "). Trying again.";
}
inline std::string sent_unreadable(std::string_view why) {
  return "Ledra sent something unreadable: " + std::string(why);
}

// Linking.
inline constexpr char system_word[] = "linux";
inline constexpr char start_linking_again[] = "Start linking again.";
inline constexpr char not_accepted[] = "VELLORA did not accept this computer. Start linking again.";
inline std::string cannot_make_key(std::string_view why) {
  return "This computer can't make a key: " + std::string(why);
}

}  // namespace vellora::link::messages
