/*
 * Gives each fuzzing process one scratch directory, made on first use and then reused, and writes
 * whole files into it; any failure aborts the process instead of letting a run go on.
 */
#include "fuzz_scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

const std::string& ScratchDirectory() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/kelm-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

void WriteScratchFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  // One write may store fewer bytes than asked.
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put <= 0) std::abort();
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  close(fd);
}
