#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api_table.h"
#include "core/game_root.h"
#include "core/thread_check.h"

namespace api {

// launcher.file: the page's small text files and file searches below the game root. Every
// function runs on the background thread.
class FileAPI_Impl final : public bridge::api_base<FileAPI_Impl, bridge::ComponentAPI> {
 public:
  static constexpr std::string_view kFragment =
      "\n"
      "    // --- files ---\n"
      "\n"
      "    launcher.readFile = function(name) {\n"
      "        launcher.file.read(name).then(function(text) {\n"
      "            if (on_readFile) on_readFile(name, text);\n"
      "        }, function(ignore_error) {\n"
      "            if (on_readFile) on_readFile(name, '');\n"
      "        });\n"
      "    };\n"
      "\n"
      "    launcher.writeFile = function(name, text) {\n"
      "        launcher.file.write(name, text).then(function() {\n"
      "            if (on_writeFile) on_writeFile(name, 0);\n"
      "        }, function(ignore_error) {\n"
      "            if (on_writeFile) on_writeFile(name, 1287); // ERROR_UNIDENTIFIED_ERROR\n"
      "        });\n"
      "    };\n";

  // Files and texts are limited to this many bytes less one.
  static constexpr std::size_t kSizeLimit = 64;
  // The code of a file or text over the limit, in the system category.
  static constexpr int kTooLarge = 111;

  static std::span<const bridge::Entry<FileAPI_Impl>> Table();

  explicit FileAPI_Impl(std::string root_dir);

 private:
  std::u16string Read(const std::u16string& file_name);
  void Write(const std::u16string& file_name, const std::u16string& data);
  void Remove(const std::u16string& file_name);
  std::vector<std::u16string> Find(const std::u16string& mask);
  double FreeSpace(const std::u16string& name);

  core::OneThread worker_;  // debug builds: every handler runs on the background thread
  const core::GameRoot root_;  // the game root, as the root computed it
};

}  // namespace api
