// kelm-publish: turns a release folder into a publish folder that kelm-portal serves.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "publish/publisher.h"

namespace {

// Printed to stdout for --help, and to stderr for an unknown option or a wrong number of paths.
constexpr const char* kUsage = R"(usage: kelm-publish [options] RELEASES PUBLISH
       kelm-publish keygen KEYFILE

Publishes every version below RELEASES that PUBLISH does not hold yet.

RELEASES holds one folder per application and version, each with the application's folder as
it lies below the installation root:
  RELEASES/kelm/1.0.0/Ember Hollow/...
  RELEASES/launcher/2/Portal/...
An optional RELEASES/<app>/<version>.ini.json gives the version's configuration files, the
update record's "ini": [{"filename": "Ember Hollow/game.ini", "default": "https://..."}].

PUBLISH receives, per version, a copy of its data and a full-data torrent; per pair of
consecutive versions a patch archive (built and verified with the kelm-mkpatch library) with its
item list beside it ("<from>-<to>.txt"), both downloaded by the launcher to
"<App Folder>/patches/" below the game root, and their torrent; and manifest.json with the update
records, which kelm-portal serves.

Versions are ordered naturally: digit runs by value, the rest byte by byte (1.9 < 1.10 < 2).
A published version is never rebuilt; a new one must sort after the latest published one.
Copies lose the setuid, setgid and write-for-others permission bits; execute bits stay.
Names: 1 to 64 of A-Z a-z 0-9 . _ - (not starting with a dot; "0" means "not installed").

keygen writes a new Ed25519 key pair: KEYFILE, the private key (mode 0600; keep it off the
portal and the files host), and KEYFILE.pub, the public key that players' kelm.ini lists under
[trust] keys=. It prints the key id and the public key and never overwrites a file.

options:
  --sign KEYFILE    sign every torrent written with this private key (a keygen KEYFILE, readable
                    by its owner only); the manifest records its key id
  --release-at TIME publish the new versions ahead of their release at TIME (UTC, as
                    2026-12-24T18:00:00Z, or Unix seconds): each is encrypted under a key of its
                    own, so that players can pre-load it; its full data lies in PUBLISH only as
                    "<App Folder>/preload/<version>/<path>.kenc" and its patch archive as
                    "<from>-<to>.zip.kenc", and the torrents describe those. kelm-portal hands
                    the key out from TIME on. Needs --keys
  --keys DIR        the key store, outside PUBLISH and readable by the studio and kelm-portal
                    alone (created with mode 0700): DIR/<app>-<version>.key (mode 0600) and the
                    plain copy of each such version that the next patch is made from. A run
                    with --keys after TIME puts the plain full data into PUBLISH and makes its
                    torrent again, so that players who install from nothing get plain files
  --tracker URL     announce URL written into every torrent (repeat for more, one tier each)
  --web-seed URL    URL under which PUBLISH is served over HTTP, ending in "/" (kelm-portal
                    serves it at http://HOST:PORT/files/); written into every torrent
  --piece-size N    torrent piece size in bytes (power of two, at least 16384; default: chosen
                    by the size)
  --no-verify       skip applying each new patch to a copy of the old version
  --no-wait         fail at once when another kelm-publish is publishing into PUBLISH
                    (by default the second run waits for the first)
  --help            this text
)";

}  // namespace

// Exits with 0 on success or --help, 1 when keygen or publishing fails, and 2 for bad arguments.
int main(int argc, char** argv) {
  publish::PublishOptions options;
  std::vector<std::string> paths;
  // keygen is recognised only with exactly one more argument; in any other form "keygen" is taken
  // as an ordinary path.
  if (argc == 3 && std::strcmp(argv[1], "keygen") == 0) {
    try {
      const std::string id = publish::WriteKeyPair(argv[2]);
      std::cout << "key id " << id << "\n";
      std::cout << "public key (for [trust] keys=) in " << argv[2] << ".pub\n";
    } catch (const std::exception& e) {
      std::cerr << "kelm-publish: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value misses its branch and reaches the '-' branch, which
    // prints the usage and exits with 2.
    const bool has_value = i + 1 < argc;
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--tracker" && has_value) {
      options.trackers.emplace_back(argv[++i]);
    } else if (arg == "--web-seed" && has_value) {
      options.web_seed = argv[++i];
    } else if (arg == "--piece-size" && has_value) {
      // atoi gives 0 for text that is not a number, which the check refuses; n & (n-1) is zero
      // only for powers of two, so 32768 passes and 24576 (24576 & 24575 = 16384) fails.
      options.piece_size = std::atoi(argv[++i]);
      if (options.piece_size < 16384 || (options.piece_size & (options.piece_size - 1)) != 0) {
        std::cerr << "kelm-publish: --piece-size must be a power of two of at least 16384\n";
        return 2;
      }
    } else if (arg == "--sign" && has_value) {
      try {
        // An unreadable or invalid key file stops the run with exit code 2 before any publishing.
        options.signing_key = publish::ReadSigningKey(argv[++i]);
      } catch (const std::exception& e) {
        std::cerr << "kelm-publish: " << e.what() << "\n";
        return 2;
      }
    } else if (arg == "--release-at" && has_value) {
      // A time that does not parse, or one at or before Unix time 0, is refused.
      if (!publish::ParseReleaseTime(argv[++i], options.release_at) || options.release_at <= 0) {
        std::cerr << "kelm-publish: --release-at needs a UTC time (2026-12-24T18:00:00Z) or Unix "
                     "seconds\n";
        return 2;
      }
    } else if (arg == "--keys" && has_value) {
      options.keys = argv[++i];
    } else if (arg == "--no-verify") {
      options.verify = false;
    } else if (arg == "--no-wait") {
      options.wait_for_lock = false;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << kUsage;
      return 2;
    } else {
      // Every other argument is a path; anything but exactly two fails below.
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }
  options.releases = paths[0];
  options.publish = paths[1];
  // Captures paths by reference, which stays alive for the whole of Publish.
  options.on_wait = [&] {
    std::cerr << "kelm-publish: another kelm-publish is publishing into " << paths[1]
              << "; waiting for it to finish" << std::endl;
  };
  try {
    const auto steps = publish::Publish(options);
    for (const std::string& step : steps) std::cout << step << "\n";
    // An empty list of steps means every version was already published.
    if (steps.empty()) std::cout << "nothing new to publish\n";
  } catch (const std::exception& e) {
    std::cerr << "kelm-publish: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
