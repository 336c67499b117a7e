/*
 * Publishes each application's releases into a folder a web seed serves, one version at a time,
 * oldest first. Publish holds a lock on the publish folder, loads the manifest and walks
 * releases/<app>/<version>. A version already in the manifest is only checked against its
 * published copy. A new one is copied, or encrypted when it is released later, then gets a
 * full-data torrent and, after the first version, a patch from the previous version with its own
 * torrent. Versions whose release time has passed are then unsealed, and the manifest is saved
 * last. Key-pair, signing-key and release-time helpers sit beside it.
 */
#include "publish/publisher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/encrypted_file.h"
#include "core/signing.h"
#include "mkpatch/patch_builder.h"
#include "publish/manifest.h"
#include "torrent/release_signature.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// Returns the exception rather than throwing it, so each caller writes `throw Error(...)`.
std::runtime_error Error(const std::string& what) { return std::runtime_error(what); }

// Only subfolders count, so files such as <version>.ini.json beside them are skipped. They come
// back in ascending CompareVersions order, and Publish relies on that to meet versions oldest
// first.
std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  return names;
}

// What a quick look tells about one entry of a tree: size, modification time and execute bit
// of a file; a directory has size -1.
struct EntryLook {
  // -1 marks a directory. A directory keeps the default look, so two directories always match on
  // size, time and execute bit.
  long long size = -1;
  // Seconds and nanoseconds joined into one number: tv_sec 2 with tv_nsec 5 gives 2000000005.
  long long mtime_ns = 0;
  bool executable = false;
  bool operator==(const EntryLook&) const = default;
};

// Every entry below `root` by relative path. Links and special files are refused: torrents and
// patches carry neither.
std::map<std::string, EntryLook> Tree(const fs::path& root) {
  std::map<std::string, EntryLook> tree;
  // lstat describes a link itself rather than its target, so any symbolic link reaches the final
  // else branch and is refused.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw Error("cannot stat " + it->path().string());
    // generic_string uses '/' on every platform, and the map keeps keys sorted, so two trees can
    // be walked side by side.
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (S_ISDIR(st.st_mode))
      tree[relative] = EntryLook{};
    else if (S_ISREG(st.st_mode))
      tree[relative] =
          EntryLook{static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                    (st.st_mode & S_IXUSR) != 0};
    else
      throw Error("not a plain file or directory: " + it->path().string());
  }
  return tree;
}

// The one folder a version holds: the application's folder below the installation root.
std::string AppFolder(const fs::path& version_dir) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(version_dir)) {
    // is_directory follows links, so a link to a folder passes that test; the is_symlink test is
    // what refuses it.
    if (!e.is_directory() || e.is_symlink())
      throw Error(version_dir.string() + " must hold only the application's folder, not " +
                  e.path().filename().string());
    entries.push_back(e.path().filename().string());
  }
  // An empty version folder also ends here, with a size of 0.
  if (entries.size() != 1)
    throw Error(version_dir.string() + " must hold exactly one folder (the application's)");
  return entries.front();
}

void WriteWhole(const fs::path& path, const std::vector<char>& data) {
  // The temporary file sits beside the target on the same file system, so the rename swaps in the
  // whole file at once.
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing before the check makes a failure to write buffered bytes show up in the stream
    // state.
    out.flush();
    if (!out) throw Error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

// A v1 torrent (what aria2c and transmission read) of `files` found below `parent`, with the
// execute attribute of each file.
void MakeTorrent(lt::file_storage& files, const fs::path& parent, const fs::path& out,
                 const PublishOptions& options, const std::string& web_seed_path,
                 const core::ReleaseClaim& claim) {
  // A piece_size of 0 leaves the piece size to libtorrent.
  lt::create_torrent torrent(files, options.piece_size, lt::create_torrent::v1_only);
  // Each tracker gets its own tier, numbered by its place in the list.
  for (std::size_t i = 0; i < options.trackers.size(); ++i)
    torrent.add_tracker(options.trackers[i], static_cast<int>(i));
  // web_seed ends in '/' (Publish checks this) and the path from UrlPath ends in '/' too, so the
  // seed URL names a folder.
  if (!options.web_seed.empty()) torrent.add_url_seed(options.web_seed + web_seed_path);
  torrent.set_creator("kelm-publish");
  lt::error_code ec;
  // The file storage holds paths relative to `parent`, so the files are read from there to hash
  // them.
  lt::set_piece_hashes(torrent, parent.string(), ec);
  if (ec) throw Error("hashing " + parent.string() + ": " + ec.message());
  std::vector<char> data;
  lt::bencode(std::back_inserter(data), torrent.generate());
  // With a signing key the bencoded bytes are replaced by signed ones, bound to the claim's
  // application, version and kind.
  if (!options.signing_key.empty()) data = torrent::SignTorrent(data, claim, options.signing_key);
  WriteWhole(out, data);
}

// URL path segments as a web seed is asked for them: each byte outside the unreserved set
// percent-encoded, slashes kept.
std::string UrlPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    // The byte is passed as unsigned char, so bytes above 127 are valid input to isalnum and go to
    // the percent branch.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // A byte splits into two hex digits: a space, 0x20, becomes "%20", and 0xC3 becomes "%C3".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  // A file that cannot be opened counts as different.
  if (!x || !y) return false;
  std::vector<char> bx(1 << 16), by(1 << 16);
  // The files are read in 64 KiB blocks. With two 100000-byte files, the first pass reads 65536
  // bytes from each and the second 34464 from each, after which both streams are at end of file.
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    // A difference in read counts catches files of different lengths.
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
      return false;
  }
  // Both streams must have stopped at end of file; a stream that failed for another reason counts
  // as different.
  return x.eof() && y.eof();
}

