// The doctor's reading of a game folder. Every judgement of the updater's
// state is the updater's own code (ReadJournal, ReadInstalledSequence,
// InstalledSetIsWhole, VerifyAndParseEnvelopeWithKey, ComputeFileSha256,
// the path policy's limit), called only on paths the folder's listing has
// proven free of links; what the next start does is worded from what that
// code does with each state.
#include "release_doctor_verdict.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "build_stamp.h"
#include "release_files.h"
#include "platform/platform.h"
#include "text_and_paths.h"
#include "update_files.h"
#include "update_hash.h"
#include "update_http.h"
#include "update_manifest.h"
#include "update_paths.h"
#include "update_policy.h"
#include "update_recovery.h"
#include "update_state_files.h"

namespace release {

namespace {

// Only the last 1 MiB (1048576 bytes) of the log is read, through Read's tail mode, so the newest
// runs survive however long the log grew.
constexpr size_t kLogTail = 1048576;
// The updater program is a few MiB; a larger file at its name is no updater.
constexpr size_t kProgramLimit = 64u << 20;
// At most five runs are kept, newest first; Starts has words for counts up to five.
constexpr size_t kRunsKept = 5;

std::string Narrow(const std::u16string& text) { return WideToUtf8(text); }
std::string Word(UpdateDomain domain) { return Narrow(UpdateDomainWord(domain)); }

// False when `end` is longer than `text`; an empty `end` always matches.
bool EndsWith(const std::u16string& text, const std::u16string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "a\b\c.pak" gives "c.pak"; a name with no separator is returned whole.
std::u16string FileName(const std::u16string& relative) {
  const size_t sep = relative.rfind(u'\\');
  return sep == std::u16string::npos ? relative : relative.substr(sep + 1);
}

// Whether `relative` lies strictly below `directory` ('\' separated).
bool Below(const std::u16string& relative, const std::u16string& directory) {
  // The prefix is compared folded, as the platform compares names. Below("_update\x", "_update")
  // is true; Below("_update", "_update") and Below("_updatex\y", "_update") are false, the last
  // because the unit after the prefix is not a separator.
  return relative.size() > directory.size() + 1 && relative[directory.size()] == u'\\' &&
         FoldedPath(relative.substr(0, directory.size())) == FoldedPath(directory);
}

// Plural(2, "installed file differs", "installed files differ") gives "2 installed files differ".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// On Windows each UTF-16 unit is widened to one wchar_t unchanged; elsewhere the path becomes
// UTF-8 with '/' separators, the form std::filesystem takes there.
std::filesystem::path NativePath(const std::u16string& internal) {
#ifdef _WIN32
  return std::filesystem::path(std::wstring(internal.begin(), internal.end()));
#else
  std::string text = Narrow(internal);
  std::replace(text.begin(), text.end(), '\\', '/');
  return std::filesystem::path(text);
#endif
}

// A verified envelope with the request's key, for either channel.
bool VerifyEither(const std::vector<uint8_t>& bytes, const uint8_t key[32], UpdateDomain domain,
                  UpdateManifest& manifest, std::u16string& error) {
  // The stable channel is tried first; only when it fails with exactly the channel-mismatch error
  // is the test channel tried. Any other error is final, and `manifest` and `error` hold the last
  // attempt's outcome.
  for (const std::u16string channel : {u"stable", u"test"}) {
    error.clear();
    if (VerifyAndParseEnvelopeWithKey(bytes, key, domain, channel, manifest, error)) return true;
    if (error != u"Signed manifest channel does not match the requested channel.") return false;
  }
  return false;
}

// The tool's host, port and fingerprint are filled first so the report can compare them even when
// no updater is found. Names are tried in order, and the first one listed ends the search even
// when its read or stamp fails.
void FindUpdater(const DoctorRequest& request, const FolderListing& listing, UpdaterFound& updater) {
  updater.tool_host = request.host;
  updater.tool_port = request.port;
  updater.tool_key_fingerprint = KeyFingerprint(AsciiLowerText(request.public_key_hex));
  const std::vector<std::u16string> names = {u"RuduVodadur.exe", u"RuduVodadur"};
  for (const std::u16string& name : names) {
    const FolderEntry* entry = listing.Find(name);
    if (!entry) continue;
    updater.present = true;
    updater.path = Narrow(entry->relative);
    std::vector<uint8_t> bytes;
    std::string why;
    // At most kProgramLimit bytes are read from the start of the file.
    if (!listing.Read(entry->relative, kProgramLimit, false, bytes, why)) {
      updater.why = why;
    } else if (!ReadBuildStamp(bytes, updater.stamp, why)) {
      updater.why = why;
    } else {
      updater.stamp_read = true;
      // Both keys are lowered before comparing, so hex written in either case matches.
      updater.key_matches = AsciiLowerText(updater.stamp.public_key_hex) == AsciiLowerText(request.public_key_hex);
      // Without a host in the request there is nothing to compare, so host_matches stays false;
      // the text report and Verdict test tool_host before using it.
      updater.host_matches = !request.host.empty() && AsciiLowerText(updater.stamp.host) == AsciiLowerText(request.host) &&
                             updater.stamp.port == request.port;
    }
    return;
  }
}

// What the host serves on each channel now, verified with the request's key.
void AskHost(const DoctorRequest& request, const uint8_t key[32], DomainFound& found) {
  // With --offline nothing is fetched and offered stays empty; the host_why set here also becomes
  // the legacy domain's reason for not checking its files.
  if (request.offline) {
    found.host_why = "not asked (--offline)";
    return;
  }
  std::string failures;
  // Each channel is fetched and verified on its own; failures are gathered as "stable: <error>
  // test: <error>". host_why is set only when no channel gave a verified envelope, so one working
  // channel hides the other's failure.
  for (const std::u16string channel : {u"stable", u"test"}) {
    std::vector<uint8_t> body;
    std::u16string error;
    if (!DownloadHttps(found.domain, GetEnvelopeUrl(found.domain, channel), body, kMaxEnvelopeBytes, error)) {
      failures += (failures.empty() ? "" : " ") + Narrow(channel) + ": " + Narrow(error);
      continue;
    }
    UpdateManifest manifest;
    if (!VerifyAndParseEnvelopeWithKey(body, key, found.domain, channel, manifest, error)) {
      failures += (failures.empty() ? "" : " ") + Narrow(channel) + ": " + Narrow(error);
      continue;
    }
    OfferedRelease offered;
    offered.channel = Narrow(channel);
    offered.release = manifest.release_id;
    offered.sequence = manifest.sequence;
    offered.files = manifest.files;
    found.offered.push_back(offered);
  }
  if (found.offered.empty()) found.host_why = failures.empty() ? "the host serves no envelope" : failures;
}

// One InstalledFile per manifest entry, in manifest order. The checks run in order: a link on the
// way, absence from the listing, then the updater's own hash on the full target path, size before
// hash; `why` keeps the first reason met.
void CheckInstalledFiles(const DoctorRequest& request, const FolderListing& listing, const UpdatePaths& paths,
                         const std::vector<UpdateFileEntry>& entries, DomainFound& found) {
  for (const UpdateFileEntry& entry : entries) {
    InstalledFile file;
    const std::u16string target = paths.Target(entry.path);
    // The root-relative form is what the listing is searched by and what the report shows.
    const std::u16string relative = PathBelowRoot(request.root, target);
    file.path = Narrow(relative);
    file.expected_size = entry.size;
    file.expected_sha256 = entry.sha256;
    const std::u16string link = listing.LinkOnTheWay(relative);
    const FolderEntry* at = listing.Find(relative);
    if (!link.empty()) {
      file.why = "a link or junction stands at " + Narrow(link) + "; it is not followed";
    } else if (!at) {
      file.why = "missing";
    } else {
      file.present = true;
      std::u16string error;
      if (!ComputeFileSha256(target, file.sha256, file.size, error)) {
        file.why = "cannot be hashed: " + Narrow(error);
      } else if (file.size != entry.size) {
        file.why = "size " + std::to_string(file.size) + ", the release's " + std::to_string(entry.size);
      } else if (file.sha256 != entry.sha256) {
        file.why = "other content (SHA-256 differs)";
      } else {
        file.matches = true;
      }
    }
    found.files.push_back(file);
  }
}

// Steps run in order: state directory, journal, highest sequence, host, installed release, file
// check, wholeness, next start, log. AskHost must come before the installed release, which for the
// legacy domain is taken from `offered` and `host_why`.
void ExamineDomain(const DoctorRequest& request, const FolderListing& listing, const uint8_t key[32],
                   DomainFound& found) {
  const UpdatePaths paths(request.root, CombineUpdatePath(request.root, kLauncherItemPath), found.domain);
  const auto below = [&](const std::u16string& path) { return PathBelowRoot(request.root, path); };
  const std::u16string state = below(paths.state_directory());
  const FolderEntry* state_entry = listing.Find(state);
  found.state_directory = state_entry != nullptr;
  const std::u16string state_link = listing.LinkOnTheWay(state);

  // The journal, as recovery reads it.
  const std::u16string journal = below(paths.journal());
  bool journal_link = false;
  std::u16string item_link;  // a link on the way to a file the journal names
  // The journal is read when listed, or when a link stands on the way to a state directory that
  // exists: the listing never enters that link, so the journal cannot be listed, yet it is
  // reported unreadable rather than absent. Otherwise this block leaves `found.journal` as it was.
  if (listing.Find(journal) || (!state_link.empty() && found.state_directory)) {
    const std::u16string link = listing.LinkOnTheWay(journal);
    JournalState read;
    std::u16string error;
    if (!link.empty()) {
      journal_link = true;
      found.journal = "unreadable";
      found.journal_why = "a link or junction stands at " + Narrow(link) + "; it is not followed.";
    } else if (!ReadJournal(paths, read, error)) {
      found.journal = "unreadable";
      found.journal_why = Narrow(error);
    } else {
      found.journal = read.committed ? "COMMITTED" : "PENDING";
      found.journal_release = read.release_id;
      found.journal_sequence = read.sequence;
      for (const JournalItem& item : read.items) {
        found.journal_items.push_back({item.existed, Narrow(item.path)});
        // item_link keeps the first link found over every item's target, staging and backup paths;
        // once set, later paths are not looked up.
        for (const std::u16string* path : {&item.target_path, &item.staging_path, &item.backup_path})
          if (item_link.empty()) item_link = listing.LinkOnTheWay(below(*path));
      }
    }
  }

  const std::u16string sequence = below(paths.sequence_file());
  // The sequence is read only when its file is listed; otherwise `found.sequence` is left as it
  // was and `sequence_why` stays empty.
  if (listing.Find(sequence)) {
    const std::u16string link = listing.LinkOnTheWay(sequence);
    std::u16string error;
    if (!link.empty()) {
      found.sequence_why = "a link or junction stands at " + Narrow(link) + "; it is not followed.";
    } else if (!ReadInstalledSequence(paths, found.sequence, error)) {
      found.sequence_why = Narrow(error);
    }
  }

  AskHost(request, key, found);

  // The installed release and its files.
  std::vector<UpdateFileEntry> installed_files;
  // V2 keeps its own installed envelope, verified with the request's key on either channel; its
  // files are the ones checked.
  if (found.domain == UpdateDomain::V2) {
    const std::u16string envelope = below(paths.installed_v2_envelope());
    std::vector<uint8_t> bytes;
    std::string why;
    if (!listing.Find(envelope)) {
      found.envelope_why = "no installed envelope (" + Narrow(envelope) + ")";
    } else if (!listing.Read(envelope, kMaxEnvelopeBytes + 1, false, bytes, why)) {
      found.envelope_why = why;
    } else {
      UpdateManifest manifest;
      std::u16string error;
      if (!VerifyEither(bytes, key, UpdateDomain::V2, manifest, error)) {
        found.envelope_why = Narrow(error);
      } else {
        found.installed_release = manifest.release_id;
        found.installed_sequence = manifest.sequence;
        found.installed_channel = Narrow(manifest.channel);
        installed_files = manifest.files;
      }
    }
    if (installed_files.empty()) found.files_unchecked = "the installed envelope was not accepted: " + found.envelope_why;
  } else {
    // The legacy domain keeps no manifest: the host's envelope of the
    // installed sequence is the one its files came from.
    for (const OfferedRelease& offered : found.offered) {
      // The first offered envelope whose sequence equals the installed one supplies the files;
      // stable comes before test in `offered`. With highest sequence 12 and stable offering 12,
      // stable's files are checked; a sequence of 0 never matches.
      if (offered.sequence != found.sequence || found.sequence == 0) continue;
      found.installed_release = offered.release;
      found.installed_sequence = offered.sequence;
      found.installed_channel = offered.channel;
      installed_files = offered.files;
      break;
    }
    if (installed_files.empty()) {
      if (!found.host_why.empty()) {
        found.files_unchecked = "the update host could not tell the installed release: " + found.host_why;
      } else if (found.sequence == 0) {
        found.files_unchecked = "no release was ever installed by the updater (no highest-sequence.txt)";
      } else {
        found.files_unchecked = "the update host no longer offers the installed sequence " +
                                std::to_string(found.sequence);
      }
    }
  }
  // Files are compared only when no journal exists: during an unfinished transaction they are
  // expected to differ from any one release.
  if (!installed_files.empty() && found.journal == "none")
    CheckInstalledFiles(request, listing, paths, installed_files, found);

  // Whether the files form one whole release, as the updater judges it
  // before it lets the game start; never through a link.
  if (found.journal == "none") {
    // No journal means nothing is half done. A link on the way to the state directory, the journal
    // or any journal item makes the set not whole without InstalledSetIsWhole ever looking through
    // it.
    found.whole = true;
  } else if (journal_link || !state_link.empty() || !item_link.empty()) {
    found.whole = false;
  } else {
    found.whole = InstalledSetIsWhole(paths);
  }

  // What the next start does first.
  const std::string release = found.journal_release.empty() ? "" : "release " + found.journal_release;
  // The first matching case wins: a link before an unreadable journal, an unreadable journal
  // before a link on an item's way, and that link before COMMITTED, so a link blocks even a
  // finish.
  if (found.journal == "none") {
    found.next_start = "update";
    found.next_start_text = "Nothing to recover: the next start checks for an update.";
  } else if (found.journal == "unreadable" && (journal_link || !state_link.empty())) {
    // What lies behind the link is not looked at: the updater neither
    // recovers nor updates through it, and starts the game only when no
    // journal lies there.
    found.next_start = "blocked";
    const std::u16string link = journal_link ? listing.LinkOnTheWay(journal) : state_link;
    found.next_start_text = "A link or junction stands at " + Narrow(link) + ": the next start neither recovers nor "
                            "updates through it, and starts the game only if no journal lies behind it.";
  } else if (found.journal == "unreadable") {
    // Here the outcome follows the wholeness InstalledSetIsWhole reported for an unreadable
    // journal.
    found.next_start = found.whole ? "update" : "blocked";
    found.next_start_text = "The next start cannot read the journal (" + found.journal_why +
                            ") and so cannot finish or undo the update; it does not start the game.";
  } else if (!item_link.empty()) {
    found.next_start = "blocked";
    found.next_start_text = "A link or junction stands at " + Narrow(item_link) + ", on the way to a file the "
                            "journal names: the next start's recovery refuses to work through it.";
  } else if (found.journal == "COMMITTED") {
    found.next_start = "finish";
    found.next_start_text = "The next start finishes the installed " + release + " (records sequence " +
                            std::to_string(found.journal_sequence) + ", deletes its backups and the journal).";
  } else {
    found.next_start = "rollback";
    found.next_start_text = "The next start rolls back the interrupted update to " + release +
                            ": every file goes back as it was before.";
    // A replaced file with neither its new nor its backup copy cannot be
    // restored: recovery refuses, and over files that are not one whole
    // release the game is not started.
    JournalState read;
    std::u16string error;
    // The journal is read again for its full items. The first item that existed before the update
    // and has neither its target nor its backup listed turns the outcome to blocked, but only when
    // the set was not judged whole.
    if (ReadJournal(paths, read, error)) {
      for (const JournalItem& item : read.items) {
        const std::u16string target = below(item.target_path), backup = below(item.backup_path);
        if (item.existed && !listing.Find(target) && !listing.Find(backup) && !found.whole) {
          found.next_start = "blocked";
          found.next_start_text = "The next start cannot restore " + Narrow(item.path) +
                                  " (neither the file nor its backup is there) and does not start the game.";
          break;
        }
      }
    }
  }

  // The last runs of the log.
  const std::u16string log = below(paths.log());
  std::vector<uint8_t> bytes;
  std::string why;
  if (!listing.Find(log)) {
    found.log_why = "no log (" + Narrow(log) + ")";
  } else if (!listing.Read(log, kLogTail, true, bytes, why)) {
    found.log_why = why;
  } else {
    found.runs = ReadUpdateLog(bytes);
    // Runs come newest first, so dropping the end keeps the five newest.
    if (found.runs.size() > kRunsKept) found.runs.resize(kRunsKept);
  }
}

// What the next start does with a leftover of a domain's state directory.
void FindLeftovers(const FolderListing& listing, const DoctorRequest& request, const DomainFound& found,
                   std::vector<Leftover>& leftovers) {
  // Only files and links strictly below the domain's state directory are looked at; directories
  // themselves are never leftovers.
  const UpdatePaths paths(request.root, CombineUpdatePath(request.root, kLauncherItemPath), found.domain);
  const auto below = [&](const std::u16string& path) { return PathBelowRoot(request.root, path); };
  const std::u16string state = below(paths.state_directory());
  const std::u16string staging = below(paths.staging_root()), backup = below(paths.backup_root());
  const std::u16string logs = below(paths.log_directory());
  const std::u16string other_state =
      below(paths.ForDomain(found.domain == UpdateDomain::V2 ? UpdateDomain::Legacy : UpdateDomain::V2)
                .state_directory());
  const bool journal = found.journal != "none";
  for (const FolderEntry& entry : listing.entries()) {
    if (!Below(entry.relative, state) || entry.IsDirectory()) continue;
    // The legacy state directory holds the V2 one.
    if (other_state.size() > state.size() &&
        (Below(entry.relative, other_state) || FoldedPath(entry.relative) == FoldedPath(other_state)))
      continue;
    // For "_update\logs\x.tmp" the name is "x.tmp" and the parent "_update\logs"; Below guarantees
    // a separator exists, so the substr cannot underflow.
    const std::u16string name = FileName(entry.relative);
    const std::u16string parent = entry.relative.substr(0, entry.relative.size() - name.size() - 1);
    // in_state covers files lying directly in the state directory or its log directory, not
    // deeper.
    const bool in_state = FoldedPath(parent) == FoldedPath(state) || FoldedPath(parent) == FoldedPath(logs);
    const bool in_staging = Below(entry.relative, staging), in_backup = Below(entry.relative, backup);
    Leftover l;
    l.domain = Word(found.domain);
    l.path = Narrow(entry.relative);
    l.size = entry.size;
    // The release a staged or backup file belongs to: its first level.
    std::string release;
    // The release is the first level below the staging or backup root: ...\staging\R7\data\a.pak
    // gives "R7". Outside both trees it stays empty.
    for (const std::u16string* tree : {&staging, &backup}) {
      if (!Below(entry.relative, *tree)) continue;
      const std::u16string rest = entry.relative.substr(tree->size() + 1);
      release = Narrow(rest.substr(0, rest.find(u'\\')));
    }
    // Links are skipped only after everything above is computed; they appear in the folder's list
    // of links instead.
    if (entry.IsLink()) continue;  // reported with the folder's links
    // The name test for an aside comes first, so an aside inside staging or backup is reported as
    // an aside; asides outside the state directory, its logs and the two trees are not reported.
    if (IsNameAside(name)) {
      if (!in_state && !in_staging && !in_backup) continue;
      l.kind = "aside";
      l.next_start = "deleted by the next start (a file the updater was deleting when it was interrupted)";
    } else if (in_staging && EndsWith(name, u".rudu-partial")) {
      l.kind = "partial-record";
      l.next_start = "names the partial download beside it; kept with it";
    } else if (in_staging) {
      // A staged file counts as partial when a ".rudu-partial" record of the same name sits beside
      // it.
      const bool partial = listing.Find(entry.relative + u".rudu-partial") != nullptr;
      l.kind = partial ? "partial" : "staging";
      l.next_start = partial ? "continued (only the rest asked of the host) when release " + release +
                                   " is offered again; fetched anew otherwise"
                             : "reused, once proven again, when release " + release +
                                   " is offered again; the updater never deletes it otherwise";
      // Staging of the release the journal is installing belongs to that transaction, whatever its
      // state.
      if (journal && release == found.journal_release)
        l.next_start = "part of the journal's transaction: recovery decides on it";
    } else if (in_backup) {
      l.kind = EndsWith(name, u".tmp") ? "tmp" : "backup";
      // While a journal exists its backups are what recovery restores from, so the text forbids
      // deleting them.
      l.next_start = journal ? "a backup the journal's recovery works from: never delete it"
                             : "deleted when an update to release " + release +
                                   " replaces that file again, before its journal is written; left otherwise";
    } else if (in_state && EndsWith(name, u".tmp")) {
      l.kind = "tmp";
      l.next_start = "replaced by the next write of its state file";
    } else {
      // Any other file in the state directory is the updater's own state and not a leftover.
      continue;
    }
    leftovers.push_back(l);
  }
}

// Earlier FileClient bundles beside the installed one.
void FindOldBundles(const FolderListing& listing, const DomainFound& v2, std::vector<Leftover>& leftovers) {
  std::u16string bundle_root = kV2BundleRoot;
  bundle_root.pop_back();
  // Without an installed V2 release there is no bundle to compare against, so nothing is reported.
  if (v2.installed_release.empty()) return;
  std::string installed;
  // The installed bundle directory is the first kV2BundleDirectoryLength units of the path of the
  // last checked file that lies below the bundle root. When none does, `installed` stays empty and
  // every bundle directory is reported.
  for (const InstalledFile& file : v2.files) {
    const std::u16string path = Utf8ToWide(file.path);
    if (Below(path, bundle_root)) installed = Narrow(path.substr(0, kV2BundleDirectoryLength));
  }
  for (const FolderEntry& entry : listing.entries()) {
    // Only entries directly in the bundle root count: an entry with a further separator after the
    // root lies deeper.
    if (!Below(entry.relative, bundle_root) || entry.relative.find(u'\\', bundle_root.size() + 1) != std::u16string::npos)
      continue;
    if (!entry.IsDirectory() || FoldedPath(Utf8ToWide(installed)) == FoldedPath(entry.relative)) continue;
    Leftover l;
    l.kind = "bundle";
    l.path = Narrow(entry.relative);
    // The size sums every entry at any depth below the bundle directory.
    for (const FolderEntry& inner : listing.entries())
      if (Below(inner.relative, entry.relative)) l.size += inner.size;
    l.next_start = "not used by the installed release; the updater never deletes it";
    leftovers.push_back(l);
  }
}

// The longest path each release id in use makes the updater form: the copy
// of a backup, "<backup>.tmp", of the domain's longest file.
void FindTooLong(const DoctorRequest& request, const std::vector<DomainFound>& domains, FolderFound& folder,
                 const std::vector<Leftover>& leftovers) {
  // Release ids go into a set so each is measured once; they come from the journal, the installed
  // release, the host's offers and the staging, partial and backup leftovers of this domain.
  for (const DomainFound& found : domains) {
    std::set<std::string> ids;
    if (!found.journal_release.empty()) ids.insert(found.journal_release);
    if (!found.installed_release.empty()) ids.insert(found.installed_release);
    for (const OfferedRelease& offered : found.offered) ids.insert(offered.release);
    for (const Leftover& l : leftovers) {
      if (l.domain != Word(found.domain) || (l.kind != "staging" && l.kind != "partial" && l.kind != "backup")) continue;
      const std::u16string path = Utf8ToWide(l.path);
      const UpdatePaths paths(request.root, CombineUpdatePath(request.root, kLauncherItemPath), found.domain);
      for (const std::u16string& tree : {paths.staging_root(), paths.backup_root()}) {
        const std::u16string rel = PathBelowRoot(request.root, tree);
        if (!Below(path, rel)) continue;
        const std::u16string rest = path.substr(rel.size() + 1);
        ids.insert(Narrow(rest.substr(0, rest.find(u'\\'))));
      }
    }
    std::vector<std::u16string> files;
    if (found.domain == UpdateDomain::V2) {
      // A V2 bundle directory is represented by the bundle root padded with '0' to the full
      // directory length: only the name's length matters for the path limit.
      for (const char16_t* f : kV2RuntimeFiles) files.push_back(f);
      std::u16string bundle = kV2BundleRoot;
      bundle.append(kV2BundleDirectoryLength - bundle.size(), u'0');
      for (const char16_t* member : kV2BundleMembers) files.push_back(bundle + u"\\" + member);
    } else {
      for (const char16_t* f : kLegacyUpdateFiles) files.push_back(f);
    }
    const UpdatePaths paths(request.root, CombineUpdatePath(request.root, kLauncherItemPath), found.domain);
    for (const std::string& id : ids) {
      // Ids IsSafeReleaseId refuses are not measured.
      if (!IsSafeReleaseId(id)) continue;
      std::u16string longest;
      for (const std::u16string& file : files) {
        // The longest "<backup>.tmp" path over the domain's files; on a tie the first file kept
        // stays.
        const std::u16string path = UpdatePaths::Tmp(paths.BackupPath(id, file));
        if (path.size() > longest.size()) longest = path;
      }
      std::u16string error;
      // Only ids whose longest path fails the updater's own limit are reported.
      if (FitsPathLimit(longest, error)) continue;
      LongName name;
      name.domain = Word(found.domain);
      name.release = id;
      name.path = Narrow(longest);
      name.units = longest.size();
      const size_t over = longest.size() - (platform::kMaxPath - 1);
      // The root must shrink by as many units as the path exceeds kMaxPath - 1: a root of 100
      // units with a path 20 units over gives longest_root 80. A root shorter than the excess
      // gives 0.
      name.longest_root = request.root.size() > over ? request.root.size() - over : 0;
      folder.too_long.push_back(name);
    }
  }
}

const LogLine* LastOutcome(const LogRun& run) { return run.lines.empty() ? nullptr : &run.lines.back(); }

bool Mentions(const LogLine& line, const char* text) { return line.message.find(text) != std::string::npos; }

// A run's outcome someone must act on, as the catalogue says of its line.
bool Failed(const LogLine& line) {
  // When the line's first sentence is a catalogue line entry, failure means someone must act on
  // it; a line the catalogue does not know falls back to the words " failed" in its message.
  if (!line.sentences.empty() && line.sentences[0]->kind == LogSentenceKind::Line)
    return line.sentences[0]->who != LogActor::Nobody;
  return Mentions(line, " failed");
}

// The same failure: the same catalogue entries, system error and path.
bool SameFailure(const LogLine& a, const LogLine& b) {
  // Sentences are compared as pointer vectors, so two lines match only with the same catalogue
  // entries in the same order; their messages are compared only when no entries identify them.
  return a.sentences == b.sentences && a.system_error == b.system_error && a.path == b.path &&
         (!a.sentences.empty() || a.message == b.message);
}

// The newest runs' failure, when the newest run failed: its line and how
// many runs in a row ended with it.
const LogLine* RecentFailure(const DomainFound& d, size_t& runs) {
  // Counts how many runs, newest first, end with the same failure as the newest: endings X, X, Y
  // give 2. When the newest run has no lines or did not fail, the result is nullptr and the count
  // 0; otherwise it is at least 1, since the newest run matches itself.
  runs = 0;
  const LogLine* newest = d.runs.empty() ? nullptr : LastOutcome(d.runs.front());
  if (!newest || !Failed(*newest)) return nullptr;
  for (const LogRun& run : d.runs) {
    const LogLine* last = LastOutcome(run);
    if (!last || !SameFailure(*last, *newest)) break;
    ++runs;
  }
  return newest;
}

std::string Starts(size_t runs) {
  static const char* const kWords[] = {"", "The last start", "The last two starts", "The last three starts",
                                       "The last four starts", "The last five starts"};
  // Counts 1 to 5 are written in words; index 0 gives an empty string, and 6 or more get digits.
  return runs < 6 ? kWords[runs] : "The last " + std::to_string(runs) + " starts";
}

// Causes are tried in a fixed order and the first found is the verdict: a foreign key, a foreign
// host, a blocked start, a path too long, an unfinished update, the newest runs' failure,
// antivirus signs, differing files, then a plain state.
std::string Verdict(const DoctorFindings& f) {
  // What is installed, when it is one whole release: the opening of a
  // verdict whose trouble lies elsewhere.
  std::string installed;
  // The opening names each domain with an installed release, no journal and a non-empty file list
  // in which every file matches.
  for (const DomainFound& d : f.domains) {
    if (d.installed_release.empty() || d.journal != "none") continue;
    bool whole = !d.files.empty();
    for (const InstalledFile& file : d.files) whole = whole && file.matches;
    if (whole) installed += (installed.empty() ? "" : " ") + std::string("The ") + Word(d.domain) + " release " +
                            d.installed_release + " is installed and whole.";
  }
  const std::string opening = installed.empty() ? "" : installed + " ";

  if (f.updater.stamp_read && !f.updater.key_matches)
    return "This updater will never accept releases signed for this tool. Its key (fingerprint " +
           f.updater.stamp.key_fingerprint + ") is another: the studio publishes with the key it was built with, or "
           "ships the game with an updater built for this tool's key.";
  if (f.updater.stamp_read && !f.updater.tool_host.empty() && !f.updater.host_matches)
    return "This updater asks " + f.updater.stamp.host + ":" + std::to_string(f.updater.stamp.port) + " for its "
           "releases, not this tool's host " + f.updater.tool_host + ":" + std::to_string(f.updater.tool_port) +
           ": nothing published with this tool reaches it. The studio publishes to the host it was built for, or "
           "ships an updater built for this one.";
  for (const DomainFound& d : f.domains) {
    if (d.next_start != "blocked") continue;
    // The link texts ExamineDomain writes all begin with "A link or junction", which sets them
    // apart from the two other blocking causes.
    if (d.next_start_text.rfind("A link or junction", 0) == 0)
      return d.next_start_text + " The player removes the link and puts the real folder or file back (support: "
             "see where it points).";
    // Both causes (a journal that cannot be read, a file with neither its
    // new nor its backup copy) are past what another start can mend.
    return "The game does not start: the " + Word(d.domain) + " update's journal cannot be cleared over files that "
           "are not one whole release. " + d.next_start_text + " Support copies _update and the log, then the game "
           "is reinstalled with its installer; never delete transaction-state.txt by hand.";
  }
  // Only the first too-long name is reported; the loop returns at once.
  for (const LongName& n : f.folder.too_long)
    return "The game folder is too long for " + n.domain + " release " + n.release + ": the updater's backup path "
           "reaches " + std::to_string(n.units) + " units (at most " + std::to_string(platform::kMaxPath - 1) +
           "), so its update fails with \"Update target path is too long.\". The player moves the game to a folder "
           "of at most " + std::to_string(n.longest_root) + " characters.";
  // Domains are visited legacy first, so a legacy rollback or finish is reported before a V2 one.
  for (const DomainFound& d : f.domains) {
    if (d.next_start == "rollback")
      return "An update to " + Word(d.domain) + " release " + d.journal_release + " was interrupted before it was "
             "complete; the next start rolls it back, then updates again. Nobody needs to act: the player starts "
             "the launcher.";
    if (d.next_start == "finish")
      return "The " + Word(d.domain) + " release " + d.journal_release + " is installed but its settling was "
             "interrupted; the next start finishes it. Nobody needs to act: the player starts the launcher.";
  }
  for (const DomainFound& d : f.domains) {
    size_t runs = 0;
    const LogLine* failure = RecentFailure(d, runs);
    if (!failure) continue;
    // A sharing violation naming a path gets its own wording that names the file and what may hold
    // it.
    if (failure->system_error == platform::kErrorSharingViolation && !failure->path.empty())
      return opening + Starts(runs) + " could not replace " + failure->path + ": another program holds it (error 32). "
             "The player closes the program holding it (the game, an antivirus scan, a backup tool) and starts the "
             "launcher again.";
    std::string fix;
    for (const LogSentence* s : failure->sentences)
      if (s->fix && *s->fix) fix = s->fix;  // the most specific: a detail's
    return opening + Starts(runs) + " ended with \"" + failure->message + "\"." + (fix.empty() ? "" : " " + fix);
  }
  // Only the first antivirus sign becomes the verdict; the reports list them all.
  if (!f.antivirus.empty()) return opening + f.antivirus.front();
  for (const DomainFound& d : f.domains) {
    size_t bad = 0;
    std::string first;
    for (const InstalledFile& file : d.files)
      if (!file.matches && bad++ == 0) first = file.path + " (" + file.why + ")";
    if (bad > 0)
      return Plural(bad, "installed file differs", "installed files differ") + " from the " + Word(d.domain) +
             " release " + d.installed_release + ", first " + first + "; the next start downloads the release's "
             "files again. Nobody needs to act.";
  }
  if (!installed.empty()) return installed + " Nothing to do.";
  return "No unfinished update and nothing wrong that the folder shows; the next start checks for an update. "
         "Nothing to do.";
}

}  // namespace

// Steps depend on their order: domains before leftovers, leftovers before FindTooLong, which reads
// them, and the verdict last, since it reads everything.
DoctorFindings ExamineGameFolder(const DoctorRequest& request) {
  DoctorFindings f;
  f.root_shown = request.root_shown;
  const FolderListing listing(request.root);
  uint8_t key[32] = {};
  // The request's hex key is decoded into the 32 bytes that envelope verification uses.
  FromHex(request.public_key_hex, key, sizeof key);

  FindUpdater(request, listing, f.updater);
  // Legacy comes first and V2 second; FindOldBundles takes V2 as f.domains[1].
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    DomainFound found;
    found.domain = domain;
    ExamineDomain(request, listing, key, found);
    f.domains.push_back(found);
  }
  for (const DomainFound& found : f.domains) FindLeftovers(listing, request, found, f.leftovers);
  FindOldBundles(listing, f.domains[1], f.leftovers);

