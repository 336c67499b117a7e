/*
 * Carries out the page's file.* calls on the background thread, with every name resolved through
 * root_ so that each access stays below the game root. Read and Write take the whole file at once
 * and refuse anything of kSizeLimit bytes or more. Write creates missing parent folders and
 * replaces the file through a SafeWriter commit. Remove and Find open the parent folder and work
 * on the last component from there. FreeSpace reports the space of the volume that holds a name.
 * Failures are thrown as system errors whose context names the operation, or with no context for
 * remove and find.
 */
#include "api/file_api_impl.h"

#include <cassert>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringDecoder>
#include <cerrno>
#include <memory>

#include "bridge/script_value.h"
#include "core/disk_space.h"
#include "core/game_root.h"
#include "core/safe_writer.h"
#include "core/thread_check.h"

namespace api {
namespace {

// Error contexts thrown with failures, naming the failed operation.
constexpr char kRead[] = "file_read";
constexpr char kWrite[] = "file_write";
constexpr char kDirCreate[] = "dir.create";

// Lets a unique_ptr close a DIR stream through closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// UTF-8 to UTF-16 keeping a byte-order mark; malformed sequences become U+FFFD.
std::u16string DecodeKeepingBom(std::string_view bytes) {
  // ConvertInitialBom keeps a leading byte-order mark as U+FEFF in the text instead of dropping
  // it. Stateless is used because each call decodes one complete file.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return text.toStdU16String();
}

// The mask's last part as an fnmatch pattern: only * and ? are wildcards.
std::string Pattern(std::string_view part) {
  std::string out;
  for (char c : part) {
    // Escaping turns brackets into literal characters, so the mask "a[1].txt" becomes the pattern
    // "a\[1\].txt" and matches only that name.
    if (c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::span<const bridge::Entry<FileAPI_Impl>> FileAPI_Impl::Table() {
  using T = bridge::Rows<FileAPI_Impl>;
  using bridge::Kind;
  // Maps each script name, its parameter list and its description to a member function; all five
  // rows are async.
  static const bridge::Entry<FileAPI_Impl> kTable[] = {
      T::Row<&FileAPI_Impl::Read>("file.read", "fileName", "Read file. Returns file text promise",
                                  Kind::async),
      T::Row<&FileAPI_Impl::Write>("file.write", "fileName, data", "Write text to file",
                                   Kind::async),
      T::Row<&FileAPI_Impl::Remove>("file.remove", "fileName", "Remove file", Kind::async),
      T::Row<&FileAPI_Impl::Find>("file.find", "mask", "Find files", Kind::async),
      T::Row<&FileAPI_Impl::FreeSpace>(
          "file.free_space", "fileName",
          "Returns bytes free to the launcher on the disk that holds fileName, or its nearest "
          "existing folder (as Promise)",
          Kind::async),
  };
  return kTable;
}

// root_ is built from the same folder whose stale temporaries are then removed.
FileAPI_Impl::FileAPI_Impl(std::string root_dir) : root_(root_dir) {
  // What a killed run left half-written below the game root goes before the page looks at it.
  core::RemoveStaleTemporaries(root_dir);
}

std::u16string FileAPI_Impl::Read(const std::u16string& file_name) {
  assert(worker_.Check());  // the background thread only
  core::UniqueFd file;
  // Opening through root_ refuses names outside the game root before any read happens.
  core::ThrowIfFailed(root_.Open(bridge::Narrow(file_name), {}, O_RDONLY, 0, file), kRead);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) core::ThrowSystemError(errno, kRead);
  if (S_ISDIR(st.st_mode)) core::ThrowSystemError(EISDIR, kRead);
  // Uses >=, so a file of exactly kSizeLimit bytes is refused, and any accepted size fits in buf.
  if (st.st_size >= static_cast<off_t>(kSizeLimit)) core::ThrowSystemError(kTooLarge, kRead);

  char buf[kSizeLimit];
  const auto size = static_cast<std::size_t>(st.st_size);
  // Loops because read may return fewer bytes than asked for; EINTR retries the same call.
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = read(file.get(), buf + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      core::ThrowSystemError(errno, kRead);
    }
    if (got == 0) return {};  // the file shrank under us
    done += static_cast<std::size_t>(got);
  }
  std::u16string text = DecodeKeepingBom(std::string_view(buf, size));
  // Drops a single trailing NUL character, if there is one.
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

void FileAPI_Impl::Write(const std::u16string& file_name, const std::u16string& data) {
  assert(worker_.Check());  // the background thread only
  const std::string name = bridge::Narrow(file_name);
  std::string path;
  // Checks the name before MakeParents, so a refused name creates no folders.
  if (root_.Resolve(name, {}, path).refusal != core::Refusal::none) core::ThrowRefused(kWrite);
  const core::Outcome made = root_.MakeParents(name, {});
  if (made.refusal != core::Refusal::none) core::ThrowRefused(kWrite);
  // Reported as dir.create, so a failure in a parent folder is told apart from a failure in the
  // file itself.
  if (made.error != 0) core::ThrowSystemError(made.error, kDirCreate);
  const std::string bytes = bridge::Narrow(data);
  // Measured in UTF-8 bytes after narrowing, the same limit that Read applies to a file's size.
  if (bytes.size() >= kSizeLimit) core::ThrowSystemError(kTooLarge, kWrite);

  core::SafeWriter file;
  core::ThrowIfFailed(file.Open(root_, name, {}), kWrite);
  int error = file.Write(bytes.data(), bytes.size());
  // Commit runs only after a complete write, so a failed write leaves the old file as it was.
  if (error == 0) error = file.Commit();
  if (error != 0) core::ThrowSystemError(error, kWrite);
}

void FileAPI_Impl::Remove(const std::u16string& file_name) {
  assert(worker_.Check());  // the background thread only
  core::UniqueFd dir;
  std::string leaf;
  // Opens the parent folder and returns the last component as `leaf`, so unlinkat removes that
  // entry inside the resolved folder.
  core::ThrowIfFailed(root_.OpenParent(bridge::Narrow(file_name), {}, dir, leaf), nullptr);
  // The last component is removed, never followed.
  if (unlinkat(dir.get(), leaf.c_str(), 0) != 0) core::ThrowSystemError(errno, nullptr);
}

std::vector<std::u16string> FileAPI_Impl::Find(const std::u16string& mask) {
  assert(worker_.Check());  // the background thread only
  core::UniqueFd dir;
  std::string leaf;
  // The last part is a pattern, not a name to follow.
  core::ThrowIfFailed(root_.OpenParent(bridge::Narrow(mask), {.check_last = false}, dir, leaf),
                       nullptr);
  std::vector<std::u16string> names;
  // The root itself has no name to match within the root.
  if (leaf == ".") return names;
  const std::string pattern = Pattern(leaf);

  // On success, fdopendir takes over the descriptor. It is released only after that, so on failure
  // `dir` still closes it.
  const std::unique_ptr<DIR, DirCloser> listing(fdopendir(dir.get()));
  if (!listing) core::ThrowSystemError(errno, nullptr);
  (void)dir.release();
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // With no flags, * and ? also match names that start with a dot. Only names are returned, with
    // no folder part.
    if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0) names.push_back(bridge::Widen(name));
  }
  return names;
}

double FileAPI_Impl::FreeSpace(const std::u16string& name) {
  assert(worker_.Check());  // the background thread only
  core::VolumeSpace space;
  core::ThrowIfFailed(core::SpaceBelow(root_, bridge::Narrow(name), space), "free_space");
  // Returned as a double because script numbers are doubles; byte counts up to 2^53 stay exact.
  return static_cast<double>(space.available);
}

}  // namespace api
