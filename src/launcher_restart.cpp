#include "launcher_restart.h"

#include <vector>

#include "platform/platform.h"
#include "text_and_paths.h"
#include "update_retry.h"

std::u16string LauncherCommandLine(const UpdateArguments& args, bool update_succeeded) {
  return u"\"" + args.launcher + u"\" --update-checked --update-result " + (update_succeeded ? u"success" : u"failed") +
         u" --update-channel " + args.channel + u" --update-domain " + UpdateDomainWord(args.domain);
}

bool StartLauncher(const UpdateArguments& args, bool update_succeeded, std::u16string& error) {
  // POSIX takes the same words one by one; there is no quoting to undo.
  const std::vector<std::u16string> words = {args.launcher,
                                             u"--update-checked",
                                             u"--update-result",
                                             update_succeeded ? u"success" : u"failed",
                                             u"--update-channel",
                                             args.channel,
                                             u"--update-domain",
                                             UpdateDomainWord(args.domain)};
  // A program file just written is often held for a moment by an antivirus
  // scanner, which makes the start fail; it is tried as the downloads are.
  uint32_t system_error = 0;
  for (int attempt = 1;; ++attempt) {
    if (platform::StartProcess(args.launcher, LauncherCommandLine(args, update_succeeded), words, args.root,
                               system_error))
      return true;
    if (attempt >= kRetryAttempts) break;
    platform::SleepMilliseconds(kRetryWaitsMs[attempt - 1]);
  }
  // Support tells a quarantined file from an elevation prompt or a held file
  // only by the system's code.
  error = WithSystemError(u"Failed to restart the launcher executable.", system_error, args.root, args.launcher);
  return false;
}
