/*
 * Applies a zip patch archive's items below the game root, each chosen by its name. A name ending
 * in "/.delete" removes a directory and one ending in ".delete" removes a file. A trailing slash
 * only makes folders. Otherwise the extension picks how the stored data become the file the rest
 * names: raw copies, bz2 and lzma2_p decompress, and the bsdiff kinds go to BsdiffApplier.
 * TryProcess checks every path before touching any, then makes folders, writes through a
 * SafeWriter and sets execute bits. The public methods throw the tag and code their Try
 * counterparts return.
 */
#include "patch/patcher_impl.h"

#include "core/disk_space.h"
#include "core/safe_writer.h"
#include "patch/bad_stream.h"
#include "patch/bsdiff_applier.h"
#include "patch/item_source.h"
#include "patch/stream_decoders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace patch {
namespace {

// Matched after backslashes become slashes. "a/b/.delete" removes directory a/b, while
// "a/b.delete" removes file a/b; the directory form is tested first because it also ends in
// ".delete".
constexpr std::string_view kDirectoryDelete = "/.delete";
constexpr std::string_view kFileDelete = ".delete";
// Item targets: never the root itself; a link as the target must stay below the root.
constexpr core::NameRules kTarget{.allow_root = false, .check_last = true};
// Removals never follow the removed name.
constexpr core::NameRules kRemoved{.allow_root = false, .check_last = false};

// The kinds whose output is written piece by piece; their stored data need not be in memory.
bool Streams(std::string_view extension) {
  // Stored (method 0) entries of these kinds are read straight from the archive file.
  return extension == "raw" || extension == "bz2" || extension == "lzma2_p";
}

// The number is the mode handed to BsdiffApplier, and -1 marks a kind that is no bsdiff.
int BsdiffMode(std::string_view extension) {
  if (extension == "bsdiff") return 0;
  if (extension == "bsdiff_crc") return 1;
  if (extension == "bsdiff_crc2") return 2;
  return -1;
}

Tag CopyToFile(ItemSource& in, core::SafeWriter& out, ErrorCode& ec) {
  for (;;) {
    std::span<const std::uint8_t> piece;
    // A failed read ends the copy with its tag, and an empty piece is the normal end.
    if (Tag tag = in.Next(piece, ec)) return tag;
    if (piece.empty()) return nullptr;
    if (Tag tag = ErrnoTag(out.Write(piece.data(), piece.size()), "file.write", ec)) return tag;
  }
}

// Gives the written file the execute bits the archive recorded for it (each class only where it
// may read the file); the rest of its mode stays. Entries without a recorded mode change nothing.
Tag ApplyExecuteBits(const core::GameRoot& root, std::string_view target, std::uint32_t recorded,
                     ErrorCode& ec) {
  const std::uint32_t type = recorded & S_IFMT;
  // A recorded type other than a regular file, such as a link, changes nothing.
  if (recorded == 0 || (type != 0 && type != S_IFREG)) return nullptr;
  core::UniqueFd file;
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO, which the S_ISREG check then
  // skips.
  if (Tag tag = OutcomeTag(root.Open(target, kTarget, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, file),
                           "file.mode", ec))
    return tag;
  struct stat st{};
  if (fstat(file.get(), &st) != 0) {
    ec = LastError();
    return "file.mode";
  }
  if (!S_ISREG(st.st_mode)) return nullptr;
  const mode_t current = st.st_mode & 07777;
  // Each execute bit is granted only where the matching read bit is set. For example, current 0640
  // and recorded 0755 give (0640 & ~0111) | (0111 & 0110) = 0750.
  const mode_t wanted = (current & ~mode_t{0111}) | (recorded & 0111 & ((current & 0444) >> 2));
  if (wanted != current && fchmod(file.get(), wanted) != 0) {
    ec = LastError();
    return "file.mode";
  }
  return nullptr;
}

}  // namespace

PatcherImpl::PatcherImpl(std::string root_dir) : root_(std::move(root_dir)) {}

Tag PatcherImpl::TryOpen(const std::string& path, ErrorCode& ec) {
  // A second open throws. After a failed open, open_ stays false, so open may be tried again.
  if (open_) throw std::logic_error("patch already opened");
  ec = NoError();
  if (Tag tag = zip_.Open(path, ec)) return tag;
  open_ = true;
  return nullptr;
}

int PatcherImpl::open(const std::string& path) {
  ErrorCode ec;
  if (Tag tag = TryOpen(path, ec)) throw std::system_error(ec, tag);
  return zip_.count();
}

void PatcherImpl::CheckIndex(int index) const {
  if (!open_) throw std::logic_error("patch not opened");
  // Valid indexes run from 0 to count() - 1.
  if (index < 0 || index >= zip_.count()) throw std::out_of_range("file index");
}