// Whether the release still holds what was published from it: the same entries, sizes and
// execute bits, and the same bytes wherever a modification time differs.
bool SameAsPublished(const fs::path& release, const std::map<std::string, EntryLook>& tree,
                     const fs::path& published) {
  if (!fs::is_directory(published)) return false;
  const std::map<std::string, EntryLook> copy = Tree(published);
  // With equal counts and both maps sorted, an entry missing from either side shows up as a name
  // mismatch in the walk below.
  if (copy.size() != tree.size()) return false;
  for (auto a = tree.begin(), b = copy.begin(); a != tree.end(); ++a, ++b) {
    if (a->first != b->first || a->second.size != b->second.size ||
        a->second.executable != b->second.executable)
      return false;
    // Equal modification times are taken as equal content without reading the files. Directories
    // never reach SameBytes, because their times are both 0.
    if (a->second.mtime_ns != b->second.mtime_ns &&
        !SameBytes(release / a->first, published / b->first))
      return false;
  }
  return true;
}

// The configuration files a version needs, from an optional <version>.ini.json beside its
// folder: [{"filename": below the installation root, "default": http(s) URL}, ...]. An entry's
// optional "file" names the file as the studio made it (relative to the list's folder); its
// digest goes into the record, so the launcher takes only that file from the URL.
std::vector<IniFile> ReadIniList(const fs::path& path) {
  std::vector<IniFile> list;
  std::ifstream in(path, std::ios::binary);
  // A missing list file means the version has no configuration files.
  if (!in) return list;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Because exceptions are off, bad JSON yields a discarded value, which fails the is_array test
  // below.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) throw Error(path.string() + ": not a JSON list");
  for (const nlohmann::json& entry : doc) {
    if (!entry.is_object() || !entry.contains("filename") || !entry["filename"].is_string() ||
        !entry.contains("default") || !entry["default"].is_string())
      throw Error(path.string() + ": every entry needs the texts \"filename\" and \"default\"");
    // The digest stays empty unless the entry names a "file".
    IniFile file{entry["filename"], entry["default"], ""};
    const fs::path name = fs::path(file.filename).lexically_normal();
    // Emptiness is tested first, so begin() is never taken on an empty path. After normalisation
    // "a/../../x" becomes "../x" and is refused, as is "/x".
    if (file.filename.empty() || name.is_absolute() || name.begin()->string() == "..")
      throw Error(path.string() + ": " + file.filename + " is not below the installation root");
    if (!file.default_url.starts_with("https://") && !file.default_url.starts_with("http://"))
      throw Error(path.string() + ": " + file.default_url + " is not an http(s) URL");
    if (entry.contains("file")) {
      if (!entry["file"].is_string()) throw Error(path.string() + ": \"file\" is not a text");
      // "file" is relative to the list's folder, releases/<app>.
      const fs::path source = path.parent_path() / entry["file"].get<std::string>();
      std::ifstream bytes(source, std::ios::binary);
      if (!bytes) throw Error(path.string() + ": cannot read " + source.string());
      const std::string content{std::istreambuf_iterator<char>(bytes),
                                std::istreambuf_iterator<char>()};
      file.sha256 = core::Sha256Hex(content);
    }
    list.push_back(std::move(file));
  }
  return list;
}

