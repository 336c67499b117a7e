/*
 * Checks that ResolveBelowRoot maps a relative name, with either separator, to a normalised path
 * under the root. It must refuse names that leave the root through .., an absolute path, or a
 * symlink pointing outside, even a dangling one. The cases run in a fresh mkdtemp directory with
 * links both inside and out.
 */
#include "shell/game_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(ResolveBelowRoot, KeepsNamesInsideAndRefusesEscapes) {
  char tmpl[] = "/tmp/kelm-root-XXXXXX";
  const fs::path base = mkdtemp(tmpl);
  const fs::path root = base / "game";
  fs::create_directories(root / "dir");
  fs::create_directories(base / "outside");
  fs::create_symlink(base / "outside", root / "out_link");
  fs::create_symlink(root / "dir", root / "in_link");
  fs::create_symlink(base / "outside" / "secret", root / "file_link");
  const std::string r = root.string();

  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"version.txt", r + "/version.txt"},
      {"dir/sub/x.txt", r + "/dir/sub/x.txt"},
      {"dir\\sub\\x.txt", r + "/dir/sub/x.txt"},  // either separator
      {"./dir//x", r + "/dir/x"},
      {"dir/../y", r + "/y"},
      {"", r},
      {"in_link/x", r + "/in_link/x"},  // a link that stays inside is fine
      {"../x", std::nullopt},
      {"dir/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {"out_link/x", std::nullopt},
      {"out_link", std::nullopt},
      {"file_link", std::nullopt},  // dangling, but pointing outside
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveBelowRoot(r, c.name), c.path) << c.name;
  // The view's length of 3 keeps the trailing NUL in the name, and that name must still be
  // refused.
  EXPECT_EQ(ResolveBelowRoot(r, std::string_view("..\0", 3)), std::nullopt);
  fs::remove_all(base);
}

}  // namespace
}  // namespace shell
