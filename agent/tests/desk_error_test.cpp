#include <gtest/gtest.h>

#include "vellora/agent/desk_error.hpp"

using desk::DeskError;
using K = DeskError::Kind;

TEST(DeskError, EveryMessage) {
  const struct {
    DeskError error;
    const char* text;
  } cases[] = {
      {DeskError::of(K::FullPath), "Give the full path, starting from a drive or a shared folder."},
      {DeskError::bad_name("con\x01"),
       "\"con\x01\" isn't a name Linux allows for a file or folder."},
      {DeskError::of(K::NotShared),
       "That isn't in a folder your company has shared with the assistant."},
      {DeskError::of(K::Blocked), "Your company has blocked that folder."},
      {DeskError::of(K::System), "System folders are off limits."},
      {DeskError::kinds("txt, md"),
       "The assistant can only read and save these file types: txt, md."},
      {DeskError::too_big(41, 40), "That file is 41 MB; the limit is 40 MB."},
      {DeskError::of(K::ReadOnly), "That folder is shared read-only."},
      {DeskError::of(K::Exists), "A file with that name is already there. Pick another name."},
      {DeskError::of(K::NotFound), "Not found."},
      {DeskError::of(K::NotFolder), "Expected a folder."},
      {DeskError::of(K::NotFile), "Expected a file."},
      {DeskError::said("Anything at all."), "Anything at all."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}