// The bits a published copy never keeps: the copy belongs to whoever publishes (root, often),
// and the web seed's folder is not for others to change.
constexpr mode_t kStrippedBits = S_ISUID | S_ISGID | S_IWOTH;

void CopyTree(const fs::path& from, const fs::path& to) {
  // Rename cannot replace a folder that is not empty, so the old copy is removed first.
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  const fs::path temporary = to.string() + ".tmp";
  // A leftover .tmp from an interrupted run is cleared, because fs::copy fails on files that
  // already exist.
  fs::remove_all(temporary);
  fs::copy(from, temporary, fs::copy_options::recursive);
  // The copy keeps the release's modification times, so that a later run can tell by a quick
  // look whether the release changed since, and its permissions but for the stripped bits
  // (execute bits stay: the torrents carry them).
  std::vector<fs::path> entries{temporary};
  for (const auto& e : fs::recursive_directory_iterator(temporary)) entries.push_back(e.path());
  for (const fs::path& copy : entries) {
    const fs::path original = from / fs::relative(copy, temporary);
    struct stat st {};
    if (::lstat(original.c_str(), &st) != 0) throw Error("cannot stat " + original.string());
    // 07777 keeps the permission, setuid, setgid and sticky bits, and the mask then drops the
    // stripped bits: 04755 becomes 0755, and 0777 becomes 0775.
    if (::chmod(copy.c_str(), st.st_mode & 07777 & ~kStrippedBits) != 0)
      throw Error("cannot set the permissions of " + copy.string());
    // Only files get their times back, because creating entries changes directory times and Tree
    // never compares them.
    if (S_ISREG(st.st_mode)) fs::last_write_time(copy, fs::last_write_time(original));
  }
  // The copy appears under its final name only when it is whole, so an interrupted run leaves `to`
  // absent rather than half filled.
  fs::rename(temporary, to);
}

// An exclusive lock on the publish folder, held while publishing: two runs would both read the
// manifest before either wrote it, and share the temporary names.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, bool wait, const std::function<void()>& on_wait)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw Error("cannot open " + folder.string() + ": " + std::strerror(errno));
    // A non-blocking attempt comes first, so on_wait is called only when another run holds the
    // lock.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EWOULDBLOCK) {
      if (!wait) {
        ::close(fd_);
        throw Error("another kelm-publish is publishing into " + folder.string());
      }
      if (on_wait) on_wait();
      int rc;
      // A blocking wait interrupted by a signal is started again.
      while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc == 0) return;
    }
    // The reason is taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw Error("cannot lock " + folder.string() + ": " + reason);
  }
  // Closing the descriptor releases the lock.
  ~FolderLock() { ::close(fd_); }
  // Copying is deleted so that the descriptor is closed exactly once.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// The folder that holds a version's plain files: the publish folder's copy, or for a version
// published ahead of its release the key store's.
fs::path PlainRoot(const PublishOptions& options, const std::string& app,
                   const UpdateRecord& record) {
  // release_at stays in the record after unsealing, so a version once published ahead keeps its
  // plain copy in the key store.
  if (record.release_at == 0) return options.publish / app / record.version;
  if (options.keys.empty())
    throw Error(app + " " + record.version +
                " was published ahead of its release; its plain copy is in the key store "
                "(--keys DIR)");
  return options.keys / app / record.version;
}

void WriteKey(const fs::path& keys, const std::string& name, const std::string& key) {
  fs::create_directories(keys);
  ::chmod(keys.c_str(), 0700);
  const fs::path path = keys / name;
  // O_NOFOLLOW refuses a link at the key's name. O_TRUNC lets a new key replace an old file of the
  // same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot create " + path.string() + ": " + std::strerror(errno));
  const std::string line = core::HexKey(key) + "\n";
  // fchmod is needed because an existing file keeps its old mode; the open mode applies only when
  // the file is created. fsync puts the key on disk before the data encrypted with it is
  // published.
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw Error("cannot write " + path.string());
}

void Encrypt(const fs::path& from, const fs::path& to, const std::string& key) {
  const core::CryptResult result = core::EncryptFile(from, to, key);
  // The system error text is added only when the crypt result carries a nonzero errno.
  if (!result)
    throw Error("cannot encrypt " + from.string() + " into " + to.string() + ": " +
                core::CryptErrorName(result.error) +
                (result.system_error != 0
                     ? std::string(" (") + std::strerror(result.system_error) + ")"
                     : std::string()));
}

