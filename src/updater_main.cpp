#include "updater_main.h"

#include <cwctype>
#include <vector>

#include "platform/platform.h"
#include "update_apply.h"
#include "update_log.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "update_progress.h"
#include "update_recovery.h"
#include "update_staging.h"

bool ExecuteUpdate(void* context, std::u16string& error) {
  UpdateRunContext& run = *static_cast<UpdateRunContext*>(context);
  const UpdateArguments& args = *run.args;
  const UpdatePaths& paths = *run.paths;

  // Nothing may touch the installation, nor may the launcher start, while an
  // earlier transaction is unfinished. Both domains replace the launcher, so
  // the other domain's transaction is finished or undone first: the launcher
  // a legacy release installs starts the V2 domain, and a legacy journal left
  // behind would later roll the launcher back over whatever V2 installed.
  run.restart_safe = false;
  const UpdateDomain other = args.domain == UpdateDomain::V2 ? UpdateDomain::Legacy : UpdateDomain::V2;
  const UpdatePaths other_paths = paths.ForDomain(other);
  bool recovered = EnsureUpdateRestartSafe(other_paths, error);
  // This run's log lies beside its own domain's journal; support must learn
  // that the other one blocks, and where it is.
  if (!recovered)
    error += u" (" + std::u16string(UpdateDomainWord(other)) + u" journal: " +
             other_paths.journal().substr(args.root.size() + 1) + u")";
  if (!recovered || !EnsureUpdateRestartSafe(paths, error)) {
    WriteUpdateLog(paths, u"update recovery failed: " + error);
    // A journal that cannot be cleared now (a full disk, a drive gone, a file
    // another program holds) keeps the game from a release that is not
    // whole, not from one that is; each domain's journal names its files.
    run.restart_safe = InstalledSetIsWhole(paths.ForDomain(other)) && InstalledSetIsWhole(paths);
    return false;
  }
  run.restart_safe = true;

  const std::u16string url = GetEnvelopeUrl(args.domain, args.channel);
  std::vector<uint8_t> envelope;
  if (!DownloadEnvelopeWithRetry(args.domain, url, envelope, kMaxEnvelopeBytes, error)) {
    WriteUpdateLog(paths, u"update check failed: " + error);
    return false;
  }

  UpdateManifest manifest;
  if (!VerifyAndParseEnvelope(envelope, args.domain, args.channel, manifest, error)) {
    WriteUpdateLog(paths, u"update manifest rejected: " + error);
    return false;
  }

  // The verified bytes go along: a V2 run installs them as its current envelope.
  const std::u16string release = Utf8ToWide(manifest.release_id);
  bool installed = false;
  if (ApplyVerifiedUpdate(paths, manifest, envelope, error, &installed)) {
    WriteUpdateLog(paths, u"update completed release=" + release);
    return true;
  }
  std::u16string recovery_error;
  if (installed) {
    // Past the commit point every new file is in place: the player has the
    // new release whatever settling does. One more try, then the next start.
    if (EnsureUpdateRestartSafe(paths, recovery_error)) {
      WriteUpdateLog(paths, u"update completed release=" + release);
    } else {
      WriteUpdateLog(paths,
                     u"update installed release=" + release + u"; settling finishes at the next start: " + error);
    }
    return true;
  }
  WriteUpdateLog(paths, u"update failed; current version retained: " + error);

  // Whatever a failed rollback left behind gets one more chance; only a
  // journal that survives this over a release that is not whole blocks the
  // launcher.
  if (EnsureUpdateRestartSafe(paths, recovery_error)) return false;
  run.restart_safe = InstalledSetIsWhole(paths);
  WriteUpdateLog(paths, run.restart_safe
                            ? u"secondary update recovery failed: " + recovery_error
                            : u"secondary update recovery failed; launcher restart blocked: " + recovery_error);
  if (!recovery_error.empty()) error += u" Secondary recovery failed: " + recovery_error;
  return false;
}

std::u16string UpdateLockName(const std::u16string& root) {
  uint32_t hash = 2166136261u;
  for (char16_t unit : root) {
    // The runtime's towlower in the default locale; one step per UTF-16 unit.
    const uint16_t lower = static_cast<uint16_t>(std::towlower(static_cast<wint_t>(unit)));
    hash = (hash ^ lower) * 16777619u;
  }
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string name = u"Local\\RuduVodadur-";
  for (int shift = 28; shift >= 0; shift -= 4) name.push_back(kHex[(hash >> shift) & 0xF]);
  return name;
}

