#pragma once

#include <sys/types.h>

#include <string>

namespace core {

// open(2) for every writer of the launcher, tolerant of files that cannot be opened for writing
// as they are (on Linux: a running executable, ETXTBSY). Such a file is moved into the side
// folder and a fresh file is opened under its name; unless `flags` truncate, the fresh file
// starts as a copy of the old contents; when that copy fails, the old file is put back and the
// open fails with the copy's error. Same arguments and result as open(2): a descriptor, or -1
// with errno set. Other failures, and opens without write access, are never retried.
[[nodiscard]] int CreateFileMovingAside(const char* path, int flags, mode_t mode = 0644);

// "deleteme" beside the running executable; fixed for the life of the process.
[[nodiscard]] const std::string& SideFolder();

// Removes the moved-aside files that no process holds open or mapped any more. Returns how many
// files were removed.
int CleanSideFolder();

}  // namespace core
