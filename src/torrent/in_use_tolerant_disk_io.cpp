#include "torrent/in_use_tolerant_disk_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>

#include "core/file_moving_aside.h"
#include "core/game_root.h"

namespace torrent {
namespace {

// Forwards every job to the engine's default disk I/O. Only the bookkeeping of where each
// torrent's files live is its own.
class InUseTolerantDiskIoImpl final : public lt::disk_interface {
 public:
  InUseTolerantDiskIoImpl(lt::io_context& ioc, std::unique_ptr<lt::disk_interface> inner)
      : ioc_(ioc), inner_(std::move(inner)) {}

  lt::storage_holder new_torrent(const lt::storage_params& p,
                                 const std::shared_ptr<void>& torrent) override {
    lt::storage_holder held = inner_->new_torrent(p, torrent);
    const lt::storage_index_t index = held;
    std::lock_guard lock(lock_);
    torrents_[index] = Storage{std::move(held), p.mapped_files ? p.mapped_files : &p.files,
                               p.path};
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t index) override {
    lt::storage_holder inner;
    {
      std::lock_guard lock(lock_);
      auto it = torrents_.find(index);
      if (it == torrents_.end()) return;
      inner = std::move(it->second.inner);
      torrents_.erase(it);
    }
    // `inner` tells the engine's disk I/O on leaving this scope.
  }

  void async_read(lt::storage_index_t storage, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    inner_->async_read(storage, r, std::move(handler), flags);
  }

  bool async_write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    return inner_->async_write(
        storage, r, buf, std::move(o),
        [this, storage, handler = std::move(handler)](const lt::storage_error& error) {
          // Only the busy case: any other failed open is the engine's to report.
          if (error && error.operation == lt::operation_t::file_open &&
              error.ec == boost::system::errc::text_file_busy &&
              error.file() >= lt::file_index_t{0}) {
            MoveAsideIfBusy(storage, error.file());
          }
          handler(error);
        },
        flags);
  }

  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece,
                  lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&,
                                     const lt::storage_error&)>
                      handler) override {
    inner_->async_hash(storage, piece, v2, flags, std::move(handler));
  }

  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                   lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&,
                                      const lt::storage_error&)>
                       handler) override {
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }

  void async_move_storage(
      lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override {
    inner_->async_move_storage(
        storage, std::move(p), flags,
        [this, storage, handler = std::move(handler)](lt::status_t status,
                                                      const std::string& path,
                                                      const lt::storage_error& error) {
          if (!error) {
            std::lock_guard lock(lock_);
            if (auto it = torrents_.find(storage); it != torrents_.end()) it->second.path = path;
          }
          handler(status, path, error);
        });
  }

  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    inner_->async_release_files(storage, std::move(handler));
  }

  void async_check_files(
      lt::storage_index_t storage, const lt::add_torrent_params* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    // The check is the engine's first look at the files, before it opens any for writing. The
    // engine opens them by name: a torrent with a file reached through a link leading out of the
    // save path (the game root) stops here, as do names a magnet link brings only now.
    if (const lt::file_index_t escaping = FirstEscaping(storage); escaping >= lt::file_index_t{0}) {
      boost::asio::post(ioc_, [handler = std::move(handler), escaping] {
        handler(lt::status_t::fatal_disk_error,
                lt::storage_error(lt::error_code(EPERM, boost::system::system_category()),
                                  escaping, lt::operation_t::file_open));
      });
      return;
    }
    MoveAsideBusyFiles(storage);
    inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
  }

  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    inner_->async_stop_torrent(storage, std::move(handler));
  }

  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(const std::string&, lt::file_index_t,
                                            const lt::storage_error&)>
                             handler) override {
    inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
  }

  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    inner_->async_delete_files(storage, options, std::move(handler));
  }

  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    inner_->async_set_file_priority(storage, std::move(prio), std::move(handler));
  }

  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner_->async_clear_piece(storage, index, std::move(handler));
  }

  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }

  void abort(bool wait) override { inner_->abort(wait); }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  struct Storage {
    lt::storage_holder inner;
    // Owned by the engine's torrent, which outlives its storage.
    const lt::file_storage* files = nullptr;
    std::string path;
  };

  struct Payload {
    std::string path;
    bool executable;
  };

  // The engine opens payload files read-write; one that refuses is replaced by a fresh copy.
  // The engine marks executables only when it creates them, so files it finds already there
  // (an earlier install, a repair, a fresh copy from above) get the execute bits here, for each
  // class that may read them.
  static void MoveAsideIfBusy(const Payload& file) {
    const int fd = core::CreateFileMovingAside(file.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) close(fd);
    if (!file.executable) return;
    const int readable = open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (readable < 0) return;
    struct stat st{};
    if (fstat(readable, &st) == 0 && S_ISREG(st.st_mode)) {
      const mode_t mode = st.st_mode & 07777;
      const mode_t wanted = mode | ((mode & 0444) >> 2);
      if (wanted != mode) (void)fchmod(readable, wanted);
    }
    close(readable);
  }

  void MoveAsideIfBusy(lt::storage_index_t storage, lt::file_index_t file) {
    Payload payload;
    {
      std::lock_guard lock(lock_);
      auto it = torrents_.find(storage);
      if (it == torrents_.end() || file >= it->second.files->end_file()) return;
      payload = {it->second.files->file_path(file, it->second.path),
                 bool(it->second.files->file_flags(file) & lt::file_storage::flag_executable)};
    }
    MoveAsideIfBusy(payload);
  }

  // The first payload file whose name leaves the save path, or -1.
  lt::file_index_t FirstEscaping(lt::storage_index_t storage) {
    std::lock_guard lock(lock_);
    auto it = torrents_.find(storage);
    if (it == torrents_.end()) return lt::file_index_t{-1};
    const lt::file_storage& files = *it->second.files;
    const core::GameRoot root(it->second.path);
    for (const lt::file_index_t f : files.file_range()) {
      if (files.pad_file_at(f)) continue;
      std::string path;
      if (root.Resolve(files.file_path(f), {.allow_root = false}, path).refusal !=
          core::Refusal::none)
        return f;
    }
    return lt::file_index_t{-1};
  }

  void MoveAsideBusyFiles(lt::storage_index_t storage) {
    std::vector<Payload> payload;
    {
      std::lock_guard lock(lock_);
      auto it = torrents_.find(storage);
      if (it == torrents_.end()) return;
      const lt::file_storage& files = *it->second.files;
      for (const lt::file_index_t f : files.file_range()) {
        if (!files.pad_file_at(f))
          payload.push_back({files.file_path(f, it->second.path),
                             bool(files.file_flags(f) & lt::file_storage::flag_executable)});
      }
    }
    for (const Payload& file : payload) {
      // Only files already there can be in use; missing ones are left for the engine to create.
      if (access(file.path.c_str(), F_OK) == 0) MoveAsideIfBusy(file);
    }
  }

  lt::io_context& ioc_;  // the engine's network thread, where completions run
  std::unique_ptr<lt::disk_interface> inner_;
  // Guards torrents_: the engine's network thread adds and removes, the disk threads' completion
  // handlers read.
  std::mutex lock_;
  std::map<lt::storage_index_t, Storage> torrents_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> InUseTolerantDiskIo(lt::io_context& ioc,
                                                        const lt::settings_interface& settings,
                                                        lt::counters& counters) {
  return std::make_unique<InUseTolerantDiskIoImpl>(
      ioc, lt::default_disk_io_constructor(ioc, settings, counters));
}

}  // namespace torrent
