// The updater's run from its command line to its exit code, and the update
// check it performs once per start.
#pragma once

#include <cstdint>
#include <string>

#include "update_paths.h"
#include "update_arguments.h"

// What the entry point hands to the update check (through the progress
// window's worker in bridge mode) and reads back after it has returned.
struct UpdateRunContext {
  const UpdateArguments* args = nullptr;
  // Every path of the run, named once from `args`.
  const UpdatePaths* paths = nullptr;
  // True only when no interrupted update transaction is left behind: the
  // launcher may then be started again.
  bool restart_safe = false;
};

// The update check: recovery, envelope download, verification, apply.
// `context` is an UpdateRunContext. True when the manifest's release is
// installed (now, or already before). Writes its own log lines; `error` holds
// the failing step's message.
bool ExecuteUpdate(void* context, std::u16string& error);

// Exit codes of the updater.
constexpr int kExitDone = 0;              // launcher restarted, or another updater held the lock
constexpr int kExitBadCommandLine = 2;    // nothing logged, launcher not started
constexpr int kExitLauncherFailed = 3;    // the launcher could not be started
constexpr int kExitBlocked = 4;           // lock unavailable, or restart refused after a failed recovery

// Bounds of the two waits before the update check.
constexpr uint32_t kLauncherExitWaitMs = 30000;
constexpr uint32_t kUpdateLockWaitMs = 60000;

// "Local\RuduVodadur-XXXXXXXX": 32-bit FNV-1a over the lower-cased UTF-16
// units of `root`, as eight upper-case hex digits. Roots that differ only in
// letter case share the name.
std::u16string UpdateLockName(const std::u16string& root);

// Writes "RuduVodadur: bad command line: <reason>" to standard error and
// returns kExitBadCommandLine.
int ReportBadCommandLine(const std::u16string& reason);

// The whole run after the command line has been split: parse, wait for the
// launcher, take the per-root lock, run the update check, clean up, restart
// the launcher. Returns the exit code.
int RunUpdater(int argc, const char16_t* const* argv);
