// Stand-ins for the build stamp and the log catalogue until their own
// modules arrive: no stamp, no catalogue entry, no run.
#include "build_stamp.h"
#include "log_catalogue.h"
#include "release_build_stamp.h"
#include "release_update_log.h"

std::u16string BuildStampShortForm() { return u""; }
std::string KeyFingerprint(const std::string&) { return ""; }
const std::vector<LogSentence>& LogCatalogue() {
  static const std::vector<LogSentence> none;
  return none;
}
std::vector<const LogSentence*> MatchLogMessage(const std::string&) { return {}; }

namespace release {
bool ReadBuildStamp(const std::vector<uint8_t>&, BuildStamp&, std::string& why) {
  why = "none";
  return false;
}
std::vector<LogRun> ReadUpdateLog(const std::vector<uint8_t>&) { return {}; }
}  // namespace release
