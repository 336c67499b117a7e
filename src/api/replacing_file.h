#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace api {

// A file written under a temporary name beside its target and renamed over the target only when
// complete: readers and a later start see the old contents or the new ones, never a torn file,
// and a failed write leaves the old file as it was. The temporary file is opened through the
// in-use-tolerant open; it is removed again unless committed.
class ReplacingFile {
 public:
  explicit ReplacingFile(std::string target);
  ~ReplacingFile();

  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the temporary file; it takes the mode of an existing target.
  [[nodiscard]] boost::system::error_code Open();
  // Appends every byte of `bytes`.
  [[nodiscard]] boost::system::error_code Write(std::string_view bytes);
  // Flushes the data to disk and renames the temporary file over the target.
  [[nodiscard]] boost::system::error_code Commit();
  // Removes the temporary file; the target stays as it was.
  void Abandon();

  [[nodiscard]] const std::string& temp_path() const { return temp_path_; }

 private:
  std::string target_;
  std::string temp_path_;  // empty until Open created it
  int fd_ = -1;
};

}  // namespace api
