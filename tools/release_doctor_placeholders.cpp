// Stand-ins for the build stamp's definitions until its module arrives: no
// stamp is read, and no fingerprint made.
#include "build_stamp.h"
#include "release_build_stamp.h"

std::u16string BuildStampShortForm() { return u""; }
std::string KeyFingerprint(const std::string&) { return ""; }

namespace release {
bool ReadBuildStamp(const std::vector<uint8_t>&, BuildStamp&, std::string& why) {
  why = "this rudu-release cannot read build stamps yet.";
  return false;
}
}  // namespace release