void PatcherImpl::process(int index) {
  CheckIndex(index);
  ErrorCode ec;
  if (Tag tag = TryProcess(index, ec)) throw std::system_error(ec, tag);
}

std::string PatcherImpl::name(int index) {
  CheckIndex(index);
  return zip_.name(index);
}

// A patcher that is not open reports no items instead of throwing.
int PatcherImpl::count() const { return open_ ? zip_.count() : 0; }

std::uint64_t PatcherImpl::space_need() {
  if (!open_) throw std::logic_error("patch not opened");
  ErrorCode ec;
  std::uint64_t need = 0;
  if (Tag tag = TrySpaceNeed(need, ec)) throw std::system_error(ec, tag);
  return need;
}

Tag PatcherImpl::TrySpaceNeed(std::uint64_t& need, ErrorCode& ec) {
  ec = NoError();
  core::VolumeSpace volume;
  // Failing to measure the volume fails the whole estimate, since its block size rounds every
  // step.
  if (Tag tag = OutcomeTag(core::SpaceBelow(root_, "", volume), "space.volume", ec)) return tag;
  std::vector<core::FileSpace> steps;
  for (int i = 0; i < zip_.count(); ++i) {
    std::string name = zip_.name(i);
    std::replace(name.begin(), name.end(), '\\', '/');
    // Folders and removed folders take next to nothing.
    if (name.empty() || name.ends_with('/') || name.ends_with(kDirectoryDelete)) continue;
    if (name.ends_with(kFileDelete)) {
      const std::string_view removed =
          std::string_view(name).substr(0, name.size() - kFileDelete.size());
      // A file removal writes nothing and gives back what the removed file takes now.
      steps.push_back({core::AllocatedBelow(root_, removed), 0});
      continue;
    }
    const std::size_t dot = name.rfind('.');
    // A name without an extension would fail when processed, so it adds nothing.
    if (dot == std::string::npos || dot + 1 == name.size()) continue;
    std::uint64_t size = 0;
    ErrorCode item_ec;
    // An item whose output size cannot be found would fail too, so its error is dropped and it
    // adds no step.
    if (OutputSize(i, std::string_view(name).substr(dot + 1), size, item_ec)) continue;
    // Each step pairs the space the current file takes with the size of its replacement.
    steps.push_back({core::AllocatedBelow(root_, std::string_view(name).substr(0, dot)), size});
  }
  need = core::PeakOfReplacements(steps, volume.block);
  return nullptr;
}

Tag PatcherImpl::OutputSize(int index, std::string_view extension, std::uint64_t& size,
                            ErrorCode& ec) {
  // Unknown kinds are refused before the archive is read.
  if (!Streams(extension) && BsdiffMode(extension) < 0) return "patch.ext";
  ZipReader::Location where;
  if (Tag tag = zip_.Locate(index, where, ec)) return tag;
  // A raw item's output is its stored data, so the recorded uncompressed size is used without
  // reading anything.
  if (extension == "raw") {
    size = where.uncompressed_size;
    return nullptr;
  }
  std::unique_ptr<ItemSource> data;
  // Stored stream kinds are decoded straight from the archive file to count their output.
  // Everything else is read whole into item_buffer_.
  if (where.method == 0 && Streams(extension)) {
    data = std::make_unique<FileItemSource>(zip_.fd(), where.offset, where.compressed_size);
  } else {
    item_buffer_.clear();
    if (Tag tag = zip_.Read(index, item_buffer_, ec)) return tag;
    // For bsdiff, the new size comes from the patch data alone.
    if (BsdiffMode(extension) >= 0) return BsdiffApplier::NewSize(item_buffer_, size);
    data = std::make_unique<MemoryItemSource>(item_buffer_);
  }
  // What remains here is lzma2_p, and any decoder exception counts as a bad stream.
  if (extension == "bz2") return BunzipSize(*data, size, ec);
  try {
    return Unlzma2Size(*data, size, ec);
  } catch (const std::exception&) {
    return "lzma2.BadStream";
  }
}

