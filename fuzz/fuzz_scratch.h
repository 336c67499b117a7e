#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A private scratch directory per fuzzing process, on a memory file system when there is one.
const std::string& ScratchDirectory();

// Writes `data` to `path`, replacing it.
void WriteScratchFile(const std::string& path, const std::uint8_t* data, std::size_t size);
