// The descriptor forms of the change routines, for the executor's arms, which reach the folder
// they change below the grant root (beneath.hpp).
#pragma once

#include <string>
#include <string_view>

#include "vellora/agent/desk_error.hpp"

namespace desk {

// replace_file for the file `name` in the folder `folder` (a descriptor, O_PATH will do): the
// temporary file, the look at the file's permissions and the rename all happen in that folder,
// the name never followed.
DeskResult<void> replace_file_at(int folder, const std::string& name, std::string_view bytes);

}  // namespace desk