  for (const FolderEntry& entry : listing.entries()) {
    if (entry.IsLink()) f.folder.links.push_back(Narrow(entry.relative));
    // Read-only is reported only for files: directories and links are left out.
    if (entry.IsReadOnly() && !entry.IsDirectory() && !entry.IsLink()) f.folder.read_only.push_back(Narrow(entry.relative));
  }
  f.folder.unlisted = listing.unlisted();
  f.folder.root_units = request.root.size();
  FindTooLong(request, f.domains, f.folder, f.leftovers);
  std::error_code ec;
  // The error_code form does not throw; on failure free_known and free_bytes are left as they were
  // and the reports say unknown.
  const std::filesystem::space_info space = std::filesystem::space(NativePath(request.root), ec);
  if (!ec) {
    f.folder.free_known = true;
    f.folder.free_bytes = space.available;
  }

  // Signs of an antivirus at work.
  const bool launcher = listing.Find(kLauncherItemPath) != nullptr;
  // A listed launcher with no updater beside it suggests quarantine.
  if (launcher && !f.updater.present)
    f.antivirus.push_back("The updater is missing beside the launcher: an antivirus program may have quarantined "
                          "it (or the install is broken); the player restores it from the quarantine or reinstalls.");
  // The newest line of each domain's log that names an antivirus' work.
  for (const DomainFound& d : f.domains) {
    const LogLine* found = nullptr;
    // Runs are searched newest first; within a run the last matching line is kept, and the search
    // stops at the first run that has one.
    for (const LogRun& run : d.runs) {
      for (const LogLine& line : run.lines)
        if (line.system_error == platform::kErrorVirusInfected || line.system_error == platform::kErrorVirusDeleted ||
            Mentions(line, "Likely cause: an antivirus program"))
          found = &line;
      if (found) break;
    }
    if (found)
      f.antivirus.push_back("An antivirus program refused or removed " +
                            (found->path.empty() ? std::string("a file") : found->path) + " (" + found->stamp +
                            "): the player restores it from the quarantine or excludes the game folder.");
  }
  // The verdict is computed last, since it reads every other finding.
  f.verdict = Verdict(f);
  return f;
}

}  // namespace release
