/*
 * Starts real peers on loopback for the torrent tests and builds the files they use. ChildProcess
 * spawns a program with its output sent to a log, and stops the program when the object is
 * destroyed. Tracker, Aria2Seeder and WebServer each own one ChildProcess and build its command
 * line in their initializers, so a port kept as a member is declared, and so set, before the
 * process. MakePayload writes seeded bytes, MakeTorrent hashes them into a v1 .torrent, and
 * FileSha1 checks the downloaded copy. The Wait methods poll the running peers through WaitFor
 * until they answer or the limit passes.
 */
#include "swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include "torrent/torrent_file_fetch.h"

extern char** environ;

namespace torrent_test {

// path_ is declared after dir_, so the directory already exists when its path is copied here.
TempDir::TempDir() : path_(dir_.path().string()) {
  // opentracker reads its list after dropping to the user nobody.
  chmod(path_.c_str(), 0755);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
                           const std::string& working_dir) {
  // The pointers borrow argv's buffers, which outlive the spawn, and the list ends with the null
  // entry that posix_spawnp needs.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is appended to the log, which is created if absent, so earlier output in the
  // same log is kept. Descriptor 2 then duplicates 1, so errors land in the same file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Standard input reads from /dev/null, so the child never waits on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // An empty working_dir leaves the child in the test's current directory.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // posix_spawnp searches PATH for args[0], and a nonzero result is an error number. Throwing
  // means no destructor runs for the half-built object.
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // A pid of zero or less would make kill signal a whole process group, so nothing is sent then.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Polls up to 150 times at 20 ms, about 3 s in all, and reaps the child as soon as it exits
  // after SIGTERM. Only if it is still running after that does SIGKILL follow, with a blocking
  // wait so no zombie is left.
  for (int i = 0; i < 150; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

int FreePort() {
  // Binding port 0 on loopback lets the kernel pick an unused port. getsockname reads it back
  // before the socket is closed, and it is returned in host order.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

void MakePayload(const std::string& path, long long size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::ofstream out(path, std::ios::binary);
  // 65536 words of 8 bytes make a 512 KiB block, refilled from the generator on each pass, so the
  // same seed always gives the same bytes.
  std::vector<std::uint64_t> block(1 << 16);
  for (long long left = size; left > 0;) {
    for (auto& word : block) word = random();
    // The last pass writes only what is left: a 600000-byte payload is written as 524288 bytes and
    // then 75712. A size of zero or less writes an empty file.
    const long long n = std::min<long long>(left, static_cast<long long>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

std::string MakeTorrent(const std::string& payload, const std::string& torrent_path,
                        const std::string& tracker_url, const std::string& web_seed,
                        int piece_size) {
  lt::file_storage files;
  lt::add_files(files, payload);
  lt::create_torrent t(files, piece_size, lt::create_torrent::v1_only);
  // An empty tracker URL or web seed is left out of the torrent.
  if (!tracker_url.empty()) t.add_tracker(tracker_url);
  if (!web_seed.empty()) t.add_url_seed(web_seed);
  // The paths in files are relative to the payload's folder, so hashing reads the data from there.
  lt::set_piece_hashes(t, std::filesystem::path(payload).parent_path().string());
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), t.generate());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before torrent_info reads it back.
  std::ofstream(torrent_path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  // Reading the written file back gives the info hash the client will see, as 40 hex digits.
  return lt::aux::to_hex(lt::torrent_info(torrent_path).info_hashes().v1);
}

std::string FileSha1(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  lt::hasher h;
  std::vector<char> buf(1 << 20);
  // The last read is short and sets failbit, but gcount still holds its byte count, so the tail is
  // hashed before the loop stops. A file that is empty or cannot be opened yields the SHA-1 of no
  // bytes.
  while (in) {
    in.read(buf.data(), static_cast<long>(buf.size()));
    h.update(buf.data(), static_cast<int>(in.gcount()));
  }
  return lt::aux::to_hex(h.final());
}

namespace {

std::vector<std::string> TrackerArgs(const TempDir& dir, int port) {
  // opentracker changes its root to -d when it can; the list is then found at its root.
  const bool chroots = geteuid() == 0;
  // -p and -P both get the same port, and -d is the temporary directory that holds the whitelist
  // and the log.
  return {"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P",
          std::to_string(port), "-d", dir.path(), "-w",
          chroots ? "/whitelist" : dir / "whitelist"};
}

std::string TrackerStart(const TempDir& dir, const std::vector<std::string>& info_hashes) {
  // This runs as a constructor argument of process_, so the list is written and closed before the
  // tracker starts and reads it.
  std::ofstream list(dir / "whitelist");
  for (const std::string& h : info_hashes) list << h << "\n";
  return dir / "opentracker.log";
}

}  // namespace

// port_ is declared before process_, so it is already set when TrackerArgs reads it.
Tracker::Tracker(const TempDir& dir, int port, const std::vector<std::string>& info_hashes)
    : port_(port),
      process_(TrackerArgs(dir, port_), TrackerStart(dir, info_hashes)) {}

std::string Tracker::AnnounceUrl(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/announce";
}

bool Tracker::WaitUntilServing(const std::string& info_hash, std::chrono::milliseconds limit) {
  std::string escaped;
  // Each pair of hex digits becomes one percent-escaped byte: "ab12" turns into "%ab%12". This
  // gives the raw 20-byte hash that the announce expects.
  for (std::size_t i = 0; i < info_hash.size(); i += 2) escaped += "%" + info_hash.substr(i, 2);
  // A "stopped" announce leaves no peer behind, and is refused until the list is loaded.
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                          "/announce?info_hash=" + escaped +
                          "&peer_id=-KT0000-000000000000&port=1&uploaded=0&downloaded=0&left=0"
                          "&compact=1&event=stopped";
  return WaitFor(
      [&] {
        boost::system::error_code error;
        const std::vector<char> reply = torrent::DownloadTorrentFile(url, error);
        // A transport error, or a reply that contains "failure", counts as not serving yet, and
        // WaitFor tries again.
        return !error && std::string(reply.begin(), reply.end()).find("failure") == std::string::npos;
      },
      limit);
}

bool Tracker::WaitForSeeds(const std::string& info_hash, int complete,
                           std::chrono::milliseconds limit) {
  std::string escaped;
  for (std::size_t i = 0; i < info_hash.size(); i += 2) escaped += "%" + info_hash.substr(i, 2);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/scrape?info_hash=" + escaped;
  return WaitFor(
      [&] {
        boost::system::error_code error;
        const std::vector<char> reply = torrent::DownloadTorrentFile(url, error);
        if (error) return false;
        lt::error_code decode_error;
        const lt::bdecode_node root = lt::bdecode(reply, decode_error);
        // A reply that does not decode to a dictionary, or that has no entry under files, means
        // the seed is not known yet.
        if (decode_error || root.type() != lt::bdecode_node::dict_t) return false;
        const lt::bdecode_node files = root.dict_find_dict("files");
        if (!files || files.dict_size() == 0) return false;
        // Only the first entry of files is read, which is the one for the single hash asked about.
        // A missing complete value counts as zero.
        return files.dict_at(0).second.dict_find_int_value("complete") >= complete;
      },
      limit);
}

// --stop-with-process ties aria2c's life to this test process. Each seeder gets its own listen
// port from FreePort, and its log is named after name.
Aria2Seeder::Aria2Seeder(const TempDir& dir, const std::string& torrent,
                         const std::string& data_dir, const std::string& name)
    : process_({"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=127.0.0.1",
                "--listen-port=" + std::to_string(FreePort()), "--seed-ratio=0.0",
                "--check-integrity=true", "--file-allocation=none", "--summary-interval=0",
                "--console-log-level=warn",
                "--stop-with-process=" + std::to_string(getpid()), "-d", data_dir, torrent},
               dir / (name + ".log")) {}

// port_ is declared before process_, so the server's command line carries the port chosen here.
WebServer::WebServer(const TempDir& dir, const std::string& root)
    : port_(FreePort()),
      process_({"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                "--directory", root},
               dir / "http.log") {}

// The trailing slash makes the URL a folder, so a web seed client appends the file's name to it.
std::string WebServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool WebServer::WaitUntilUp(std::chrono::milliseconds limit) const {
  return WaitFor(
      [&] {
        // Each attempt uses a fresh socket, which is closed whether or not the connect worked.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port_));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The server counts as up as soon as a TCP connect to its port succeeds. No HTTP request
        // is made.
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        return up;
      },
      limit);
}

}  // namespace torrent_test
