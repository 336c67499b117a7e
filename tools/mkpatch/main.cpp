// kelm-mkpatch: writes the patch archive that turns one installation tree into another.
#include "mkpatch/patch_builder.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::cerr << "usage: kelm-mkpatch [--verify] OLD_DIR NEW_DIR PATCH.zip\n"
               "  Writes PATCH.zip with one item per difference between OLD_DIR and NEW_DIR.\n"
               "  --verify  then applies it to a copy of OLD_DIR and compares with NEW_DIR.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false;
  std::vector<std::string> paths;
  // Only "--verify" is recognised as an option. "--help" or any other argument starting with '-'
  // prints the usage text and exits with 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verify") == 0)
      verify = true;
    else if (std::strcmp(argv[i], "--help") == 0 || argv[i][0] == '-')
      return Usage();
    else
      paths.emplace_back(argv[i]);
  }
  // Exactly three paths are needed, in the order OLD_DIR, NEW_DIR, PATCH.zip.
  if (paths.size() != 3) return Usage();
  try {
    const auto items = mkpatch::DiffTrees(paths[0], paths[1]);
    mkpatch::WritePatch(paths[2], items);
    std::cout << paths[2] << ": " << items.size() << " items\n";
    // Verification runs only after the archive has been written. Mismatches and thrown errors both
    // exit with 1.
    if (verify) {
      const std::string problems = mkpatch::VerifyPatch(paths[2], paths[0], paths[1]);
      if (!problems.empty()) {
        std::cerr << "verify failed:\n" << problems;
        return 1;
      }
      std::cout << "verified: the patch turns " << paths[0] << " into " << paths[1] << "\n";
    }
  } catch (const std::exception& e) {
    // Any std::exception from diffing, writing or verifying ends here with exit code 1, so a
    // failure partway can leave a partly written archive behind.
    std::cerr << "kelm-mkpatch: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
