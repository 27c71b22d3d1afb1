// rudu-release check on the command line: its options made into the request
// that release_check.h runs.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "release_check.h"
#include "release_commands.h"
#include "release_lib.h"
#include "release_live_host.h"
#include "release_output.h"
#include "text_and_paths.h"
#include "update_policy.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace release {
namespace {

// True only when standard error is an interactive console. On Windows, GetConsoleMode fails for a
// handle redirected to a file or pipe, so progress stays off when output is captured.
bool StandardErrorIsTerminal() {
#ifdef _WIN32
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

// The system's directory for temporary files, in the internal form.
bool TemporaryParent(std::u16string& parent) {
  std::error_code ec;
  const fs::path path = fs::temp_directory_path(ec);
  if (ec) return false;
#ifdef _WIN32
  // wchar_t is 16 bits on Windows, so copying element by element carries each UTF-16 unit over
  // unchanged. Elsewhere the narrow path is taken as UTF-8 and converted.
  const std::wstring native = path.wstring();
  const std::u16string wide(native.begin(), native.end());
#else
  const std::u16string wide = Utf8ToWide(path.string());
#endif
  // An empty result is refused before it can be turned into a full path.
  return !wide.empty() && platform::FullPathFromArgument(wide, parent);
}

}  // namespace

int CheckCommand(const Arguments& args) {
  std::string error;
  if (!CheckOptions(args, {"domain", "channel", "public-key", "game", "allow-empty", "ca-bundle"}, error))
    return Error(error);
  if (!args.positional.empty()) return Error("check takes no file argument: " + args.positional[0]);
  CheckRequest request;
  // With no options the check covers every pairing of these two domains and two channels, four in
  // all.
  request.domains = {UpdateDomain::Legacy, UpdateDomain::V2};
  request.channels = {u"stable", u"test"};
  // Leaves `value` untouched and returns false when the option is absent. Each use overwrites the
  // shared `value`.
  auto option = [&](const char* name, std::string& value) {
    auto it = args.options.find(name);
    if (it == args.options.end()) return false;
    value = it->second;
    return true;
  };
  std::string value;
  if (option("domain", value)) {
    UpdateDomain domain;
    if (!ParseDomain(value, domain, error)) return Error(error);
    request.domains = {domain};
    request.domain_named = true;
  }
  if (option("channel", value)) {
    if (!ParseChannel(value, error)) return Error(error);
    request.channels = {Utf8ToWide(value)};
    request.channel_named = true;
  }
  request.allow_empty = args.flags.count("allow-empty") > 0;
  // A channel named is expected to be there; an empty host cannot be too.
  if (request.allow_empty && (request.domain_named || request.channel_named))
    return Error("--allow-empty goes without --domain and --channel: a channel named must be published");
  if (option("public-key", value)) {
    // The bytes are written straight into the request; has_public_key is set only after all 32
    // bytes parse.
    if (!FromHex(value, request.public_key, 32)) return Error("--public-key must be 64 hex digits");
    request.has_public_key = true;
  }
  // The root must resolve to a full path whose state is Directory, so a missing path or a plain
  // file is refused.
  if (option("game", value)) {
    const std::u16string wide = Utf8ToWide(value);
    UpdatePathState state = UpdatePathState::Missing;
    std::u16string ignored;
    if (wide.empty() || !platform::FullPathFromArgument(wide, request.game_root) ||
        !QueryUpdatePathState(request.game_root, state, ignored) || state != UpdatePathState::Directory)
      return Error("--game is not a directory: " + value);
    // Kept as typed, so the report shows the publisher's spelling rather than the resolved full
    // path.
    request.game_root_shown = value;
  }
  if (!TemporaryParent(request.temporary_parent)) return Error("cannot find the directory for temporary files");
  request.show_progress = StandardErrorIsTerminal();
  // Fills trusted_ca from the --ca-bundle option, or leaves it for the build's bundle, and fails
  // on a bad bundle before any request is sent.
  if (!TrustCaBundle(args, request.trusted_ca, error)) return Error(error);
  return RunCheck(request);
}

}  // namespace release
