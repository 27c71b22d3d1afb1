// Every path the updater names below a game root, computed in one place from
// the root, the launcher and the domain. Nothing else joins these paths:
//
//   <root>\_update\                      state directory of the legacy domain
//     update.lock                        the guard of the whole root, both domains
//   <root>\_update\v2\                   state directory of the V2 domain
//     transaction-state.txt              the journal (only while unfinished)
//     highest-sequence.txt               the highest installed sequence
//     logs\update.log                    the log
//     staging\<release id>\<item>        staged files
//     backup\<release id>\<item>         backups of replaced files
//     current.signed.json                (V2) the installed envelope
//   <file>.tmp                           a state file or backup being written
//
// An item of the V2 envelope is named "@current-v2-manifest"; its installed,
// staged and backup files are named "current.signed.json". The launcher item
// is the --launcher path itself.
#pragma once

#include <string>

#include "update_records.h"
#include "update_arguments.h"

// The item name of the verified V2 envelope in work items and journals.
constexpr char16_t kEnvelopeItemPath[] = u"@current-v2-manifest";
// The launcher's item name; in any letter case it stands for --launcher.
constexpr char16_t kLauncherItemPath[] = u"ZodiDizorOri.exe";

// One file of a transaction: a manifest entry and the three places it lives.
struct PendingUpdate : UpdateFileEntry {
  std::string release_id;       // the release it belongs to
  std::u16string target_path;   // the installed file it replaces or creates
  std::u16string staging_path;  // state\staging\<release id>\<path>
  std::u16string backup_path;   // state\backup\<release id>\<path>
};

class UpdatePaths {
 public:
  UpdatePaths(const std::u16string& root, const std::u16string& launcher, UpdateDomain domain);
  // Implicit on purpose: a caller that holds only the arguments (a test, the
  // release tool) passes them as they are. A run makes one and passes that.
  UpdatePaths(const UpdateArguments& args);  // NOLINT(google-explicit-constructor)

  // The same game root and launcher, seen from another domain.
  UpdatePaths ForDomain(UpdateDomain domain) const { return UpdatePaths(root_, launcher_, domain); }

  const std::u16string& root() const { return root_; }
  const std::u16string& launcher() const { return launcher_; }
  UpdateDomain domain() const { return domain_; }

  const std::u16string& update_directory() const { return update_directory_; }  // root\_update
  const std::u16string& state_directory() const { return state_directory_; }    // of this domain
  // root\_update\update.lock, whatever this domain: a run recovers both.
  const std::u16string& update_lock() const { return update_lock_; }
  const std::u16string& journal() const { return journal_; }
  const std::u16string& sequence_file() const { return sequence_file_; }
  const std::u16string& log_directory() const { return log_directory_; }
  const std::u16string& log() const { return log_; }
  const std::u16string& staging_root() const { return staging_root_; }
  const std::u16string& backup_root() const { return backup_root_; }
  // root\_update\v2\current.signed.json, whatever this domain.
  const std::u16string& installed_v2_envelope() const { return installed_v2_envelope_; }

  // The installed file an item stands for: the installed V2 envelope for
  // "@current-v2-manifest" (V2 only), the launcher for "ZodiDizorOri.exe" in
  // any letter case, else root\path.
  std::u16string Target(const std::u16string& item_path) const;
  std::u16string StagingPath(const std::string& release_id, const std::u16string& item_path) const;
  std::u16string BackupPath(const std::string& release_id, const std::u16string& item_path) const;
  // The entry with its target, staging and backup paths for a release.
  PendingUpdate Item(const std::string& release_id, const UpdateFileEntry& entry) const;

  // The name a file is written under before it is moved over `path`.
  static std::u16string Tmp(const std::u16string& path) { return path + u".tmp"; }

 private:
  std::u16string ItemFileName(const std::u16string& item_path) const;

  std::u16string root_, launcher_;
  UpdateDomain domain_;
  std::u16string update_directory_, update_lock_, state_directory_, journal_, sequence_file_, log_directory_, log_;
  std::u16string staging_root_, backup_root_, installed_v2_envelope_;
};

// The names the rest of the code knows these by.
inline const std::u16string& GetUpdateStateDirectory(const UpdatePaths& paths) { return paths.state_directory(); }
inline const std::u16string& JournalPath(const UpdatePaths& paths) { return paths.journal(); }
inline std::u16string ResolveUpdateTarget(const UpdatePaths& paths, const std::u16string& path) {
  return paths.Target(path);
}
// root\_update\v2\current.signed.json.
std::u16string GetInstalledV2EnvelopePath(const std::u16string& root);
