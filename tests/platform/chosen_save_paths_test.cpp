/*
 * Checks that ChosenSavePaths matches a path against the recorded ones by where it resolves on
 * disk, not by its text. A temporary tree holds a plain folder and a folder symlink. With them the
 * test shows that ".." after a link climbs from the link's target, and that a file recorded
 * through a link matches under either name.
 */
#include "platform/chosen_save_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// D/export.csv is chosen; D/lnk links to another folder O/sub; D/real is a plain folder.
TEST(ChosenSavePaths, ComparesResolvedPaths) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template string becomes the created
  // directory's path.
  std::string tmpl = (fs::temp_directory_path() / "qv-chosen-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const fs::path d = root / "D";
  fs::create_directories(d / "real");
  fs::create_directories(root / "O" / "sub");
  fs::create_directory_symlink(root / "O" / "sub", d / "lnk");

  ChosenSavePaths chosen;
  chosen.record(d / "export.csv");
  chosen.record(d / "lnk" / "inside.csv");
  struct Case {
    const char* name;
    fs::path path;
    bool allowed;
  } cases[] = {
      {"the chosen path", d / "export.csv", true},
      {"through a real folder and back", d / "real" / ".." / "export.csv", true},
      {"with a dot folder", d / "." / "export.csv", true},
      {"through a link and back is beside the link's target", d / "lnk" / ".." / "export.csv",
       false},
      {"the link target's parent", root / "O" / "export.csv", false},
      {"chosen through a link, named by the link", d / "lnk" / "inside.csv", true},
      {"chosen through a link, named by its target", root / "O" / "sub" / "inside.csv", true},
      {"a file name of ..", d / "lnk" / "..", false},
      {"another file", d / "other.csv", false},
      {"empty", fs::path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen.contains(c.path), c.allowed) << c.name;
  // remove_all deletes the symlink itself without following it, and O is removed as part of root.
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvane::platform
