#include "updater_main.h"

#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_stamp.h"
#include "platform/platform.h"
#include "platform/work_progress.h"
#include "rudu_build_config.h"
#include "launcher_restart.h"
#include "text_and_paths.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_log.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "update_progress.h"
#include "update_state_files.h"
#include "update_recovery.h"
#include "update_staging.h"

namespace {

std::u16string FileCount(size_t files) { return Decimal(files) + (files == 1 ? u" file" : u" files"); }

// "; file system NTFS" for a failure on the game's disk: support tells a FAT32
// stick, a network share or a full volume from it. Nothing when the volume
// cannot be asked: the failure's own words stand alone.
std::u16string FileSystemOfRoot(const UpdatePaths& paths, bool failed_on_disk) {
  if (!failed_on_disk) return u"";
  std::u16string name;
  uint32_t error = 0;
  if (!platform::VolumeFileSystemName(paths.root(), name, error) || name.empty()) return u"";
  return u"; file system " + name;
}

// A journal an interrupted update left, and what recovery did with it; once
// the journal is gone nothing else on disk tells support that it was there.
// `where`, for the other domain's journal, says which it was.
void LogRecovery(const UpdatePaths& paths, const RecoveryReport& report, const std::u16string& where) {
  if (!report.found) return;
  const JournalState& journal = report.journal;
  WriteUpdateLog(paths, std::u16string(u"update recovery ") +
                            (journal.committed ? u"finished" : u"rolled back") +
                            u" an interrupted update: journal " + (journal.committed ? u"COMMITTED" : u"PENDING") +
                            u", release=" + Utf8ToWide(journal.release_id) + u" sequence=" +
                            Decimal(journal.sequence) + u", " + FileCount(journal.items.size()) +
                            (journal.committed ? u" installed" : u" restored") + where + u".");
}

}  // namespace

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
  RecoveryReport report;
  bool recovered = EnsureUpdateRestartSafe(other_paths, error, &report);
  // This run's log lies beside its own domain's journal; support must learn
  // that the other one blocks, and where it is.
  const std::u16string other_journal = u" (" + std::u16string(UpdateDomainWord(other)) + u" journal: " +
                                       PathBelowRoot(args.root, other_paths.journal()) + u")";
  if (!recovered) {
    error += other_journal;
  } else {
    LogRecovery(paths, report, other_journal);
    recovered = EnsureUpdateRestartSafe(paths, error, &report);
    if (recovered) LogRecovery(paths, report, u"");
  }
  if (!recovered) {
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
  size_t files = 0;
  // Whether this run installed anything, which the sentence alone does not say.
  auto completed_line = [&] {
    return u"update completed release=" + release +
           (files == 0 ? std::u16string(u" (already in place)") : u" (" + FileCount(files) + u" installed)");
  };
  bool failed_on_disk = false;
  if (ApplyVerifiedUpdate(paths, manifest, envelope, error, &installed, &files, &failed_on_disk)) {
    WriteUpdateLog(paths, completed_line());
    return true;
  }
  std::u16string recovery_error;
  if (installed) {
    // Past the commit point every new file is in place: the player has the
    // new release whatever settling does. One more try, then the next start.
    // An installation that was current already has no journal to settle,
    // only its sequence to record: that is tried again too. What stops the
    // settling now is what the retry met, not what the first try met.
    if (EnsureUpdateRestartSafe(paths, recovery_error) &&
        WriteHighestSequence(paths, manifest.sequence, recovery_error)) {
      WriteUpdateLog(paths, completed_line());
    } else {
      WriteUpdateLog(paths, u"update installed release=" + release + u"; settling finishes at the next start: " +
                                (recovery_error.empty() ? error : recovery_error));
    }
    return true;
  }
  // The release on offer, which the error does not name.
  WriteUpdateLog(paths, u"update failed; current version retained: " + error + u" (offered release=" + release +
                            u" sequence=" + Decimal(manifest.sequence) + FileSystemOfRoot(paths, failed_on_disk) +
                            u")");

  // Whatever a failed rollback left behind gets one more chance; only a
  // journal that survives this over a release that is not whole blocks the
  // launcher.
  if (EnsureUpdateRestartSafe(paths, recovery_error, &report)) {
    LogRecovery(paths, report, u"");
    return false;
  }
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

// How often the guard's holder looks whether its work has moved.
constexpr uint32_t kGuardHeartbeatMs = 1000;
// How often a waiting updater tries the lock or the guard again.
constexpr uint32_t kWaitStepMs = 250;

// The guard's time stamp as a waiting updater sees it. Its holder moves it
// only while its work moves (GuardHeartbeat), so a stamp that has stood still
// for the bound is a holder at no work: a stray program, or an updater whose
// work has stopped although its process lives. Timed on the awake clock: a PC
// that slept while this one waited has not shown a quiet holder.
class GuardWatch {
 public:
  explicit GuardWatch(const std::u16string& path)
      : path_(path), start_(platform::AwakeMilliseconds()), last_move_(start_), now_(start_) {}

  // Reads the stamp once more; true once it has not moved for the bound.
  bool Quiet() {
    const uint64_t now = platform::AwakeMilliseconds();
    uint64_t seen = 0;
    uint32_t error = 0;
    if (platform::ReadWriteStamp(path_, seen, error)) {
      if (read_ && seen != stamp_) last_move_ = now;
      stamp_ = seen;
      read_ = true;
    }
    now_ = now;
    return now - last_move_ >= build_config::kGuardQuietMs;
  }
  // Whether the stamp could be read at all: a guard that is there.
  bool Read() const { return read_; }
  // Both as of the last reading.
  uint64_t WaitedMs() const { return now_ - start_; }
  uint64_t StillMs() const { return now_ - last_move_; }

 private:
  std::u16string path_;
  uint64_t start_, last_move_, now_;
  uint64_t stamp_ = 0;
  bool read_ = false;
};

// Where the wait for the guard ended.
enum class GuardOutcome { NotTried, Acquired, Unavailable, Quiet };
struct GuardWait {
  GuardOutcome outcome = GuardOutcome::NotTried;
  std::u16string why;      // Unavailable: what failed, its system error and path
  uint64_t busy_ms = 0;    // how long the guard was held by someone else
  uint64_t still_ms = 0;   // Quiet: how long its stamp had not moved
};

// The mutex is per session on Windows and per user on POSIX: two players of
// one PC (fast user switching, a remote desktop) each get their own, and
// would each run a transaction over the same files. The lock file below the
// game root is the same file for everyone who can reach the game. One per
// root, since a run recovers both domains' journals.
//
// Its holder is another session's updater, or no updater at all, and starts
// only its own launcher: this one waits as long as the holder's work moves
// (its heartbeat moves the guard's time stamp), and stops waiting once the
// stamp has stood still for the bound.
GuardWait TakeUpdateGuard(const UpdatePaths& paths, platform::File& guard) {
  const std::u16string& path = paths.update_lock();
  GuardWait wait;
  GuardWatch watch(path);
  for (;;) {
    // A link swapped in for "_update" while the holder kept us waiting would
    // carry the create out of the game root: the path is proven before every
    // try, before the directory is made and again after.
    std::u16string invalid;
    DirectoryFailure directory;
    if (!ValidateUpdateTargetPath(paths.root(), path, true, invalid)) {
      wait.outcome = GuardOutcome::Unavailable;
      wait.why = invalid;
      return wait;
    }
    if (!EnsureUpdateDirectory(paths.update_directory(), &directory) ||
        !ValidateUpdateTargetPath(paths.root(), path, true, invalid)) {
      wait.outcome = GuardOutcome::Unavailable;
      wait.why = invalid.empty() ? WithSystemError(u"Cannot create the update directory.", directory.error,
                                                   paths.root(), directory.path.empty() ? paths.update_directory()
                                                                                        : directory.path)
                                 : invalid;
      return wait;
    }
    // A guard copied read-only with the folder (a disc, the Read-only box)
    // is the updater's own; Windows refuses to open it for writing.
    MakeWritableWhileOnlyName(path);
    uint32_t error = 0;
    if (platform::OpenLockFile(path, guard, error)) {
      wait.outcome = GuardOutcome::Acquired;
      wait.busy_ms = watch.WaitedMs();
      return wait;
    }
    if (error != platform::kErrorSharingViolation) {
      wait.outcome = GuardOutcome::Unavailable;
      wait.why = WithSystemError(u"The guard across sessions cannot be taken.", error, paths.root(), path);
      return wait;
    }
    if (watch.Quiet()) {
      wait.outcome = GuardOutcome::Quiet;
      wait.busy_ms = watch.WaitedMs();
      wait.still_ms = watch.StillMs();
      return wait;
    }
    platform::SleepMilliseconds(kWaitStepMs);
  }
}

// Moves the held guard's time stamp while this process's work moves: the
// sign a waiting updater of another session, or a second start of this one,
// reads to tell this one at work from a holder whose work has stopped. The
// thread lives on when the work hangs; the count it reads does not move then.
class GuardHeartbeat {
 public:
  GuardHeartbeat() = default;
  GuardHeartbeat(const GuardHeartbeat&) = delete;
  GuardHeartbeat& operator=(const GuardHeartbeat&) = delete;
  ~GuardHeartbeat() { Stop(); }

  void Start(platform::File& guard) {
    thread_ = std::thread([this, &guard] {
      std::unique_lock<std::mutex> hold(mutex_);
      bool first = true;
      uint64_t seen = 0;
      do {
        const uint64_t work = platform::WorkProgress();
        if (first || work != seen) {
          uint32_t ignored = 0;
          platform::TouchFile(guard, ignored);
        }
        first = false;
        seen = work;
      } while (!stopped_.wait_for(hold, std::chrono::milliseconds(kGuardHeartbeatMs), [this] { return stop_; }));
    });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
};

// The guard, then the check, as one piece of work: in bridge mode the window
// is up while this updater waits for another session's.
struct GuardedCheck {
  UpdateRunContext* run;
  platform::File* guard;
  GuardHeartbeat* heartbeat;
  GuardWait wait;
};

bool TakeGuardAndCheck(void* context, std::u16string& error) {
  GuardedCheck& check = *static_cast<GuardedCheck*>(context);
  const UpdatePaths& paths = *check.run->paths;
  const UpdateArguments& args = *check.run->args;
  check.wait = TakeUpdateGuard(paths, *check.guard);
  if (check.wait.outcome != GuardOutcome::Acquired) return false;
  check.heartbeat->Start(*check.guard);
  WriteUpdateLog(paths, std::u16string(u"update check started domain=") + UpdateDomainWord(args.domain) +
                           u" channel=" + args.channel + u" (" + BuildStampShortForm() + u")");
  return ExecuteUpdate(check.run, error);
}

std::u16string Seconds(uint64_t ms) { return Decimal((ms + 500) / 1000) + u" s"; }

// Where the wait for this session's lock ended.
enum class LockWait { Acquired, Busy, Quiet, Unavailable };

// The session's lock, waited for as long as its holder is at work, at most
// kUpdateLockWaitMs. Its holder is an updater of this session, which starts
// the launcher itself; but one whose work has stopped never will, and the
// guard's stamp tells that: it has not moved for the quiet bound (a guard that
// cannot be read tells nothing, and the wait runs its course).
LockWait TakeSessionLock(const std::u16string& name, platform::NamedLock& lock, platform::NamedLockFailure& failure,
                         GuardWatch& watch) {
  for (;;) {
    switch (platform::AcquireNamedLock(name, kWaitStepMs, lock, &failure)) {
      case platform::NamedLockResult::Acquired: return LockWait::Acquired;
      case platform::NamedLockResult::Unavailable: return LockWait::Unavailable;
      case platform::NamedLockResult::Busy: break;
    }
    if (watch.Quiet() && watch.Read()) return LockWait::Quiet;
    if (watch.WaitedMs() >= kUpdateLockWaitMs) return LockWait::Busy;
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

// No check ran, and whoever holds the guard or the lock starts no launcher of
// ours: the game starts over one whole release, and never over a transaction
// of another session (a journal over mixed files).
int StartGameWithoutCheck(const UpdateArguments& args, const UpdatePaths& paths) {
  if (!InstalledSetIsWhole(paths.ForDomain(OtherDomain(args.domain))) || !InstalledSetIsWhole(paths)) {
    WriteUpdateLog(paths, u"launcher restart blocked because update recovery is incomplete.");
    return kExitBlocked;
  }
  return RestartLauncher(args, paths, false);
}

// "by no updater at work: ..." for a holder whose stamp stood still.
std::u16string NoWork(uint64_t waited_ms, uint64_t still_ms, const char16_t* stamp) {
  return u" was held for " + Seconds(waited_ms) + u", by no updater at work: " + stamp + u"no progress for the last " +
         Seconds(still_ms) + u".";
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
  // The kit's launcher waits a moment for a refusal, to start the game
  // itself; this lets it exit at once, and so lets this updater go on.
  platform::AnnounceCommandLineAccepted();
  const UpdatePaths paths(args);

  // The launcher is meant to have ended; a launcher that lingers does not
  // stop the update, and one that is already gone costs nothing.
  platform::WaitForProcessExit(args.parent_pid, kLauncherExitWaitMs);

  // One updater per installation. The long form of the root keeps an 8.3
  // spelling of the same directory from getting a lock of its own.
  // Beside it, the guard that holds across sessions and users; both are
  // held until the launcher has been started.
  platform::NamedLock lock;
  platform::NamedLockFailure lock_failure;
  const std::u16string lock_name = UpdateLockName(platform::LongPathName(args.root));
  GuardWatch lock_watch(paths.update_lock());
  switch (TakeSessionLock(lock_name, lock, lock_failure, lock_watch)) {
    case LockWait::Unavailable:
      WriteUpdateLog(paths, WithSystemError(u"update check failed: the update lock is unavailable. The session's lock "
                                            u"cannot be created.",
                                            lock_failure.error, paths.root(), lock_failure.object));
      return kExitBlocked;
    case LockWait::Busy:
      // Its holder is an updater of this session at work, which starts the
      // launcher.
      WriteUpdateLog(paths, u"update check skipped: another update is still running.");
      return kExitDone;
    case LockWait::Quiet:
      // Its holder's work has stopped: it may never start the launcher.
      WriteUpdateLog(paths, u"update check skipped: the session's update lock" +
                                NoWork(lock_watch.WaitedMs(), lock_watch.StillMs(),
                                       u"the guard _update\\update.lock showed "));
      return StartGameWithoutCheck(args, paths);
    case LockWait::Acquired:
      break;
  }

  platform::File guard;
  GuardHeartbeat heartbeat;  // stopped before the guard is closed
  UpdateRunContext context;
  context.args = &args;
  context.paths = &paths;
  context.restart_safe = false;
  GuardedCheck check{&context, &guard, &heartbeat, GuardWait()};
  bool result = false;
  std::u16string update_error;
  if (args.bridge_mode) {
    // The check writes its own log lines; only a window that could not run it
    // is logged here, and it leaves restart_safe false.
    if (!RunUpdateWithProgressWindow(TakeGuardAndCheck, &check, result, update_error)) {
      WriteUpdateLog(paths, u"update progress failed: " + update_error);
      result = false;
    }
  } else {
    result = TakeGuardAndCheck(&check, update_error);
  }

  if (check.wait.outcome == GuardOutcome::Unavailable || check.wait.outcome == GuardOutcome::Quiet) {
    WriteUpdateLog(paths, check.wait.outcome == GuardOutcome::Quiet
                              ? u"update check skipped: the guard _update\\update.lock" +
                                    NoWork(check.wait.busy_ms, check.wait.still_ms, u"")
                              : u"update check failed: the update lock is unavailable. " + check.wait.why);
    return StartGameWithoutCheck(args, paths);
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
