#include "patch/patcher_impl.h"

#include "patch/bad_stream.h"
#include "patch/bsdiff_applier.h"
#include "patch/item_source.h"
#include "patch/output_file.h"
#include "patch/stream_decoders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace patch {
namespace {

constexpr std::string_view kDirectoryDelete = "/.delete";
constexpr std::string_view kFileDelete = ".delete";

// The kinds whose output is written piece by piece; their stored data need not be in memory.
bool Streams(std::string_view extension) {
  return extension == "raw" || extension == "bz2" || extension == "lzma2_p";
}

int BsdiffMode(std::string_view extension) {
  if (extension == "bsdiff") return 0;
  if (extension == "bsdiff_crc") return 1;
  if (extension == "bsdiff_crc2") return 2;
  return -1;
}

Tag CopyToFile(ItemSource& in, OutputFile& out, ErrorCode& ec) {
  for (;;) {
    std::span<const std::uint8_t> piece;
    if (Tag tag = in.Next(piece, ec)) return tag;
    if (piece.empty()) return nullptr;
    if (!out.Write(piece.data(), piece.size(), ec)) return "file.write";
  }
}

// Gives the written file the execute bits the archive recorded for it (each class only where it
// may read the file); the rest of its mode stays. Entries without a recorded mode change nothing.
Tag ApplyExecuteBits(const std::string& target, std::uint32_t recorded, ErrorCode& ec) {
  const std::uint32_t type = recorded & S_IFMT;
  if (recorded == 0 || (type != 0 && type != S_IFREG)) return nullptr;
  const FileHandle file(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!file.valid() || fstat(file.get(), &st) != 0) {
    ec = LastError();
    return "file.mode";
  }
  if (!S_ISREG(st.st_mode)) return nullptr;
  const mode_t current = st.st_mode & 07777;
  const mode_t wanted = (current & ~mode_t{0111}) | (recorded & 0111 & ((current & 0444) >> 2));
  if (wanted != current && fchmod(file.get(), wanted) != 0) {
    ec = LastError();
    return "file.mode";
  }
  return nullptr;
}

}  // namespace

PatcherImpl::PatcherImpl(std::string root_dir) : root_(std::move(root_dir)) {}

Tag PatcherImpl::Open(const std::string& path, ErrorCode& ec) {
  if (open_) throw std::logic_error("patch already opened");
  ec = NoError();
  if (Tag tag = zip_.Open(path, ec)) return tag;
  open_ = true;
  return nullptr;
}

int PatcherImpl::open(const std::string& path) {
  ErrorCode ec;
  if (Tag tag = Open(path, ec)) throw std::system_error(ec, tag);
  return zip_.count();
}

void PatcherImpl::CheckIndex(int index) const {
  if (!open_) throw std::logic_error("patch not opened");
  if (index < 0 || index >= zip_.count()) throw std::out_of_range("file index");
}

void PatcherImpl::process(int index) {
  CheckIndex(index);
  ErrorCode ec;
  if (Tag tag = Process(index, ec)) throw std::system_error(ec, tag);
}

std::string PatcherImpl::name(int index) {
  CheckIndex(index);
  return zip_.name(index);
}

int PatcherImpl::count() const { return open_ ? zip_.count() : 0; }

Tag PatcherImpl::Process(int index, ErrorCode& ec) {
  ec = NoError();
  if (!open_ || index < 0 || index >= zip_.count()) {
    ec = {EINVAL, std::generic_category()};
    return "zip.idx";
  }
  std::string name = zip_.name(index);
  if (name.empty()) return "name.empty";
  std::replace(name.begin(), name.end(), '\\', '/');

  // Removals touch only the named file or directory and never read the data.
  const bool directory_delete = name.ends_with(kDirectoryDelete);
  if (directory_delete || name.ends_with(kFileDelete)) {
    const std::size_t cut = directory_delete ? kDirectoryDelete.size() : kFileDelete.size();
    std::string target;
    if (Tag tag = root_.Resolve(std::string_view(name).substr(0, name.size() - cut), false, target))
      return tag;
    if (Tag tag = root_.CheckLinks(target, false)) return tag;
    if ((directory_delete ? rmdir(target.c_str()) : unlink(target.c_str())) != 0) {
      ec = LastError();
      return directory_delete ? "dir.delete" : "file.delete";
    }
    return nullptr;
  }

  // Every path the item touches is resolved and checked before the first one is touched: the
  // directories before each separator, then the file (the name without its extension).
  std::vector<std::string> directories;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    std::string path;
    if (Tag tag = root_.Resolve(std::string_view(name).substr(0, slash), true, path)) return tag;
    if (Tag tag = root_.CheckLinks(path, true)) return tag;
    directories.push_back(std::move(path));
  }
  const bool directory = name.ends_with('/');
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot + 1 < name.size();
  const std::string_view base = std::string_view(name).substr(0, has_extension ? dot : name.size());
  const std::string_view extension =
      has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
  std::string target;
  if (!directory) {
    if (Tag tag = root_.Resolve(base, false, target)) return tag;
    if (Tag tag = root_.CheckLinks(target, true)) return tag;
  }

  for (const std::string& path : directories) {
    if (mkdir(path.c_str(), 0755) != 0) {
      const ErrorCode error = LastError();
      struct stat st{};
      if (stat(path.c_str(), &st) != 0) {
        ec = error;
        return "dir.create";
      }
    }
  }
  if (directory) return nullptr;

  if (Tag tag = WriteItem(index, extension, target, ec)) return tag;
  return ApplyExecuteBits(target, zip_.unix_mode(index), ec);
}

Tag PatcherImpl::WriteItem(int index, std::string_view extension, const std::string& target,
                           ErrorCode& ec) {
  ZipReader::Location where;
  if (Tag tag = zip_.Locate(index, where, ec)) return tag;
  if (where.method == 0 && Streams(extension)) {
    FileItemSource data(zip_.fd(), where.offset, where.compressed_size);
    return WriteFile(extension, target, data, ec);
  }
  item_buffer_.clear();
  if (Tag tag = zip_.Read(index, item_buffer_, ec)) return tag;
  if (const int mode = BsdiffMode(extension); mode >= 0)
    return BsdiffApplier::Apply(target, item_buffer_, mode, ec);
  if (Streams(extension)) {
    MemoryItemSource data(item_buffer_);
    return WriteFile(extension, target, data, ec);
  }
  return "patch.ext";
}

Tag PatcherImpl::WriteFile(std::string_view kind, const std::string& target, ItemSource& data,
                           ErrorCode& ec) {
  OutputFile out;
  if (!out.Open(target, ec)) return "file.open";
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
  if (!out.Commit(ec)) return "file.rename";
  return nullptr;
}

}  // namespace patch