Tag PatcherImpl::TryProcess(int index, ErrorCode& ec) {
  ec = NoError();
  // A bad index becomes a zip.idx tag with EINVAL rather than an exception.
  if (!open_ || index < 0 || index >= zip_.count()) {
    ec = {EINVAL, std::generic_category()};
    return "zip.idx";
  }
  std::string name = zip_.name(index);
  if (name.empty()) return "name.empty";
  // Either separator is accepted, and from here on only '/' separates.
  std::replace(name.begin(), name.end(), '\\', '/');

  // Removals touch only the named file or directory and never read the data.
  const bool directory_delete = name.ends_with(kDirectoryDelete);
  if (directory_delete || name.ends_with(kFileDelete)) {
    const std::size_t cut = directory_delete ? kDirectoryDelete.size() : kFileDelete.size();
    core::UniqueFd dir;
    std::string leaf;
    const Tag failed = directory_delete ? "dir.delete" : "file.delete";
    // kRemoved leaves the last component unchecked, so a link named as the removal is unlinked
    // itself and never followed.
    const core::Outcome found =
        root_.OpenParent(std::string_view(name).substr(0, name.size() - cut), kRemoved, dir, leaf);
    if (Tag tag = OutcomeTag(found, failed, ec)) return tag;
    // AT_REMOVEDIR removes only an empty directory; a non-empty one fails with the OS error.
    if (unlinkat(dir.get(), leaf.c_str(), directory_delete ? AT_REMOVEDIR : 0) != 0) {
      ec = LastError();
      return failed;
    }
    return nullptr;
  }

  // Every path the item touches is checked before the first one is touched: the directories
  // before each separator, then the file (the name without its extension).
  std::vector<std::string_view> directories;
  // For example, "a/b/c.raw" checks "a" and "a/b" here, and then the file "a/b/c" below.
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string_view directory = std::string_view(name).substr(0, slash);
    std::string path;
    // Only the refusal matters here; the resolved path is discarded.
    if (Tag tag = RefusalTag(root_.Resolve(directory, {}, path).refusal)) return tag;
    directories.push_back(directory);
  }
  const bool directory = name.ends_with('/');
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot + 1 < name.size();
  const std::string_view base = std::string_view(name).substr(0, has_extension ? dot : name.size());
  const std::string_view extension =
      has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
  // A folder item has no file to check.
  if (!directory) {
    std::string path;
    if (Tag tag = RefusalTag(root_.Resolve(base, kTarget, path).refusal)) return tag;
  }

  for (const std::string_view path : directories) {
    // Folders are made only after every check passed, parents first, in the order the separators
    // were found.
    if (Tag tag = OutcomeTag(root_.MakeFolder(path), "dir.create", ec)) return tag;
  }
  // A trailing slash means the item only makes folders.
  if (directory) return nullptr;

  if (Tag tag = WriteItem(index, extension, base, ec)) return tag;
  // Execute bits are set once the file is in place, from the mode the archive recorded for the
  // entry.
  return ApplyExecuteBits(root_, base, zip_.unix_mode(index), ec);
}

Tag PatcherImpl::WriteItem(int index, std::string_view extension, std::string_view base,
                           ErrorCode& ec) {
  ZipReader::Location where;
  if (Tag tag = zip_.Locate(index, where, ec)) return tag;
  // Stored stream entries are read from the archive file piece by piece; everything else is read
  // whole first.
  if (where.method == 0 && Streams(extension)) {
    FileItemSource data(zip_.fd(), where.offset, where.compressed_size);
    return WriteFile(extension, base, data, ec);
  }
  item_buffer_.clear();
  if (Tag tag = zip_.Read(index, item_buffer_, ec)) return tag;
  // bsdiff items are written by BsdiffApplier with their mode instead of through WriteFile.
  if (const int mode = BsdiffMode(extension); mode >= 0)
    return BsdiffApplier::Apply(root_, base, item_buffer_, mode, ec);
  if (Streams(extension)) {
    MemoryItemSource data(item_buffer_);
    return WriteFile(extension, base, data, ec);
  }
  // Reached for an unknown extension, including none.
  return "patch.ext";
}

Tag PatcherImpl::WriteFile(std::string_view kind, std::string_view target, ItemSource& data,
                           ErrorCode& ec) {
  core::SafeWriter out;
  // kTarget checks the last component as well, so a link as the target must stay below the root.
  if (Tag tag = OutcomeTag(out.Open(root_, target, kTarget), "file.open", ec)) return tag;
  Tag tag = nullptr;
  if (kind == "raw") {
    tag = CopyToFile(data, out, ec);
  } else if (kind == "bz2") {
    tag = BunzipToFile(data, out, ec);
  } else {
    try {
      tag = Unlzma2ToFile(data, out, ec);
    } catch (const lzma::BadStream&) {
      tag = "lzma2.BadStream";
    } catch (const std::exception&) {
      tag = "lzma2.unexpected_exception";
    }
  }
  if (tag) return tag;
  // The finished file takes the target's place only after the whole content was written without
  // error.
  if (Tag tag = ErrnoTag(out.Commit(), "file.rename", ec)) return tag;
  return nullptr;
}

}  // namespace patch
