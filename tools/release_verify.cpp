// rudu-release verify: the updater's own verification of an envelope, with a
// public key given on the command line, and what it accepted.
#include <filesystem>
#include <string>
#include <vector>

#include "release_commands.h"
#include "release_files.h"
#include "release_lib.h"
#include "release_output.h"
#include "text_and_paths.h"
#include "update_manifest.h"

namespace fs = std::filesystem;

namespace release {

int VerifyCommand(const Arguments& args) {
  std::string key_hex, domain_word, channel, error;
  if (!CheckOptions(args, {"public-key", "domain", "channel"}, error) ||
      !Require(args, "public-key", key_hex, error) || !Require(args, "domain", domain_word, error) ||
      !Require(args, "channel", channel, error))
    return Error(error);
  UpdateDomain domain;
  if (!ParseDomain(domain_word, domain, error) || !ParseChannel(channel, error)) return Error(error);
  uint8_t public_key[32];
  if (!FromHex(key_hex, public_key, 32)) return Error("--public-key must be 64 hex digits");
  if (args.positional.size() != 1) return Error("verify takes one envelope file");
  std::string bytes;
  // One byte past the limit is enough for the size check to refuse.
  if (!ReadBytes(fs::u8path(args.positional[0]), bytes, 1048577)) return Error("cannot read " + args.positional[0]);
  UpdateManifest manifest;
  std::u16string refusal;
  if (!VerifyAndParseEnvelopeWithKey(std::vector<uint8_t>(bytes.begin(), bytes.end()), public_key, domain,
                                     Utf8ToWide(channel), manifest, refusal))
    return Refused(refusal);
  PrintSummary(manifest);
  return 0;
}

}  // namespace release
