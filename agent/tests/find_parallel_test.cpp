// Find with worker threads gives exactly what the walk on one thread gives.
#include <gtest/gtest.h>

#include <string>

#include "exec_fixture.hpp"
#include "execute_arms.hpp"
#include "vellora/agent/plan.hpp"

namespace {

using desk::Call;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class FindParallel : public exec_test::TempTree {
 protected:
  // A tree of three levels below the root with hits by name and by text in many folders, and
  // everything the walk must leave out: a blocked folder, skipped and hidden folders, links to
  // files and folders, password files, pictures and documents (not searched for text), a large
  // file, a UTF-16 file and a file holding a key.
  void make_tree() {
    for (int a = 0; a < 6; ++a) {
      for (int b = 0; b < 7; ++b) {
        const fs::path folder = root / ("dept" + std::to_string(a)) / ("team" + std::to_string(b));
        for (int f = 0; f < 9; ++f) {
          const std::string n =
              std::to_string(a) + "_" + std::to_string(b) + "_" + std::to_string(f);
          put(folder / ("report " + n + ".txt"),
              f % 2 == 0 ? "intro\n  The Blue HARBOUR invoice " + n + "  \nend\n" : "nothing\n");
          put(folder / ("notes " + n + ".md"), "blue harbour, in notes " + n + "\n");
        }
        put(folder / ("Report " + std::to_string(b) + ".xlsx"), "PK");
        put(folder / "photo report.jpg", "JPEG");
        put(folder / "passwords report.txt", "blue harbour");
        put(folder / ".hidden report.txt", "blue harbour");
        put(folder / "deeper" / "report deep.txt", "blue harbour deep");
      }
      put(root / ("dept" + std::to_string(a)) / "node_modules" / "report.txt", "blue harbour");
      put(root / ("dept" + std::to_string(a)) / ".git" / "report.txt", "blue harbour");
    }
    put(root / "appdata-like" / "report.txt", "blue harbour");
    scope.blocked.push_back(root / "appdata-like");
    put(root / "big report.log", std::string(3 * 1024 * 1024, 'a') + "\nblue harbour\n");
    const char16_t wide[] = u"blue harbour";
    put(root / "wide report.txt",
        std::string_view(reinterpret_cast<const char*>(wide), sizeof(wide) - 2));
    put(root / "key report.txt", "blue harbour\naws AKIAIOSFODNN7EXAMPLE\n");
    put(base / "outside" / "report.txt", "blue harbour");
    fs::create_directory_symlink(base / "outside", root / "dept0" / "linked folder");
    fs::create_symlink(base / "outside" / "report.txt", root / "dept1" / "report link.txt");
  }

  Json find(const Call& call, unsigned workers) {
    auto plan = desk::plan_call(scope, call);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().text());
    if (!plan) return {};
    const desk::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    auto r = desk::arms::find(scope, std::get<Call::Find>(call.value), *plan, stop, workers);
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
};

TEST_F(FindParallel, GivesWhatOneThreadGivesFieldByField) {
  make_tree();
  // A second grant inside the first: "everywhere" walks both roots, the inner folders once.
  scope.grants.push_back(desk::FolderGrant{root / "dept2", desk::Level::look});
  const std::string r = root.string();
  const struct {
    const char* name;
    Call::Find call;
    bool capped;  // the one-thread walk ends at 200 hits with more entries left
  } cases[] = {
      {"by name, past the cap", {r, "report", ""}, true},
      {"by name, under the cap", {r, "REPORT 3_", ""}, false},
      {"by text, past the cap", {r, "", "blue harbour"}, true},
      {"by name and text, under the cap", {r, "report 4_", "Blue Harbour"}, false},
      {"everywhere, overlapping roots", {"everywhere", "notes", ""}, true},
      {"nothing found", {r, "no such name", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json one = find(Call{c.call}, 0);
    if (c.capped) {
      EXPECT_EQ(one.at("found").size(), 200u);
      EXPECT_EQ(one.at("more"), true);
    } else {
      EXPECT_LT(one.at("found").size(), 200u);
      EXPECT_EQ(one.at("more"), false);
    }
    for (const unsigned workers : {1u, 3u, 16u}) {
      SCOPED_TRACE(workers);
      const Json many = find(Call{c.call}, workers);
      EXPECT_EQ(many.at("files_seen"), one.at("files_seen"));
      EXPECT_EQ(many.at("more"), one.at("more"));
      EXPECT_EQ(many.at("not_searched_inside"), one.at("not_searched_inside"));
      EXPECT_EQ(many.at("searched"), one.at("searched"));
      ASSERT_EQ(many.at("found").size(), one.at("found").size());
      for (std::size_t i = 0; i < one.at("found").size(); ++i)
        EXPECT_EQ(many.at("found")[i], one.at("found")[i]) << "hit " << i;
    }
    // Nothing from outside the grant, the blocked folder, skipped or hidden folders or links.
    for (const auto& hit : one.at("found")) {
      const std::string path = hit.at("path");
      const std::string_view below = std::string_view(path).substr(root.string().size());
      for (const char* never :
           {"outside", "appdata-like", "node_modules", ".git", ".hidden", "link", "passwords"})
        EXPECT_EQ(below.find(never), std::string::npos) << path;
      // Text is searched only in plain UTF-8 files of at most 2 MiB that hold no secret.
      if (!c.call.text.empty()) {
        for (const char* never : {"key report", "wide report", "big report", ".jpg", ".xlsx"})
          EXPECT_EQ(below.find(never), std::string::npos) << path;
      }
    }
  }
}

// When the 200th hit is the last entry of the walk, `more` stays false; one entry more makes it
// true, whether that entry is in the same folder or in a folder further on.
TEST_F(FindParallel, TheCapEndsTheWalkWithMoreOnlyWhenAnEntryIsLeft) {
  for (int i = 0; i < 200; ++i)
    put(root / ("d" + std::to_string(i % 4)) / ("hit" + std::to_string(i)), "");
  const std::string r = root.string();
  for (const unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(find(Call{Call::Find{r, "hit", ""}}, workers).at("more"), false);
  }
  fs::create_directories(root / "d3" / "later");
  put(root / "d3" / "later" / "other.txt", "");
  for (const unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(find(Call{Call::Find{r, "hit", ""}}, workers).at("more"), true);
  }
}

}  // namespace
