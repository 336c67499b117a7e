// The launcher's side of the patch benchmarks, one operation per run:
//   kelm-patch-bench bsdiff OLD NEW PATCH        BSDIFF40 patch of NEW against OLD (generator)
//   kelm-patch-bench zip ARCHIVE NAME DATA      archive with one stored item NAME holding DATA
//   kelm-patch-bench many ARCHIVE COUNT         archive with COUNT small items
//   kelm-patch-bench apply ROOT ARCHIVE         process every item below ROOT
//   kelm-patch-bench names ARCHIVE              open and print every item's name
#include "mkpatch/bsdiff_generator.h"
#include "mkpatch/zip_writer.h"
#include "patch/patcher_impl.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  try {
    if (op == "bsdiff" && argc == 5) {
      const auto patch = mkpatch::MakeBsdiff(Read(argv[2]), Read(argv[3]));
      std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(patch.data()),
                                                      static_cast<std::streamsize>(patch.size()));
    } else if (op == "zip" && argc == 5) {
      mkpatch::ZipWriter zip;
      if (!zip.Open(argv[2]) || !zip.AddStored(argv[3], Read(argv[4])) || !zip.Finish()) return 1;
    } else if (op == "many" && argc == 4) {
      mkpatch::ZipWriter zip;
      if (!zip.Open(argv[2])) return 1;
      const int count = std::atoi(argv[3]);
      for (int i = 0; i < count; ++i) {
        const std::string name = "data/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin.raw";
        const std::vector<std::uint8_t> data(static_cast<std::size_t>(i % 64), static_cast<std::uint8_t>(i));
        if (!zip.AddStored(name, data)) return 1;
      }
      if (!zip.Finish()) return 1;
    } else if (op == "apply" && argc == 4) {
      patch::PatcherImpl patcher(argv[2]);
      const int count = patcher.open(argv[3]);
      for (int i = 0; i < count; ++i) patcher.process(i);
    } else if (op == "names" && argc == 3) {
      patch::PatcherImpl patcher(".");
      const int count = patcher.open(argv[2]);
      std::string out;
      for (int i = 0; i < count; ++i) out += patcher.name(i) + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
      std::cerr << "usage: see the comment at the top of bench/patch_bench_tool.cpp\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "kelm-patch-bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
