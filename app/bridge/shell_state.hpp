// `Shell`: the shell's shared record, set up once at start-up and read by the commands, the menu
// and the window rules.
#pragma once

#include <QUrl>
#include <atomic>

namespace vellora::bridge {

struct Shell {
  QUrl target;                           // the workspace address of this run
  bool notify = true;                    // new-ticket notifications on
  std::atomic<bool> told_tray = false;   // the close-to-tray notice was shown
  std::atomic<bool> signed_out = false;  // the signed-out notice was shown for this sign-out
  bool apple_maps = false;               // map links go to Apple Maps
  bool night = false;                    // the page's last reported look
};

}  // namespace vellora::bridge
