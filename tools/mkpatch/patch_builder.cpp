/*
 * Compares two installation trees and turns their differences into an ordered list of patch items,
 * writes them as a ZIP archive of stored entries, and can check the result. DiffTrees lists both
 * trees with ListTree and emits removal markers, empty-directory markers and per-file payloads,
 * each chosen between a whole LZMA2 copy and a bsdiff with CRC trailer. WritePatch hands each item
 * to ZipWriter. VerifyPatch runs the launcher's PatcherImpl on a scratch copy of the old tree and
 * compares trees again with ListTree, ReadFile and FileMode.
 */
#include "mkpatch/patch_builder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

#include "mkpatch/bsdiff_generator.h"
#include "mkpatch/lzma2_encoder.h"
#include "mkpatch/zip_writer.h"
#include "patch/patcher_impl.h"

namespace mkpatch {
namespace {

namespace fs = std::filesystem;

enum class Kind { kFile, kDirectory };

// Every file and directory below `root`, by relative path with forward slashes.
std::map<std::string, Kind> ListTree(const fs::path& root) {
  std::map<std::string, Kind> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status looks at the link itself, so a link is reported and stops the whole diff
    // instead of being followed.
    const fs::file_status status = it->symlink_status();
    // generic_string gives forward slashes on every platform; the map keeps paths sorted, so a
    // directory comes before its contents.
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (fs::is_symlink(status))
      throw std::runtime_error("symbolic links cannot be patched: " + it->path().string());
    if (fs::is_directory(status)) {
      tree[relative] = Kind::kDirectory;
    } else if (fs::is_regular_file(status)) {
      tree[relative] = Kind::kFile;
    } else {
      throw std::runtime_error("not a file or directory: " + it->path().string());
    }
  }
  return tree;
}

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's st_mode without the bits a patch does not carry (owner, set-id).
std::uint32_t FileMode(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Keeps only the 0777 permission bits and forces the regular-file type; for example, 0104755
  // becomes 0100755.
  return static_cast<std::uint32_t>(S_IFREG | (st.st_mode & 0777));
}

// True when any of the owner, group or other execute bits is set.
bool Executable(std::uint32_t mode) { return (mode & 0111) != 0; }

bool IsEmptyDirectoryIn(const std::map<std::string, Kind>& tree, const std::string& dir) {
  // Takes the key sorted right after dir and reports dir empty when there is no such key or it
  // does not start with dir + "/".
  const auto next = tree.upper_bound(dir);
  return next == tree.end() || !next->first.starts_with(dir + "/");
}

}  // namespace

