#pragma once

// Turns a release folder into a publish folder.
//
//   releases/<app>/<version>/<App Folder>/...      what the studio ships, one folder per version
//   releases/<app>/<version>.ini.json              optional: the record's "ini" list
//
//   publish/manifest.json                           the update records of every application
//   publish/<app>/<version>/<App Folder>/...        full data, the web seed's copy
//   publish/<app>/<app>-<version>.torrent           full-data torrent, top folder <App Folder>
//   publish/<app>/patches/<from>-<to>/<App Folder>/patches/<from>-<to>.zip   and .txt, its items
//   publish/<app>/<app>-<from>-<to>.torrent         the patch archive's torrent
//
// A version published ahead of its release (`release_at`) is encrypted under a fresh key of its
// own (core/encrypted_file.h): its full data lies in the publish folder only as
// <App Folder>/preload/<version>/<path>.kenc and its patch archive only as <from>-<to>.zip.kenc,
// and the torrents describe those. The key and the plain copy stay in the key store, outside
// the publish folder:
//
//   keys/<app>-<version>.key                        the key, 64 hex digits (mode 0600)
//   keys/<app>/<version>/<App Folder>/...           the plain copy the next patch is made from
//
// A run after the release time "unseals" the full data: the plain copy goes into the publish
// folder and the full-data torrent is made again from it (the patch stays encrypted: players
// who pre-loaded it seed it).
//
// Versions go in natural order (CompareVersions). A version already in the manifest is never
// rebuilt; a new version must sort after the latest published one. Copies lose the setuid,
// setgid and write-for-others bits; execute bits stay.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace publish {

struct PublishOptions {
  std::filesystem::path releases;
  std::filesystem::path publish;
  std::vector<std::string> trackers;  // announce URLs, one tier each
  std::string web_seed;               // URL under which `publish` is served, ending in "/"
  int piece_size = 0;                 // 0: the torrent engine's choice
  bool verify = true;                 // apply every new patch to a copy and compare
  std::string signing_key;            // raw Ed25519 private key; empty: torrents unsigned
  // One run at a time publishes into a folder. A second one waits for the first (after calling
  // `on_wait`), or fails at once when `wait_for_lock` is false.
  bool wait_for_lock = true;
  std::function<void()> on_wait;
  // Unix seconds; 0: the new versions are released as they are published.
  std::int64_t release_at = 0;
  // The key store; needed with `release_at` and to unseal released versions. Must lie outside
  // `publish`.
  std::filesystem::path keys;
  std::int64_t now = 0;  // Unix seconds; 0: the clock's
};

// "2026-12-24T18:00:00Z" (also without seconds) or Unix seconds; false for anything else.
bool ParseReleaseTime(const std::string& text, std::int64_t& seconds);

// Where pre-loaded files lie below the application's folder, one folder per version.
inline constexpr const char* kPreloadFolder = "preload";

// Writes a new key pair: `private_file` (base64, mode 0600, never over an existing file) and
// `private_file`.pub (base64). Returns the key id. Throws std::runtime_error.
std::string WriteKeyPair(const std::filesystem::path& private_file);
// Reads a private key file written by WriteKeyPair; refused when others may read it.
std::string ReadSigningKey(const std::filesystem::path& private_file);

// The folder below the installation root that a patch archive is downloaded to.
inline constexpr const char* kPatchFolder = "patches";

// Publishes every release not yet in the manifest. Returns one line per step taken (empty when
// everything was published already). Throws std::runtime_error with the reason; the manifest is
// written last, so a failed run leaves the published versions as they were.
std::vector<std::string> Publish(const PublishOptions& options);

}  // namespace publish
