// The game as a player meets it: releases published with the release tool and
// served by the local update host, the real updater started the way the
// launcher starts it (its command line, the launcher stand-in in the game
// root), and a judgement of what the player would see afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "update_arguments.h"
#include "updater_run.h"

namespace test {

// Relative path (internal form) -> content.
using Files = std::map<std::u16string, std::string>;

// A process id that names no process on either target.
extern const char16_t kNoProcess[];

// Three legacy files, or the nine of a complete V2 state whose FileClient
// bundle `bundle` (0 or 1) names; the launcher is the stand-in program with
// the version "<domain>-<tag>".
Files GameRelease(UpdateDomain domain, const std::string& tag, int bundle = 0);

// Publishes `files` with the release tool (signed with the test key) as
// release `id` with `sequence` into the host tree `tree`. `work` holds the
// key file and the source directory. Throws when the tool refuses.
void PublishRelease(const std::u16string& work, const std::u16string& tree, UpdateDomain domain,
                    const std::string& id, uint64_t sequence, const Files& files);

// The command line the launcher gives the updater for `root`.
std::vector<std::u16string> LauncherStartsUpdater(const std::u16string& root, UpdateDomain domain);

// Sets (or, with an empty value, removes) an environment variable of this
// process for the life of the object; children started meanwhile inherit it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// One start of the updater as the launcher starts it. With `crash_at` the
// test build ends itself before that mutating call, with `fail_at` that call
// fails; `call_log` names a file that receives every mutating call. The launcher's record is awaited when
// the updater exits with 0, read and removed.
struct UpdaterStart {
  int exit_code = -1;
  LauncherRecord launcher;  // present: the launcher was started again
};
UpdaterStart StartUpdaterAsLauncher(const std::u16string& root, UpdateDomain domain, size_t crash_at = 0,
                                    const std::u16string& call_log = std::u16string(), size_t fail_at = 0);

// What an installation holds after a run, judged against two releases.
struct InstalledRelease {
  UpdateDomain domain;
  Files old_files, new_files;  // as the release tool published them
  uint64_t old_sequence = 0, new_sequence = 0;
  std::string old_envelope, new_envelope;  // V2: the installed current.signed.json
  std::vector<std::u16string> read_only;   // files that must stay read-only, whichever release
};
enum class Holds { Old, New, Neither };
const char* HoldsName(Holds holds);
// "" when the game root holds one release wholly (files, launcher, sequence,
// V2 envelope), no journal, no backup, no temporary state file and nothing
// else changed; else every problem, one per line. `holds` tells which.
std::string JudgeInstallation(const std::u16string& root, const InstalledRelease& releases, Holds& holds);

// Which release the game's own files (everything outside the updater's state
// directories, and the V2 envelope) hold wholly, whatever state remains: what
// the game runs on when the launcher starts while a journal is still left.
Holds GameFilesHold(const std::u16string& root, const InstalledRelease& releases);

// Whether the launcher is there and whole, old or new: the player can start
// the game, and the launcher can start the updater.
bool LauncherCanStart(const std::u16string& root, const InstalledRelease& releases);

}  // namespace test