// Every file below `from` encrypted to the same path below `to` with ".kenc" added.
void EncryptTree(const fs::path& from, const fs::path& to, const std::string& key) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    // Each file keeps its relative path: a/b.pak below `from` becomes a/b.pak.kenc below `to`.
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::create_directories(target.parent_path());
      Encrypt(e.path(), target.string() + std::string(core::kEncryptedSuffix), key);
    }
  }
}

bool InsideOf(const fs::path& inner, const fs::path& outer) {
  // weakly_canonical resolves the parts that exist, so links and ".." cannot hide the nesting.
  const fs::path a = fs::weakly_canonical(inner), b = fs::weakly_canonical(outer);
  // True when every component of `outer` starts `inner`: /srv/pub/keys is inside /srv/pub, but
  // /srv/pubkeys is not, since "pubkeys" differs from "pub". A path also counts as inside itself.
  return std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first == b.end();
}

}  // namespace

bool ParseReleaseTime(const std::string& text, std::int64_t& seconds) {
  // At most 18 digits keeps stoll below the int64 limit, which has 19 digits: "123" gives 123
  // seconds.
  if (!text.empty() && text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    seconds = std::stoll(text);
    return true;
  }
  for (const char* format : {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%MZ"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // The whole text must be used, so text trailing the Z is refused. timegm reads the fields as
    // UTC.
    if (end != nullptr && *end == '\0') {
      seconds = ::timegm(&tm);
      return true;
    }
  }
  return false;
}

std::string WriteKeyPair(const fs::path& private_file) {
  core::KeyPair pair;
  if (!core::MakeKeyPair(pair)) throw Error("no random source for a key");
  const auto write = [](const fs::path& path, const std::string& text, mode_t mode) {
    // O_EXCL refuses an existing file, so a key is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw Error("cannot create " + path.string() + ": " + std::strerror(errno));
    const std::string line = text + "\n";
    const bool ok = ::fchmod(fd, mode) == 0 &&
                    ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    // A file that failed to write is removed, so a failed run leaves no partial key file.
    if (!ok) {
      fs::remove(path);
      throw Error("cannot write " + path.string());
    }
  };
  const fs::path public_file = private_file.string() + ".pub";
  // The public file is checked before anything is written, so an existing .pub stops the run
  // before a private key is created.
  if (fs::exists(public_file)) throw Error(public_file.string() + " exists already");
  write(private_file, core::Base64(pair.private_key), 0600);
  write(public_file, core::Base64(pair.public_key), 0644);
  return core::KeyId(pair.public_key);
}

std::string ReadSigningKey(const fs::path& private_file) {
  struct stat st {};
  if (::stat(private_file.c_str(), &st) != 0)
    throw Error("cannot read the key " + private_file.string() + ": " + std::strerror(errno));
  // Any group or other bit refuses the key: mode 0640 leaves 0040 and is refused, while 0600
  // passes.
  if ((st.st_mode & 077) != 0)
    throw Error("the key " + private_file.string() +
                " may be read by others; make it readable by its owner only (chmod 600)");
  std::ifstream in(private_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string key;
  // The text counts as a key only if it decodes and a public key can be derived from it.
  if (!core::FromBase64(text, key) || core::PublicKeyOf(key).empty())
    throw Error(private_file.string() + " is not a key written by kelm-publish keygen");
  return key;
}

std::vector<std::string> Publish(const PublishOptions& options) {
  // Seed paths are appended to this URL, so it must end in '/'.
  if (!options.web_seed.empty() && !options.web_seed.ends_with('/'))
    throw Error("the web seed URL must end with \"/\": " + options.web_seed);
  if (!fs::is_directory(options.releases))
    throw Error("no release folder " + options.releases.string());
  if (options.release_at != 0 && options.keys.empty())
    throw Error("a version published ahead of its release needs a key store (--keys DIR)");
  // The folder must exist before it can be locked or compared with the key store.
  fs::create_directories(options.publish);
  if (!options.keys.empty() && InsideOf(options.keys, options.publish))
    throw Error("the key store " + options.keys.string() +
                " lies inside the publish folder, which the web seed serves");
  // options.now, when set, takes the place of the clock for release checks.
  const std::int64_t now = options.now != 0 ? options.now : std::time(nullptr);
  // The lock is taken before the manifest is read and held until Publish returns.
  const FolderLock lock(options.publish, options.wait_for_lock, options.on_wait);
  Manifest manifest = LoadManifest(options.publish);
  std::vector<std::string> steps;
  // Empty when unsigned. It is written into the manifest only when a version is added.
  const std::string key_id =
      options.signing_key.empty() ? "" : core::KeyId(core::PublicKeyOf(options.signing_key));

  for (const fs::directory_entry& app_entry : fs::directory_iterator(options.releases)) {
    if (!app_entry.is_directory()) continue;
    const std::string app = app_entry.path().filename().string();
    if (!ValidName(app)) throw Error("bad application name: " + app);
    // operator[] creates an empty entry for an application seen for the first time.
    Application& published = manifest.apps[app];

    for (const std::string& version : SortedNames(app_entry.path())) {
      if (!ValidName(version)) throw Error("bad version name: " + app + "/" + version);
      const fs::path release = app_entry.path() / version;
      const std::string folder = AppFolder(release);
      if (folder == "." || folder == ".." || folder.empty())
        throw Error("bad application folder in " + release.string());
      // The first version fixes the application's folder, and every later version must use the
      // same one.
      if (published.folder.empty()) published.folder = folder;
      if (folder != published.folder)
        throw Error(release.string() + " holds " + folder + ", earlier versions " +
                    published.folder);
      // The patch folder below the application's folder is kept free for downloaded patch
      // archives.
      if (fs::exists(release / folder / kPatchFolder))
        throw Error(release.string() + "/" + folder + "/" + kPatchFolder +
                    " is where patch archives are downloaded to; releases cannot use it");
      const std::map<std::string, EntryLook> tree = Tree(release);
      const fs::path data_dir = options.publish / app / version;

      const auto same = std::find_if(published.versions.begin(), published.versions.end(),
                                     [&](const UpdateRecord& r) { return r.version == version; });
      // The check runs only where the plain copy can be reached: in the publish folder, or in the
      // key store when one is given. Otherwise a published version passes unchecked.
      if (same != published.versions.end()) {
        // Published once, kept as it is: players may hold it already.
        if ((same->release_at == 0 || !options.keys.empty()) &&
            !SameAsPublished(release, tree, PlainRoot(options, app, *same)))
          throw Error(app + " " + version +
                      " differs from what was published; publish it as a new version");
        continue;
      }
      // Versions arrive in ascending order, so a new version that does not sort after the latest
      // published one must have been placed between published versions.
      if (!published.versions.empty() &&
          CompareVersions(version, published.versions.back().version) <= 0)
        throw Error(app + " " + version + " sorts before the published " +
                    published.versions.back().version + "; versions are published in order");

      UpdateRecord record;
      record.version = version;
      record.release_at = options.release_at;
      // For a version released now this is data_dir itself; for one published ahead it is the key
      // store's copy.
      const fs::path plain_dir = PlainRoot(options, app, record);
      CopyTree(release, plain_dir);
      // A version ahead of its release: its key, and its files in the publish folder only as
      // encrypted copies below the preload folder, where no installed game lies.
      std::string key;
      if (record.release_at != 0) {
        // The encrypted tree replaces whatever lay at data_dir, so the publish folder holds only
        // .kenc files below <folder>/preload/<version>.
        key = core::MakeEncryptionKey();
        if (key.empty()) throw Error("no random source for a key");
        WriteKey(options.keys, KeyFileName(app, version), key);
        fs::remove_all(data_dir);
        EncryptTree(plain_dir / folder, data_dir / folder / kPreloadFolder / version, key);
        record.encrypted_full = true;
      }
      record.torrent = app + "/" + app + "-" + version + ".torrent";
      record.ini = ReadIniList(app_entry.path() / (version + ".ini.json"));
      {
        // The torrent describes what data_dir now holds: the plain copy, or the encrypted preload
        // tree.
        lt::file_storage files;
        lt::add_files(files, (data_dir / folder).string());
        if (files.num_files() == 0) throw Error(release.string() + " holds no files");
        MakeTorrent(files, data_dir, options.publish / record.torrent, options,
                    UrlPath(app + "/" + version + "/"), {app, version, "full"});
      }
      steps.push_back(app + " " + version + ": full data " + record.torrent);

      // The first version of an application gets no patch.
      if (!published.versions.empty()) {
        const std::string from = published.versions.back().version;
        const std::string pair = from + "-" + version;
        // The name is relative to the installation root. From 1.0 to 1.1 it is
        // <folder>/patches/1.0-1.1.zip, which lies below publish/<app>/patches/1.0-1.1/.
        record.patch_name = folder + "/" + kPatchFolder + "/" + pair + ".zip";
        const fs::path patch_parent = options.publish / app / kPatchFolder / pair;
        const fs::path archive = patch_parent / record.patch_name;
        fs::remove_all(patch_parent);
        fs::create_directories(archive.parent_path());
        // An earlier version published ahead has its plain copy in the key store, so PlainRoot
        // refuses here when no key store is given.
        const fs::path old_root = PlainRoot(options, app, published.versions.back());
        const auto items = mkpatch::DiffTrees(old_root, plain_dir);
        mkpatch::WritePatch(archive, items);
        if (options.verify) {
          const std::string problems = mkpatch::VerifyPatch(archive, old_root, plain_dir);
          if (!problems.empty()) throw Error("patch " + pair + " does not verify:\n" + problems);
        }
        std::string shipped = record.patch_name;
        // An encrypted version ships only the .kenc archive; the plain zip is removed from the
        // publish folder.
        if (!key.empty()) {
          shipped += core::kEncryptedSuffix;
          Encrypt(archive, patch_parent / shipped, key);
          fs::remove(archive);
          record.encrypted_patch = true;
        }
        // The archive's item list beside it. It also keeps the torrent a two-file one: clients
        // disagree on where the web seed holds the single file of a one-file folder torrent
        // (libtorrent asks for the folder's name, aria2c for the path).
        const std::string notes_name = folder + "/" + kPatchFolder + "/" + pair + ".txt";
        {
          std::ofstream notes(patch_parent / notes_name, std::ios::binary | std::ios::trunc);
          if (key.empty()) {
            notes << "Patch of " << app << " from " << from << " to " << version << ", "
                  << items.size() << " items:\n";
            for (const mkpatch::PatchItem& item : items) notes << item.name << "\n";
          } else {
            // What the patch changes stays as secret as its contents until the release.
            notes << "Encrypted patch of " << app << " from " << from << " to " << version
                  << "; it opens at the release.\n";
          }
          if (!notes) throw Error("cannot write " + (patch_parent / notes_name).string());
        }
        lt::file_storage files;
        // The sizes are read from disk after both files are complete, since the torrent records
        // them.
        files.add_file(shipped, static_cast<std::int64_t>(fs::file_size(patch_parent / shipped)));
        files.add_file(notes_name,
                       static_cast<std::int64_t>(fs::file_size(patch_parent / notes_name)));
        record.patch = app + "/" + app + "-" + pair + ".torrent";
        MakeTorrent(files, patch_parent, options.publish / record.patch, options,
                    UrlPath(app + "/" + kPatchFolder + "/" + pair + "/"), {app, version, "patch"});
        steps.push_back(app + " " + version + ": patch from " + from + ", " +
                        std::to_string(items.size()) + " items, " + record.patch);
      }
      if (record.release_at != 0)
        steps.push_back(app + " " + version + ": encrypted until " +
                        std::to_string(record.release_at) + ", key in " +
                        (options.keys / KeyFileName(app, version)).string());
      published.versions.push_back(std::move(record));
      // The key id is recorded only when a version is added, so a run that adds nothing keeps the
      // manifest's old id.
      manifest.key_id = key_id;
    }
  }
  // Released versions whose full data is still encrypted: players who install from nothing now
  // get the plain files.
  for (auto& [app, published] : manifest.apps) {
    for (UpdateRecord& record : published.versions) {
      // Only versions still encrypted whose release time has passed by `now` are unsealed.
      if (!record.encrypted_full || !Released(record, now)) continue;
      if (options.keys.empty()) {
        steps.push_back(app + " " + record.version +
                        ": released; its full data stays encrypted until a run with --keys");
        continue;
      }
      const fs::path data_dir = options.publish / app / record.version;
      // CopyTree removes data_dir first, so the encrypted preload tree goes and the plain files
      // take its place. The torrent is then written again over the old one.
      CopyTree(PlainRoot(options, app, record), data_dir);
      lt::file_storage files;
      lt::add_files(files, (data_dir / published.folder).string());
      MakeTorrent(files, data_dir, options.publish / record.torrent, options,
                  UrlPath(app + "/" + record.version + "/"), {app, record.version, "full"});
      record.encrypted_full = false;
      steps.push_back(app + " " + record.version + ": released; full data " + record.torrent +
                      " unsealed");
    }
  }
  // The manifest is saved only after every step has succeeded, so a thrown error leaves it as it
  // was.
  SaveManifest(options.publish, manifest);
  return steps;
}

}  // namespace publish
