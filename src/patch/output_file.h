#pragma once

#include "patch/error.h"
#include "patch/file_handle.h"

#include <cstddef>
#include <string>

namespace patch {

// The new content of one target, written to a temporary file beside it and renamed over the
// target only when complete, so that a failing item leaves the old file as it was. A file that
// was not committed is removed when the object goes.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file through the in-use-tolerant open; it takes the target's
  // permissions when the target exists. On failure `ec` holds the OS error.
  bool Open(const std::string& target, ErrorCode& ec);
  bool Write(const void* data, std::size_t count, ErrorCode& ec);
  // Puts the written content in the target's place.
  bool Commit(ErrorCode& ec);

 private:
  std::string target_;
  std::string temporary_;
  FileHandle file_;
  bool committed_ = false;
};

}  // namespace patch
