#pragma once

// The publish folder's manifest: every published version of every application, in version
// order, as the update records the launcher page receives (paths relative to the publish
// folder until the portal turns them into URLs).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace publish {

struct IniFile {
  std::string filename;  // below the installation root
  std::string default_url;
  std::string sha256;  // the file's digest in hex, when the studio gave the file; else empty
  bool operator==(const IniFile&) const = default;
};

struct UpdateRecord {
  std::string version;
  std::string patch;       // patch torrent, relative to the publish folder; empty for the first
  std::string patch_name;  // the patch archive below the installation root; empty for the first
  std::string torrent;     // full-data torrent, relative to the publish folder
  std::vector<IniFile> ini;
  // A version published ahead of its release: 0 for one released when published, else the
  // release time in Unix seconds. Until then its files are encrypted under a key the portal
  // hands out from that time on.
  std::int64_t release_at = 0;
  bool encrypted_patch = false;  // the patch archive arrives as `patch_name` + ".kenc"
  bool encrypted_full = false;   // the full-data torrent holds encrypted files (until unsealed)
  bool operator==(const UpdateRecord&) const = default;
};

struct Application {
  std::string folder;                  // below the installation root: "Ember Hollow", "Portal"
  std::vector<UpdateRecord> versions;  // oldest first
  bool operator==(const Application&) const = default;
};

struct Manifest {
  std::map<std::string, Application> apps;  // by short name: "kelm", "launcher"
  std::string key_id;  // of the key that signed the latest torrents; empty when unsigned
  bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view kManifestName = "manifest.json";

// Whether players may have the version at `now` (Unix seconds).
inline bool Released(const UpdateRecord& record, std::int64_t now) {
  return record.release_at == 0 || record.release_at <= now;
}

// The key store's file of a version's key (64 hex digits and a line break, mode 0600).
inline std::string KeyFileName(std::string_view app, std::string_view version) {
  return std::string(app) + "-" + std::string(version) + ".key";
}

// Natural order: runs of digits compare by value, everything else byte by byte, so "1.9" < "1.10"
// and "2" < "10". Returns <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

// A version or application name the tools accept: 1 to 64 of [A-Za-z0-9._-], not starting with
// a dot, and not "0" (the launcher's word for "nothing installed").
bool ValidName(std::string_view name);

// Throws std::runtime_error with the reason when the text is not a manifest.
Manifest ParseManifest(std::string_view json);
std::string ManifestJson(const Manifest& manifest);

// Reads <publish>/manifest.json; a missing file is an empty manifest.
Manifest LoadManifest(const std::filesystem::path& publish_dir);
// Writes it whole through a temporary file, so readers see the old or the new one.
void SaveManifest(const std::filesystem::path& publish_dir, const Manifest& manifest);

}  // namespace publish
