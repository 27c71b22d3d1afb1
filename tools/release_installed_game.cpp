// A game folder as installed, given to publish as a release's files.
#include "release_installed_game.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "text_and_paths.h"
#include "update_manifest.h"
#include "update_paths.h"
#include "update_policy.h"

namespace fs = std::filesystem;

namespace release {

// Only the folder's direct entries are looked at, lowercased so RuduVodadur.exe matches in any
// case; an error opening or stepping the iterator ends the loop, so a folder that cannot be listed
// counts as no installed game.
bool IsInstalledGame(const fs::path& source) {
  std::error_code ec;
  for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = AsciiLowerText(it->path().filename().u8string());
    if (name == "ruduvodadur.exe" || name == "_update") return true;
  }
  return false;
}

namespace {

// Compared against lowercased paths, so it stays all lowercase; sizeof kBundleParent - 1 is its
// length without the terminating zero.
const char kBundleParent[] = "_zada_doda_zavedo/bin/";

// The updater's state files as paths below the game root, '/' separated.
std::string BelowRoot(const std::u16string& root, const std::u16string& path) {
  // Cuts root.size() + 1 characters, the root and the one separator after it; `path` must begin
  // with `root`.
  return GenericPath(path.substr(root.size() + 1));
}

}  // namespace

int JudgeInstalledGame(const fs::path& source, const std::string& files_dir, UpdateDomain domain,
                       std::string& bundle, std::string& refusal) {
  bundle.clear();
  // BelowRoot cuts this one-letter root off again, so only the state files' paths relative to the
  // game folder are used.
  const std::u16string root = u"R";
  std::error_code ec;
  // Both domains' journals are checked whatever `domain` is: an unfinished update of either leaves
  // the folder mixed.
  for (UpdateDomain d : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    const std::string journal = BelowRoot(root, UpdatePaths(root, u"", d).journal());
    // symlink_status makes a link count as present even when its target is missing; a status error
    // reads as absent.
    if (!fs::exists(fs::symlink_status(source / fs::u8path(journal), ec))) continue;
    refusal = files_dir + "/" + journal + " is the journal of an unfinished update: the game's files are part old, "
              "part new. Start the game so that its updater finishes or undoes the update, then publish from it; or "
              "publish from the release's own files.";
    return 1;
  }
  if (domain != UpdateDomain::V2) return 0;
  const std::string envelope_path = BelowRoot(root, UpdatePaths(root, u"", domain).installed_v2_envelope());
  const fs::path envelope_file = source / fs::u8path(envelope_path);
  if (!fs::exists(fs::symlink_status(envelope_file, ec))) return 0;
  // One the updater would not accept names no bundle: then every bundle
  // folder is offered, and more than one is refused as in any release.
  std::string bytes;
  UpdateManifest manifest;
  std::u16string error;
  bool verified = false;
  if (ReadBytes(envelope_file, bytes, kMaxEnvelopeBytes + 1)) {
    // Tried as stable, then test; the || stops at the first channel that verifies, so `manifest`
    // holds that envelope's files.
    for (const std::u16string channel : {u"stable", u"test"})
      verified = verified ||
                 VerifyAndParseEnvelope(std::vector<uint8_t>(bytes.begin(), bytes.end()), domain, channel, manifest, error);
  }
  if (!verified) return 0;
  for (const UpdateFileEntry& f : manifest.files) {
    const std::string path = GenericPath(f.path);
    // Each file below kBundleParent sets `bundle` to its path up to and including the next '/',
    // e.g. "<kBundleParent>x/y" gives "<kBundleParent>x/", the last such file deciding; a file
    // directly in that folder has no further slash and sets nothing.
    if (AsciiLowerText(path).compare(0, sizeof kBundleParent - 1, kBundleParent) != 0) continue;
    const size_t slash = path.find('/', sizeof kBundleParent - 1);
    if (slash != std::string::npos) bundle = path.substr(0, slash + 1);
  }
  return 0;
}

bool InOtherBundle(const std::string& relative, const std::string& bundle) {
  if (bundle.empty()) return false;
  // Both sides are lowercased: with `bundle` "<kBundleParent>a/", "<kBundleParent>b/f" is in
  // another bundle, "<kBundleParent>A/f" is not, and a path outside kBundleParent never is.
  const std::string lower = AsciiLowerText(relative);
  return lower.compare(0, sizeof kBundleParent - 1, kBundleParent) == 0 &&
         lower.compare(0, bundle.size(), AsciiLowerText(bundle)) != 0;
}

void ReportLeftOut(const std::vector<std::string>& left_out, const std::vector<ReleaseFile>& taken,
                   UpdateDomain domain, const std::string& files_dir) {
  if (left_out.empty()) return;
  std::map<std::string, size_t> collapsed;
  std::vector<std::string> lines;
  for (const std::string& path : left_out) {
    const size_t slash = path.find('/');
    const std::string top = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const bool taken_below = !top.empty() && std::any_of(taken.begin(), taken.end(), [&](const ReleaseFile& f) {
      return f.relative.compare(0, top.size(), top) == 0;
    });
    // A top-level file is listed alone, as is each left-out file of a directory with any taken
    // file; the match against `taken` is case-sensitive.
    if (top.empty() || taken_below) {
      lines.push_back(path);
    } else if (collapsed[top]++ == 0) {
      lines.push_back(top);
    }
  }
  std::fprintf(stderr, "rudu-release: %s is an installed game (it holds RuduVodadur.exe or _update); "
               "left out, not files of a %s release:\n",
               files_dir.c_str(), domain == UpdateDomain::V2 ? "V2" : "legacy");
  for (const std::string& line : lines) {
    const auto it = collapsed.find(line);
    if (it == collapsed.end()) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    } else {
      std::fprintf(stderr, "  %s (%zu %s)\n", line.c_str(), it->second, it->second == 1 ? "file" : "files");
    }
  }
}

}  // namespace release
