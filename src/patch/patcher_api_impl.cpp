#include "patch/patcher_api_impl.h"

#include <cassert>

#include <fcntl.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/game_root.h"
#include "core/thread_check.h"
#include "patch/patcher_impl.h"

namespace patch {

using bridge::Kind;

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
    "            launcher.patch.close(); // it's OK to call |close| like this - calls are serialized and it throws no error\n"
    "            if (fileName == '') return fulfill();\n"
    "\n"
    "            if (!window.on_patchProgress) window.on_patchProgress = function() {};\n"
    "\n"
    "            launcher.patch.open(fileName).then(function(num) {\n"
    "                return for_n(num, function(i) {\n"
    "                        return launcher.patch.process(i).then(function(){\n"
    "                                launcher.patch.name(i).then(function(name){ window.on_patchProgress({'file_name': name, 'progress': i / num}); });\n"
    "                            }, function(err){\n"
    "                                launcher.patch.name(i).then(function(name){ window.on_patchProgress({'file_name': name, 'progress': i / num, 'error_text': err}); });\n"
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
  };
  return kTable;
}

PatcherAPI_Impl::PatcherAPI_Impl(std::string root_dir) : root_dir_(std::move(root_dir)) {}

std::int32_t PatcherAPI_Impl::Open(const std::u16string& file_name) {
  assert(worker_.Check());  // the background thread only
  if (patcher_) throw std::runtime_error("patch already opened");
  // The archive's name comes from the page: it is opened below the game root only, and the
  // reader takes that very file through its descriptor.
  core::UniqueFd archive;
  const core::Outcome opened =
      core::GameRoot(root_dir_).Open(bridge::Narrow(file_name), {}, O_RDONLY, 0, archive);
  if (opened.refusal != core::Refusal::none) core::ThrowRefused("zip.open");
  if (!archive.valid())
    throw std::system_error(std::error_code(opened.error, std::system_category()), "zip.open");
  auto patcher = std::make_shared<PatcherImpl>(root_dir_);
  const int count = patcher->open("/proc/self/fd/" + std::to_string(archive.get()));
  patcher_ = std::move(patcher);
  return count;
}

void PatcherAPI_Impl::Close() {
  assert(worker_.Check());  // the background thread only
  patcher_.reset();
}

Patcher& PatcherAPI_Impl::Held() {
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
  return static_cast<double>(Held().space_need());
}

}  // namespace patch
