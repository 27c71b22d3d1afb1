// Why the updater's verification refuses a release, worded from the path
// policy's own lists of each domain's files.
#include "release_refusal.h"

#include <algorithm>
#include <set>

#include "update_policy.h"

namespace release {
namespace {

// "a, b and c"; `last` goes before the final name instead of " and ".
template <size_t N>
std::string Listed(const char16_t* const (&names)[N], const char* last = " and ") {
  std::string text;
  // The first name gets no separator, the last gets `last`, the rest ", ": three names give "a, b
  // and c", or "a, b, c" when `last` is ", ".
  for (size_t i = 0; i < N; ++i) text += (i == 0 ? "" : i + 1 == N ? last : ", ") + GenericPath(names[i]);
  return text;
}

// Where the one bundle of a V2 release lies, as the publisher sees it.
std::string V2Bundle() { return GenericPath(kV2BundleRoot) + "<16 hex>-<16 hex>-<16 hex>/"; }

std::string ForbiddenPathRule(UpdateDomain domain) {
  if (domain == UpdateDomain::V2)
    return "not a file of a V2 release, which holds exactly " + Listed(kV2RuntimeFiles, ", ") + " and one bundle " +
           V2Bundle() + " of " + Listed(kV2BundleMembers);
  return "not a file a legacy release may replace; it may hold only " + Listed(kLegacyUpdateFiles);
}

}  // namespace

std::vector<std::string> ExplainRefusal(UpdateDomain domain, const std::vector<ReleaseFile>& files,
                                        const std::string& files_dir) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& f = files[i];
    // Each rule is checked on its own, so one file can yield several lines.
    if (!IsAllowedUpdatePath(domain, InternalPath(f.relative))) lines.push_back(f.relative + ": " + ForbiddenPathRule(domain));
    if (f.size == 0) lines.push_back(f.relative + ": empty; every file of a release must be 1 byte or more");
    if (f.size > kMaxUpdateFileBytes)
      lines.push_back(f.relative + ": " + std::to_string(f.size) + " bytes; a file of a release may hold at most " +
                      std::to_string(kMaxUpdateFileBytes) + " bytes");
    // Only earlier files are compared, so each clashing pair is reported once, at its later file.
    for (size_t k = 0; k < i; ++k) {
      if (AsciiLowerText(files[k].relative) == AsciiLowerText(f.relative))
        lines.push_back(f.relative + ": the same name as " + files[k].relative +
                        " but for letter case, which Windows does not tell apart");
    }
  }
  if (files.empty() || files.size() > 64)
    lines.push_back(files_dir + ": " + std::to_string(files.size()) + " files; a release holds 1 to 64");
  // A legacy release has no required set, so its lines end with the count rule.
  if (domain != UpdateDomain::V2) return lines;

  // What the complete V2 state lacks, among the files it may hold.
  auto published = [&](const std::string& path) {
    // Exact, case-sensitive match on the generic relative path.
    return std::any_of(files.begin(), files.end(), [&](const ReleaseFile& f) { return f.relative == path; });
  };
  for (const char16_t* required : kV2RuntimeFiles) {
    if (!published(GenericPath(required))) lines.push_back("missing: " + GenericPath(required));
  }
  const std::string bundle_root = GenericPath(kV2BundleRoot);
  std::set<std::string> bundles;
  for (const ReleaseFile& f : files) {
    // Only allowed paths below the bundle root count; the first kV2BundleDirectoryLength
    // characters name the bundle, and the set merges all its files into one entry.
    if (f.relative.compare(0, bundle_root.size(), bundle_root) == 0 &&
        IsAllowedUpdatePath(domain, InternalPath(f.relative)))
      bundles.insert(f.relative.substr(0, kV2BundleDirectoryLength));
  }
  if (bundles.empty()) {
    lines.push_back("missing: a bundle " + V2Bundle());
  } else if (bundles.size() > 1) {
    std::string names;
    // Each bundle name is shown with a trailing slash, in the set's sorted order.
    for (const std::string& b : bundles) names += (names.empty() ? "" : ", ") + b + "/";
    lines.push_back("more than one bundle: " + names + "; a V2 release holds exactly one");
  } else {
    // Members are looked for only when exactly one bundle was found, since with none or several
    // there is no single directory to check.
    for (const char16_t* member : kV2BundleMembers) {
      const std::string path = *bundles.begin() + "/" + GenericPath(member);
      if (!published(path)) lines.push_back("missing: " + path);
    }
  }
  return lines;
}

}  // namespace release
