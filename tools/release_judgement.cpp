// A release judged against what is already published, in the tree and on the host.
#include "release_judgement.h"

#include <algorithm>
#include <vector>

#include "release_history.h"
#include "release_live_host.h"
#include "text_and_paths.h"

namespace release {

int JudgeAgainstPublished(const std::filesystem::path& tree, const std::string& out_dir,
                          const UpdateManifest& release, bool offline, Judgement& judgement) {
  std::vector<PublishedRelease> published;
  // The tree is read first and its verdict passed through as is, so a file that cannot be read
  // gives 2 and the host is never asked.
  const int verdict = ReadTreeReleases(tree, out_dir, release.domain, published, judgement.refusal);
  if (verdict != 0) return verdict;
  std::vector<std::u16string> unpublished;
  // Host envelopes join the same list, so the id and sequence checks below see tree and host
  // together; any host failure is 1.
  if (!offline && ReadHostReleases(release.domain, published, unpublished, judgement.refusal) != 0) return 1;
  if (!SameIdHasSameFiles(release, published, judgement.refusal) ||
      !SequenceIsFree(release, published, judgement.refusal))
    return 1;
  if (offline) {
    judgement.report = "offline: the update host was not asked what it serves (--offline); only " + out_dir +
                       " was checked";
    return 0;
  }
  // A release no channel names any more still has its files on the host.
  const bool named = std::any_of(published.begin(), published.end(), [&](const PublishedRelease& p) {
    return p.manifest.release_id == release.release_id;
  });
  bool host_has_files = false;
  if (!named && HostServesReleaseFiles(release, host_has_files, judgement.refusal) != 0) return 1;
  std::string served;
  // The report lists only envelopes read from the host, then the channels that answered 404.
  for (const PublishedRelease& p : published) {
    if (!p.on_host) continue;
    served += (served.empty() ? "" : ", ") + WideToUtf8(p.manifest.channel) + " release " + p.manifest.release_id +
              " sequence " + std::to_string(p.manifest.sequence);
  }
  for (const std::u16string& channel : unpublished)
    served += (served.empty() ? "" : ", ") + WideToUtf8(channel) + " not published";
  if (host_has_files) served += "; it already serves this release's files";
  judgement.report = "the update host serves " + WideToUtf8(UpdateDomainWord(release.domain)) + ": " + served;
  return 0;
}

}  // namespace release
