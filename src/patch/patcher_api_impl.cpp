/*
 * Binds the page's launcher.patch calls to a Patcher and to file decryption. Table maps each call
 * name to an async member handler. kFragment adds launcher.patch.apply to the page, which closes
 * any open patch, opens the named archive, and then processes and names each item in turn while
 * reporting progress. Open creates the Patcher, and Process, Name and SpaceNeed reach it through
 * Held until Close drops it. Decrypt needs no open patch, and every handler asserts that it runs
 * on the background thread.
 */
#include "patch/patcher_api_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cassert>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/disk_space.h"
#include "core/encrypted_file.h"
#include "core/game_root.h"
#include "core/thread_check.h"
#include "patch/patcher_impl.h"

namespace patch {

using bridge::Kind;

// for_n starts body(i) only after body(i-1) settled. A failed item is reported through
// on_patchProgress with error_text instead of rejecting, so the loop goes on. With 4 items the
// progress values are 0, 0.25, 0.5 and 0.75, then 1 with finished. An empty file name closes the
// patch and fulfils at once.
const std::string_view PatcherAPI_Impl::kFragment =
    "\n"
    "    // --- patcher ---\n"
    "\n"
    "    function for_n(n, body) {\n"
    "        return new Promise(function(fulfill, reject) {\n"
    "            var i = 0;\n"
    "            function step() {\n"
    "                if (i != n)\n"
    "                    return body(i++).then(step, reject);\n"
    "\n"
    "                fulfill();\n"
    "            }\n"
    "\n"
    "            step();\n"
    "        });\n"
    "    }\n"
    "\n"
    "    launcher.patch.apply = function(fileName) {\n"
    "        return new Promise(function(fulfill, reject) {\n"
    "            launcher.patch.close(); // it's OK to call |close| like this - calls are "
    "serialized and it throws no error\n"
    "            if (fileName == '') return fulfill();\n"
    "\n"
    "            if (!window.on_patchProgress) window.on_patchProgress = function() {};\n"
    "\n"
    "            launcher.patch.open(fileName).then(function(num) {\n"
    "                return for_n(num, function(i) {\n"
    "                        return launcher.patch.process(i).then(function(){\n"
    "                                launcher.patch.name(i).then(function(name){ "
    "window.on_patchProgress({'file_name': name, 'progress': i / num}); });\n"
    "                            }, function(err){\n"
    "                                launcher.patch.name(i).then(function(name){ "
    "window.on_patchProgress({'file_name': name, 'progress': i / num, 'error_text': err}); });\n"
    "                            });\n"
    "                    }).then(function() {\n"
    "                        launcher.patch.close();\n"
    "                        window.on_patchProgress({'finished': true, 'progress': 1});\n"
    "                        fulfill();\n"
    "                    });\n"
    "            }, reject);\n"
    "        });\n"
    "    }\n"
    "    launcher.patch.apply.proto = 'launcher.patch.apply(fileName)';\n"
    "    launcher.patch.apply.help = 'Apply patch. Calls on_patchProgress(status)';\n"
    "    launcher.applyPatch = launcher.patch.apply;\n"
    "    launcher.applyPatch.proto = launcher.patch.apply.proto;\n"
    "    launcher.applyPatch.help = launcher.patch.apply.help;\n";

std::span<const bridge::Entry<PatcherAPI_Impl>> PatcherAPI_Impl::Table() {
  using T = bridge::Rows<PatcherAPI_Impl>;
  using P = PatcherAPI_Impl;
  // A function-local static is built once, so the returned span stays valid for every caller.
  static const bridge::Entry<PatcherAPI_Impl> kTable[] = {
      T::Row<&P::Open>("patch.open", "fileName",
                       "Open patch file. Returns number of elements (as Promise)", Kind::async),
      T::Row<&P::Close>("patch.close", "", "Close patch file", Kind::async),
      T::Row<&P::Process>("patch.process", "index", "Process patch item with given index",
                          Kind::async),
      T::Row<&P::Name>("patch.name", "index",
                       "Returns name of patch item with given index (as Promise)", Kind::async),
      T::Row<&P::SpaceNeed>("patch.space_need", "",
                            "Returns bytes of free disk space that applying the open patch needs "
                            "at its peak, each new file written beside the one it replaces (as "
                            "Promise)",
                            Kind::async),
      T::Row<&P::Decrypt>(
          "patch.decrypt", "source, target, key",
          "Decrypt the pre-loaded file source into target (both below the game "
          "root) with the key of its version (hex or base64), after checking the disk "
          "space; every chunk is verified before it is written and target "
          "appears only when all were",
          Kind::async),
  };
  return kTable;
}

PatcherAPI_Impl::PatcherAPI_Impl(std::string root_dir) : root_dir_(std::move(root_dir)) {}

std::int32_t PatcherAPI_Impl::Open(const std::u16string& file_name) {
  assert(worker_.Check());  // the background thread only
  // One archive at a time: a second Open before Close fails instead of replacing the held patcher.
  if (patcher_) throw std::runtime_error("patch already opened");
  // The archive's name comes from the page: it is opened below the game root only, and the
  // reader takes that very file through its descriptor.
  core::UniqueFd archive;
  // The page's name is looked up below the game root. A refusal under the root's rules is thrown
  // apart from an OS failure, and both carry the zip.open tag.
  const core::Outcome opened =
      core::GameRoot(root_dir_).Open(bridge::Narrow(file_name), {}, O_RDONLY, 0, archive);
  if (opened.refusal != core::Refusal::none) core::ThrowRefused("zip.open");
  // With no refusal and no descriptor, the outcome's OS error becomes the exception's code.
  if (!archive.valid())
    throw std::system_error(std::error_code(opened.error, std::system_category()), "zip.open");
  auto patcher = std::make_shared<PatcherImpl>(root_dir_);
  // Opening /proc/self/fd/N reaches the very file this descriptor refers to, even if its name
  // changed after the check.
  const int count = patcher->open("/proc/self/fd/" + std::to_string(archive.get()));
  // patcher_ is set only after open succeeded, so a throwing open leaves nothing held and Open may
  // be tried again.
  patcher_ = std::move(patcher);
  return count;
}

void PatcherAPI_Impl::Close() {
  assert(worker_.Check());  // the background thread only
  // Dropping the patcher closes the archive. With none held this does nothing, which lets the
  // page's apply call close first.
  patcher_.reset();
}

Patcher& PatcherAPI_Impl::Held() {
  // Process, Name and SpaceNeed share this check, so they all fail the same way before Open or
  // after Close.
  if (!patcher_) throw std::runtime_error("patch not opened");
  return *patcher_;
}

void PatcherAPI_Impl::Process(std::int32_t index) {
  assert(worker_.Check());  // the background thread only
  Held().process(index);
}

std::u16string PatcherAPI_Impl::Name(std::int32_t index) {
  assert(worker_.Check());  // the background thread only
  return bridge::Widen(Held().name(index));
}

double PatcherAPI_Impl::SpaceNeed() {
  assert(worker_.Check());  // the background thread only
  // Byte counts reach the page as double; above 2^53 they are rounded.
  return static_cast<double>(Held().space_need());
}

void PatcherAPI_Impl::Decrypt(const std::u16string& source, const std::u16string& target,
                              const std::u16string& key_text) {
  assert(worker_.Check());  // the background thread only
  std::string key;
  // The key is parsed before any file is touched, so a bad key fails with decrypt.key alone.
  if (!core::ParseEncryptionKey(bridge::Narrow(key_text), key))
    throw std::invalid_argument("decrypt.key");
  const core::GameRoot root(root_dir_);
  core::UniqueFd in;
  const core::Outcome opened = root.Open(bridge::Narrow(source), {}, O_RDONLY, 0, in);
  core::ThrowIfFailed(opened, "decrypt.open");
  // The plaintext's size from the header, for the space check; the header itself is checked
  // again, with everything else, as the file is decrypted.
  std::string head(core::kEncryptedHeaderSize, '\0');
  core::EncryptedHeader header;
  // A short read, a read error and a header that does not parse all end in decrypt.bad_header.
  if (::pread(in.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      !core::ParseEncryptedHeader(head, header))
    throw std::runtime_error("decrypt.bad_header");
  const std::string target_name = bridge::Narrow(target);
  // Parent folders are made first, so OpenParent can open the directory the target goes in.
  core::ThrowIfFailed(root.MakeParents(target_name, {}), "decrypt.folder");
  core::UniqueFd dir;
  std::string leaf;
  core::ThrowIfFailed(root.OpenParent(target_name, {}, dir, leaf), "decrypt.folder");
  // A leaf of "." names the directory itself rather than a file in it.
  if (leaf == ".") throw std::invalid_argument("decrypt.target");
  core::VolumeSpace space;
  // When the volume cannot be measured, the space check is skipped and decryption goes ahead.
  if (core::SpaceBelow(root, target_name, space).ok()) {
    // The new file is written whole beside any old one before it replaces it.
    const std::uint64_t need = core::WholeBlocks(header.plain_size, space.block);
    if (need > space.available) core::ThrowSystemError(ENOSPC, "decrypt.space");
  }
  // Through the descriptors: the names were checked against the root once, and nothing swapped
  // in afterwards leads the writes elsewhere.
  const std::string folder = "/proc/self/fd/" + std::to_string(dir.get()) + "/";
  const core::CryptResult result =
      core::DecryptFile("/proc/self/fd/" + std::to_string(in.get()), folder + leaf, key);
  // Read and write failures carry the OS error as the exception's code. Any other failure becomes
  // a runtime_error named after the CryptError.
  switch (result.error) {
    case core::CryptError::kNone:
      return;
    case core::CryptError::kRead:
      core::ThrowSystemError(result.system_error, "decrypt.read");
    case core::CryptError::kWrite:
      core::ThrowSystemError(result.system_error, "decrypt.write");
    default:
      throw std::runtime_error(std::string("decrypt.") + core::CryptErrorName(result.error));
  }
}

}  // namespace patch
