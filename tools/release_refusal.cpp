// Why the updater's verification refuses a release, file by file.
#include "release_refusal.h"

#include <algorithm>
#include <set>

#include "update_policy.h"

namespace release {
namespace {

const char kV2Bundle[] = "_zada_doda_zavedo/bin/<16 hex>-<16 hex>-<16 hex>/";
const char* const kV2RuntimeFiles[] = {"ZodiDizorOri.exe", "Rc/pakd2.dat", "Rc/pakd3.dat",
                                       "Rc/pakd4.dat",     "Rc/KMQ.dll",   "Rc/gfxdw.dll"};
const char* const kV2BundleMembers[] = {"ZadaDodaZavedo.exe", "ZadaDodaZavedo.Hook.dll",
                                        "ZadaDodaZavedo.TlsBackend.dll"};

std::string ForbiddenPathRule(UpdateDomain domain) {
  if (domain == UpdateDomain::V2)
    return std::string("not a file of a V2 release, which holds exactly ZodiDizorOri.exe, Rc/pakd2.dat, Rc/pakd3.dat, "
                       "Rc/pakd4.dat, Rc/KMQ.dll, Rc/gfxdw.dll and one bundle ") +
           kV2Bundle + " of ZadaDodaZavedo.exe, ZadaDodaZavedo.Hook.dll and ZadaDodaZavedo.TlsBackend.dll";
  return "not a file a legacy release may replace; it may hold only ZodiDizorOri.exe, Rc/PICINFO.BIN and "
         "Rc/ZONINFO.BIN";
}

}  // namespace

std::vector<std::string> ExplainRefusal(UpdateDomain domain, const std::vector<ReleaseFile>& files,
                                        const std::string& files_dir) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& f = files[i];
    if (!IsAllowedUpdatePath(domain, InternalPath(f.relative))) lines.push_back(f.relative + ": " + ForbiddenPathRule(domain));
    if (f.size == 0) lines.push_back(f.relative + ": empty; every file of a release must be 1 byte or more");
    if (f.size > kMaxUpdateFileBytes)
      lines.push_back(f.relative + ": " + std::to_string(f.size) + " bytes; a file of a release may hold at most " +
                      std::to_string(kMaxUpdateFileBytes) + " bytes");
    for (size_t k = 0; k < i; ++k) {
      if (AsciiLowerText(files[k].relative) == AsciiLowerText(f.relative))
        lines.push_back(f.relative + ": the same name as " + files[k].relative +
                        " but for letter case, which Windows does not tell apart");
    }
  }
  if (files.empty() || files.size() > 64)
    lines.push_back(files_dir + ": " + std::to_string(files.size()) + " files; a release holds 1 to 64");
  if (domain != UpdateDomain::V2) return lines;

  // What the complete V2 state lacks, among the files it may hold.
  for (const char* required : kV2RuntimeFiles) {
    if (std::none_of(files.begin(), files.end(), [&](const ReleaseFile& f) { return f.relative == required; }))
      lines.push_back(std::string("missing: ") + required);
  }
  std::set<std::string> bundles;
  for (const ReleaseFile& f : files) {
    if (f.relative.compare(0, 18, "_zada_doda_zavedo/") == 0 && IsAllowedUpdatePath(domain, InternalPath(f.relative)))
      bundles.insert(f.relative.substr(0, 72));
  }
  if (bundles.empty()) {
    lines.push_back(std::string("missing: a bundle ") + kV2Bundle);
  } else if (bundles.size() > 1) {
    std::string names;
    for (const std::string& b : bundles) names += (names.empty() ? "" : ", ") + b + "/";
    lines.push_back("more than one bundle: " + names + "; a V2 release holds exactly one");
  } else {
    for (const char* member : kV2BundleMembers) {
      const std::string path = *bundles.begin() + "/" + member;
      if (std::none_of(files.begin(), files.end(), [&](const ReleaseFile& f) { return f.relative == path; }))
        lines.push_back("missing: " + path);
    }
  }
  return lines;
}

}  // namespace release
