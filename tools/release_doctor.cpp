// rudu-release doctor GAME_DIR: what state a game folder (or a copy a player
// sent) is in, and what its updater's next start will do. It only reads:
// for the length of the command every mutating call of the updater's code
// is refused, so that a reader which ever wrote would fail here rather than
// change a player's folder.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "release_commands.h"
#include "release_doctor_report.h"
#include "release_doctor_verdict.h"
#include "release_files.h"
#include "release_lib.h"
#include "release_live_host.h"
#include "release_output.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_policy.h"

namespace release {

namespace {

// Every refusal reports access denied, so the updater's code meets an ordinary permission failure
// and takes its usual error path.
constexpr uint32_t kRefused = platform::kErrorAccessDenied;

// The comma operator stores the error and then yields false, so one expression both fails the call
// and explains why.
bool RefuseFile(const std::u16string&, platform::File&, uint32_t& error) { return (error = kRefused, false); }
bool RefuseWrite(platform::File&, const void*, size_t, size_t&, uint32_t& error) { return (error = kRefused, false); }
bool RefuseFlush(platform::File&, uint32_t& error) { return (error = kRefused, false); }
bool RefusePath(const std::u16string&, uint32_t& error) { return (error = kRefused, false); }
bool RefuseTwo(const std::u16string&, const std::u16string&, uint32_t& error) { return (error = kRefused, false); }
bool RefuseAppend(const std::u16string&, const std::string&, uint32_t& error) { return (error = kRefused, false); }
bool RefuseReadOnly(const std::u16string&, bool, uint32_t& error) { return (error = kRefused, false); }
bool RefuseOpenAppend(const std::u16string&, platform::File&, uint64_t&, uint32_t& error) {
  return (error = kRefused, false);
}

// Every entry of the fault seam refuses; the queries stay as they are.
class NothingWritten {
 public:
  // restore_ is constructed before this body runs, so it sees the call table as it stood before
  // any entry is replaced here.
  NothingWritten() {
    platform::FileSystemCalls& calls = platform::MutatingCalls();
    calls.create_file = RefuseFile;
    calls.write_file = RefuseWrite;
    calls.flush_file = RefuseFlush;
    calls.delete_file = RefusePath;
    calls.move_file = RefuseTwo;
    calls.copy_permissions = RefuseTwo;
    calls.flush_directory = RefusePath;
    calls.make_directory = RefusePath;
    calls.delete_directory = RefusePath;
    calls.append_bytes = RefuseAppend;
    calls.link_file = RefuseTwo;
    calls.set_read_only = RefuseReadOnly;
    calls.open_lock_file = RefuseFile;
    calls.open_to_append = RefuseOpenAppend;
  }

 private:
  // Tied to the guard's lifetime: the refusals apply only while a NothingWritten object exists.
  platform::ScopedFileSystemCalls restore_;
};

}  // namespace

int DoctorCommand(const Arguments& args) {
  std::string error;
  if (!CheckOptions(args, {"json", "public-key", "offline", "ca-bundle"}, error)) return Error(error);
  // Exactly one positional argument is accepted; none and two or more are both refused.
  if (args.positional.size() != 1) return Error("doctor takes one GAME_DIR");
  DoctorRequest request;
  request.root_shown = args.positional[0];
  const std::u16string wide = Utf8ToWide(request.root_shown);
  UpdatePathState state = UpdatePathState::Missing;
  std::u16string ignored;
  if (wide.empty() || !platform::FullPathFromArgument(wide, request.root) ||
      !QueryUpdatePathState(request.root, state, ignored) || state != UpdatePathState::Directory)
    return Error("GAME_DIR is not a folder (a link to one is not followed): " + request.root_shown);
  // The build's key is the default. A --public-key value is only validated into a scratch buffer,
  // and the stored hex text is lowercased.
  request.public_key_hex = build_config::kPublicKeyHex;
  const auto key = args.options.find("public-key");
  if (key != args.options.end()) {
    uint8_t bytes[32];
    if (!FromHex(key->second, bytes, sizeof bytes)) return Error("--public-key must be 64 hex digits");
    request.public_key_hex = AsciiLowerText(key->second);
  }
  // Empty only when the build carries no key and no --public-key was given.
  if (request.public_key_hex.empty())
    return Error("doctor needs --public-key HEX: this rudu-release was built without a key");
  // A build without update constants is always offline. Host and port are filled only when those
  // constants exist.
  request.offline = args.flags.count("offline") > 0 || !build_config::kHasUpdateConstants;
  if (build_config::kHasUpdateConstants) {
    request.host = WideToUtf8(build_config::kUpdateHost);
    request.port = build_config::kUpdatePort;
  }
  std::string trusted;
  // The CA bundle is consulted only when the host will be contacted, so in offline mode a
  // --ca-bundle value is never examined.
  if (!request.offline && !TrustCaBundle(args, trusted, error)) return Error(error);
  DoctorFindings findings;
  {
    NothingWritten guard;
    findings = ExamineGameFolder(request);
  }
  const std::string out = args.flags.count("json") ? DoctorJson(findings) : DoctorText(findings);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The exit code is 0 whenever the folder was examined; what the updater would do is carried by
  // the report, not by the exit code.
  return 0;
}

}  // namespace release
