#include "api/file_api_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringDecoder>
#include <cerrno>
#include <memory>

#include "api/page_paths.h"
#include "api/replacing_file.h"
#include "bridge/script_value.h"
#include "shell/file_moving_aside.h"

namespace api {
namespace {

constexpr char kRead[] = "file_read";
constexpr char kWrite[] = "file_write";
constexpr char kDirCreate[] = "dir.create";

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// UTF-8 to UTF-16 keeping a byte-order mark; malformed sequences become U+FFFD.
std::u16string DecodeKeepingBom(std::string_view bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return text.toStdU16String();
}

// Creates every missing directory between the root and `path`'s own name. A failure counts only
// when the directory then does not exist at all.
void CreateParentDirectories(const std::string& root, const std::string& path) {
  for (std::size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) ThrowSystemError(error, kDirCreate);
  }
}

// The mask's last part as an fnmatch pattern: only * and ? are wildcards.
std::string Pattern(std::string_view part) {
  std::string out;
  for (char c : part) {
    if (c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::span<const bridge::Entry<FileAPI_Impl>> FileAPI_Impl::Table() {
  using T = bridge::Rows<FileAPI_Impl>;
  using bridge::Kind;
  static const bridge::Entry<FileAPI_Impl> kTable[] = {
      T::Row<&FileAPI_Impl::Read>("file.read", "fileName", "Read file. Returns file text promise",
                                  Kind::async),
      T::Row<&FileAPI_Impl::Write>("file.write", "fileName, data", "Write text to file",
                                   Kind::async),
      T::Row<&FileAPI_Impl::Remove>("file.remove", "fileName", "Remove file", Kind::async),
      T::Row<&FileAPI_Impl::Find>("file.find", "mask", "Find files", Kind::async),
  };
  return kTable;
}

FileAPI_Impl::FileAPI_Impl(std::string root_dir) : root_dir_(std::move(root_dir)) {}

std::u16string FileAPI_Impl::Read(const std::u16string& file_name) {
  const std::string path = ResolvePagePath(root_dir_, file_name, kRead);
  const FdCloser file{shell::CreateFileMovingAside(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) ThrowSystemError(errno, kRead);
  struct stat st {};
  if (fstat(file.fd, &st) != 0) ThrowSystemError(errno, kRead);
  if (S_ISDIR(st.st_mode)) ThrowSystemError(EISDIR, kRead);
  if (st.st_size >= static_cast<off_t>(kSizeLimit)) ThrowSystemError(kTooLarge, kRead);

  char buf[kSizeLimit];
  const auto size = static_cast<std::size_t>(st.st_size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = read(file.fd, buf + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno, kRead);
    }
    if (got == 0) return {};  // the file shrank under us
    done += static_cast<std::size_t>(got);
  }
  std::u16string text = DecodeKeepingBom(std::string_view(buf, size));
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

void FileAPI_Impl::Write(const std::u16string& file_name, const std::u16string& data) {
  const std::string path = ResolvePagePath(root_dir_, file_name, kWrite);
  CreateParentDirectories(root_dir_, path);
  const std::string bytes = bridge::Narrow(data);
  if (bytes.size() >= kSizeLimit) ThrowSystemError(kTooLarge, kWrite);

  ReplacingFile file(path);
  boost::system::error_code error = file.Open();
  if (!error) error = file.Write(bytes);
  if (!error) error = file.Commit();
  if (error) ThrowSystemError(error.value(), kWrite);
}

void FileAPI_Impl::Remove(const std::u16string& file_name) {
  const std::string path = ResolvePagePath(root_dir_, file_name, nullptr);
  if (unlink(path.c_str()) != 0) ThrowSystemError(errno, nullptr);
}

std::vector<std::u16string> FileAPI_Impl::Find(const std::u16string& mask) {
  const std::string path = ResolvePagePath(root_dir_, mask, nullptr);
  std::vector<std::u16string> names;
  // The root itself has no name to match within the root.
  if (path.size() <= root_dir_.size()) return names;
  const std::size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string pattern = Pattern(std::string_view(path).substr(slash + 1));

  const std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
  if (!listing) ThrowSystemError(errno, nullptr);
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0) names.push_back(bridge::Widen(name));
  }
  return names;
}

}  // namespace api