namespace {

// The mutex is per session on Windows and per user on POSIX: two players of
// one PC (fast user switching, a remote desktop) each get their own, and
// would each run a transaction over the same files. The lock file below the
// game root is the same file for everyone who can reach the game. One per
// root, since a run recovers both domains' journals.
platform::NamedLockResult TakeUpdateGuard(const UpdatePaths& paths, uint32_t timeout_ms, platform::File& guard) {
  const std::u16string& path = paths.update_lock();
  std::u16string ignored;
  // A link at "_update" must carry neither the file nor a new directory out
  // of the game root: proven before the directory is made and again after.
  if (!ValidateUpdateTargetPath(paths.root(), path, true, ignored) || !EnsureUpdateDirectory(paths.update_directory()) ||
      !ValidateUpdateTargetPath(paths.root(), path, true, ignored))
    return platform::NamedLockResult::Unavailable;
  const uint32_t start = platform::TickCount();
  for (;;) {
    uint32_t error = 0;
    if (platform::OpenLockFile(path, guard, error)) return platform::NamedLockResult::Acquired;
    if (error != platform::kErrorSharingViolation) return platform::NamedLockResult::Unavailable;
    const uint32_t elapsed = platform::TickCount() - start;
    if (elapsed >= timeout_ms) return platform::NamedLockResult::Busy;
    const uint32_t left = timeout_ms - elapsed;
    platform::SleepMilliseconds(left < 100 ? left : 100);
  }
}

UpdateDomain OtherDomain(UpdateDomain domain) {
  return domain == UpdateDomain::V2 ? UpdateDomain::Legacy : UpdateDomain::V2;
}

int RestartLauncher(const UpdateArguments& args, const UpdatePaths& paths, bool update_succeeded) {
  std::u16string launch_error;
  if (!StartLauncher(args, update_succeeded, launch_error)) {
    WriteUpdateLog(paths, launch_error);
    return kExitLauncherFailed;
  }
  return kExitDone;
}

}  // namespace

int ReportBadCommandLine(const std::u16string& reason) {
  platform::WriteStandardError(u"RuduVodadur: bad command line: " + reason);
  return kExitBadCommandLine;
}

int RunUpdater(int argc, const char16_t* const* argv) {
  UpdateArguments args;
  std::u16string error, detail;
  // Not logged: without a valid root the log has no place. The caller learns
  // why from standard error, if it passed one.
  if (!ParseUpdateArguments(argc, argv, args, error, &detail)) return ReportBadCommandLine(error + u" (" + detail + u")");
  const UpdatePaths paths(args);

  // The launcher is meant to have ended; a launcher that lingers does not
  // stop the update, and one that is already gone costs nothing.
  platform::WaitForProcessExit(args.parent_pid, kLauncherExitWaitMs);

  // One updater per installation. The long form of the root keeps an 8.3
  // spelling of the same directory from getting a lock of its own.
  // Beside it, the guard that holds across sessions and users; both are
  // held until the launcher has been started.
  platform::NamedLock lock;
  platform::File guard;
  platform::NamedLockResult locked =
      platform::AcquireNamedLock(UpdateLockName(platform::LongPathName(args.root)), kUpdateLockWaitMs, lock);
  bool guard_failed = false;
  if (locked == platform::NamedLockResult::Acquired) {
    locked = TakeUpdateGuard(paths, kUpdateLockWaitMs, guard);
    guard_failed = locked == platform::NamedLockResult::Unavailable;
  }
  switch (locked) {
    case platform::NamedLockResult::Unavailable:
      WriteUpdateLog(paths, u"update check failed: the update lock is unavailable.");
      // A guard file that the system refuses (a full disk, a drive gone)
      // stops the check, not a game whose files are whole: a transaction of
      // another session would show as a journal over mixed files.
      if (!guard_failed || !InstalledSetIsWhole(paths.ForDomain(OtherDomain(args.domain))) ||
          !InstalledSetIsWhole(paths))
        return kExitBlocked;
      return RestartLauncher(args, paths, false);
    case platform::NamedLockResult::Busy:
      WriteUpdateLog(paths, u"update check skipped: another update is still running.");
      return kExitDone;
    case platform::NamedLockResult::Acquired:
      break;
  }

  WriteUpdateLog(paths, std::u16string(u"update check started domain=") + UpdateDomainWord(args.domain) +
                           u" channel=" + args.channel);

  UpdateRunContext context;
  context.args = &args;
  context.paths = &paths;
  context.restart_safe = false;
  bool result = false;
  std::u16string update_error;
  if (args.bridge_mode) {
    // The check writes its own log lines; only a window that could not run it
    // is logged here, and it leaves restart_safe false.
    if (!RunUpdateWithProgressWindow(ExecuteUpdate, &context, result, update_error)) {
      WriteUpdateLog(paths, u"update progress failed: " + update_error);
      result = false;
    }
  } else {
    result = ExecuteUpdate(&context, update_error);
  }

  CleanupEmptyUpdateDirectories(paths);

  if (!context.restart_safe) {
    WriteUpdateLog(paths, u"launcher restart blocked because update recovery is incomplete.");
    return kExitBlocked;
  }
  // The lock is held until the launcher runs: an updater it starts at once
  // for this root waits for this one to finish.
  return RestartLauncher(args, paths, result);
}