std::vector<PatchItem> DiffTrees(const fs::path& old_root, const fs::path& new_root) {
  const auto old_tree = ListTree(old_root);
  const auto new_tree = ListTree(new_root);
  std::vector<PatchItem> items;

  // Removals: files first, then directories deepest first, so each is empty when removed.
  // A path that changes between file and directory is removed and then made anew.
  std::vector<std::string> removed_directories;
  for (const auto& [path, kind] : old_tree) {
    const auto now = new_tree.find(path);
    // Paths whose kind is the same in both trees are not removed; changed files are handled later
    // as replacements.
    if (now != new_tree.end() && now->second == kind) continue;
    if (kind == Kind::kFile)
      items.push_back({path + ".delete", {}});
    else
      removed_directories.push_back(path);
  }
  std::sort(removed_directories.begin(), removed_directories.end(),
            [](const std::string& a, const std::string& b) {
              const auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
              // Deeper paths first, with ties broken by reverse name; for example, "a/b/c", then
              // "a/b", then "z", then "a".
              return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
            });
  for (const std::string& path : removed_directories) items.push_back({path + "/.delete", {}});

  // New directories with nothing in them; the parents of files are made by the file items.
  for (const auto& [path, kind] : new_tree) {
    if (kind != Kind::kDirectory || !IsEmptyDirectoryIn(new_tree, path)) continue;
    const auto was = old_tree.find(path);
    // The trailing slash marks a directory to create. It is skipped when the old tree already has
    // a directory there.
    if (was == old_tree.end() || was->second != Kind::kDirectory) items.push_back({path + "/", {}});
  }

  for (const auto& [path, kind] : new_tree) {
    if (kind != Kind::kFile) continue;
    const std::vector<std::uint8_t> now = ReadFile(new_root / path);
    const std::uint32_t mode = FileMode(new_root / path);
    const auto was = old_tree.find(path);
    if (was == old_tree.end() || was->second != Kind::kFile) {
      // A new file, or one that replaces a directory, has no old content to diff against, so the
      // whole file is sent.
      items.push_back({path + ".lzma2_p", EncodeLzma2Item(now), mode});
      continue;
    }
    const std::vector<std::uint8_t> before = ReadFile(old_root / path);
    // Identical content with the same executable state needs no item; other mode differences, such
    // as 0644 against 0600, are not carried.
    if (before == now && Executable(FileMode(old_root / path)) == Executable(mode)) continue;
    std::vector<std::uint8_t> whole = EncodeLzma2Item(now);
    std::vector<std::uint8_t> diff = MakeBsdiff(before, now);
    AppendCrcTrailer(diff, before, now, 2);
    // Both forms are built. On equal sizes the bsdiff form wins; the whole copy is used only when
    // it is strictly smaller.
    if (diff.size() <= whole.size())
      items.push_back({path + ".bsdiff_crc2", std::move(diff), mode});
    else
      items.push_back({path + ".lzma2_p", std::move(whole), mode});
  }
  return items;
}

void WritePatch(const fs::path& archive, const std::vector<PatchItem>& items) {
  ZipWriter zip;
  if (!zip.Open(archive.string())) throw std::runtime_error("cannot write " + archive.string());
  for (const PatchItem& item : items)
    if (!zip.AddStored(item.name, item.data, item.mode))
      throw std::runtime_error("cannot write " + archive.string());
  if (!zip.Finish()) throw std::runtime_error("cannot write " + archive.string());
}

std::string VerifyPatch(const fs::path& archive, const fs::path& old_root, const fs::path& new_root) {
  std::string scratch_template = (fs::temp_directory_path() / "kelm-verify-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer.
  if (mkdtemp(scratch_template.data()) == nullptr) throw std::runtime_error("no scratch directory");
  const fs::path scratch = scratch_template;
  // The scratch tree is removed on every return and on exceptions, and removal errors are ignored.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{scratch};
  // copy_symlinks copies links as links rather than the files they point to.
  fs::copy(old_root, scratch, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  std::string problems;
  patch::PatcherImpl patcher(scratch.string());
  patch::ErrorCode ec;
  // A Tag that converts to true signals failure. Failing to open ends verification at once, while
  // failures of single items are collected and processing goes on with the next one.
  if (patch::Tag tag = patcher.TryOpen(archive.string(), ec))
    return std::string("open: ") + tag + ": " + ec.message() + "\n";
  for (int i = 0; i < patcher.count(); ++i)
    if (patch::Tag tag = patcher.TryProcess(i, ec))
      problems += patcher.name(i) + ": " + tag + ": " + ec.message() + "\n";

  // Checks both ways: every wanted path must exist with the same kind, content and executable
  // state, and any extra path is reported as left over.
  const auto got = ListTree(scratch);
  const auto want = ListTree(new_root);
  for (const auto& [path, kind] : want) {
    const auto it = got.find(path);
    if (it == got.end() || it->second != kind)
      problems += "missing after patching: " + path + "\n";
    else if (kind == Kind::kFile && ReadFile(scratch / path) != ReadFile(new_root / path))
      problems += "differs after patching: " + path + "\n";
    else if (kind == Kind::kFile &&
             Executable(FileMode(scratch / path)) != Executable(FileMode(new_root / path)))
      problems += "execute bits differ after patching: " + path + "\n";
  }
  for (const auto& [path, kind] : got)
    if (!want.contains(path)) problems += "left over after patching: " + path + "\n";
  return problems;
}

}  // namespace mkpatch
