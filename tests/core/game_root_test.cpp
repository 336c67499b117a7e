#include "core/game_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

std::string Read(int fd) {
  std::string text;
  char buf[256];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  return text;
}

// A game root "game" with, beside it, "outside" and "game-outside" (a sibling whose name starts
// with the root's), and links from inside the root to all of them.
class Layout {
 public:
  Layout() {
    fs::create_directories(root() / "dir");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "game-outside");
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    std::ofstream(root() / "notes.txt") << "notes";
    fs::create_symlink(base_ / "outside", root() / "out_link");
    fs::create_symlink("../outside", root() / "rel_out");
    fs::create_symlink(root() / "dir", root() / "in_link");
    fs::create_symlink("dir", root() / "rel_in");
    fs::create_symlink(base_ / "outside" / "gone", root() / "file_link");
    fs::create_symlink(base_ / "game-outside", root() / "prefix_link");
    fs::create_symlink("loop", root() / "loop");
  }
  fs::path root() const { return base_ / "game"; }
  fs::path base() const { return base_; }

 private:
  test_support::TempDir dir_{"root"};
  fs::path base_ = dir_.path();
};

class GameRootTest : public testing::TestWithParam<GameRoot::Resolver> {};

// One table for every name from outside: pages, patches, torrents and their resume data.
TEST_P(GameRootTest, KeepsNamesInsideAndRefusesEscapes) {
  const Layout layout;
  const std::string r = layout.root().string();
  const GameRoot root(r, GetParam());
  constexpr NameRules kAny{};
  constexpr NameRules kNotRoot{.allow_root = false};
  constexpr NameRules kLastUnfollowed{.allow_root = false, .check_last = false};
  struct Case {
    std::string_view name;
    NameRules rules;
    std::optional<std::string> path;  // nothing: refused
    Refusal refusal;
  };
  const Case cases[] = {
      {"version.txt", kAny, r + "/version.txt", Refusal::none},
      {"dir/sub/x.txt", kAny, r + "/dir/sub/x.txt", Refusal::none},
      {"dir\\sub\\x.txt", kAny, r + "/dir/sub/x.txt", Refusal::none},  // either separator
      {"launcher\\data\\a.ftrm", kAny, r + "/launcher/data/a.ftrm", Refusal::none},
      {"./dir//x", kAny, r + "/dir/x", Refusal::none},
      {"dir/../y", kAny, r + "/y", Refusal::none},
      {"a\\..\\b", kAny, r + "/b", Refusal::none},  // ".." that stays below the root
      {"x/..y/z", kAny, r + "/x/..y/z", Refusal::none},
      {"", kAny, r, Refusal::none},
      {"in_link/x", kAny, r + "/in_link/x", Refusal::none},  // links that stay inside are fine
      {"rel_in/x", kAny, r + "/rel_in/x", Refusal::none},
      // Folded on paper: the link is never followed up again.
      {"out_link/../resume.dat", kAny, r + "/resume.dat", Refusal::none},
      {"", kNotRoot, std::nullopt, Refusal::outside},
      {"dir/..", kNotRoot, std::nullopt, Refusal::outside},
      {"..", kAny, std::nullopt, Refusal::outside},
      {"../x", kAny, std::nullopt, Refusal::outside},
      {"dir/../../x", kAny, std::nullopt, Refusal::outside},
      {"a/../../b", kAny, std::nullopt, Refusal::outside},
      {"/etc/passwd", kAny, std::nullopt, Refusal::absolute},
      {"\\etc\\passwd", kAny, std::nullopt, Refusal::absolute},
      {std::string_view("..\0", 3), kAny, std::nullopt, Refusal::nul},
      {std::string_view("x\0/../..", 8), kAny, std::nullopt, Refusal::nul},
      {"out_link/x", kAny, std::nullopt, Refusal::link},
      {"out_link/new/deeper", kAny, std::nullopt, Refusal::link},
      {"out_link", kAny, std::nullopt, Refusal::link},
      {"rel_out/secret.txt", kAny, std::nullopt, Refusal::link},
      {"file_link", kAny, std::nullopt, Refusal::link},  // dangling, but pointing outside
      {"prefix_link/x", kAny, std::nullopt, Refusal::link},  // "<root>-outside" is not below
      {"prefix_link", kAny, std::nullopt, Refusal::link},
      // A removal never follows its last component, so the link itself may go.
      {"out_link", kLastUnfollowed, r + "/out_link", Refusal::none},
      {"out_link/x", kLastUnfollowed, std::nullopt, Refusal::link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string path;
    const Outcome outcome = root.Resolve(c.name, c.rules, path);
    EXPECT_EQ(outcome.refusal, c.refusal);
    if (c.path) {
      EXPECT_EQ(path, *c.path);
    }
  }
}

// Opening is the same rule in one step: nothing outside is read or created, whatever the way.
TEST_P(GameRootTest, OpensOnlyBelowTheRoot) {
  const Layout layout;
  const GameRoot root(layout.root().string(), GetParam());
  const struct {
    const char* name;
    int flags;
    Refusal refusal;
    int error;
  } cases[] = {
      {"notes.txt", O_RDONLY, Refusal::none, 0},
      {"rel_in/../notes.txt", O_RDONLY, Refusal::none, 0},
      {"out_link/secret.txt", O_RDONLY, Refusal::link, 0},
      {"rel_out/secret.txt", O_RDONLY, Refusal::link, 0},
      {"rel_out/made.txt", O_WRONLY | O_CREAT, Refusal::link, 0},
      {"prefix_link/made.txt", O_WRONLY | O_CREAT, Refusal::link, 0},
      {"file_link", O_WRONLY | O_CREAT, Refusal::link, 0},
      {"loop", O_RDONLY, Refusal::none, ELOOP},
      {"missing/x", O_RDONLY, Refusal::none, ENOENT},
      {"in_link/made.txt", O_WRONLY | O_CREAT, Refusal::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd;
    const Outcome outcome = root.Open(c.name, {}, c.flags, 0644, fd);
    EXPECT_EQ(outcome.refusal, c.refusal);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(fd.valid(), outcome.ok());
  }
  EXPECT_TRUE(fs::exists(layout.root() / "dir" / "made.txt"));
  EXPECT_FALSE(fs::exists(layout.base() / "outside" / "made.txt"));
  EXPECT_FALSE(fs::exists(layout.base() / "outside" / "gone"));
  EXPECT_FALSE(fs::exists(layout.base() / "game-outside" / "made.txt"));
}

// A file swapped for a link to an outside file while it is read: each read gets the file or a
// refusal, never the outside contents.
TEST_P(GameRootTest, ALinkSwappedInDuringReadsNeverYieldsOutsideContents) {
  const Layout layout;
  const GameRoot root(layout.root().string(), GetParam());
  const fs::path notes = layout.root() / "notes.txt";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const fs::path link = layout.root() / ".swap-link";
    const fs::path file = layout.root() / ".swap-file";
    while (!stop) {
      fs::create_symlink(layout.base() / "outside" / "secret.txt", link);
      fs::rename(link, notes);
      ++swaps;
      std::ofstream(file) << "notes";
      fs::rename(file, notes);
      ++swaps;
    }
  });
  int outside = 0;
  for (int i = 0; i < 1000; ++i) {
    const int seen = swaps;
    UniqueFd fd;
    if (root.Open("notes.txt", {}, O_RDONLY, 0, fd).ok() && Read(fd.get()) == "secret") ++outside;
    // The next read meets the next state of the name.
    for (int wait = 0; swaps == seen && wait < 100000; ++wait) std::this_thread::yield();
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GE(swaps, 1000);
}

// The walk looks at the last part, then opens it: a link to an outside file swapped in between
// is not followed, for a read and for a write alike.
TEST(GameRootWalkTest, ALinkSwappedInAfterTheLookIsNotFollowed) {
  const struct {
    int flags;
    const char* name;
  } cases[] = {
      {O_RDONLY, "read"},
      {O_WRONLY | O_CREAT | O_TRUNC, "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout layout;
    GameRoot root(layout.root().string(), GameRoot::Resolver::walk);
    const fs::path notes = layout.root() / "notes.txt";
    int swapped = 0;
    root.SetBeforeLastOpen([&] {
      fs::remove(notes);
      fs::create_symlink(layout.base() / "outside" / "secret.txt", notes);
      ++swapped;
    });
    UniqueFd fd;
    const Outcome opened = root.Open("notes.txt", {}, c.flags, 0644, fd);
    EXPECT_EQ(swapped, 1);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error, ELOOP);
    EXPECT_FALSE(fd.valid());
    std::string secret;
    std::ifstream(layout.base() / "outside" / "secret.txt") >> secret;
    EXPECT_EQ(secret, "secret") << "the outside file is untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, GameRootTest,
                         testing::Values(GameRoot::Resolver::kernel, GameRoot::Resolver::walk),
                         [](const testing::TestParamInfo<GameRoot::Resolver>& info) {
                           return info.param == GameRoot::Resolver::kernel ? "Kernel" : "Walk";
                         });

}  // namespace
}  // namespace core
