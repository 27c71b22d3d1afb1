// rudu-release sign: any payload's bytes in a signed envelope on standard
// output, with no check of what they say.
#include <cstdio>
#include <filesystem>
#include <string>

#include "release_commands.h"
#include "release_files.h"
#include "release_lib.h"
#include "release_output.h"

namespace fs = std::filesystem;

namespace release {

int SignCommand(const Arguments& args) {
  std::string key_file, error;
  if (!CheckOptions(args, {"key"}, error) || !Require(args, "key", key_file, error)) return Error(error);
  if (args.positional.size() != 1) return Error("sign takes one payload file");
  uint8_t seed[32];
  if (!ReadKey(key_file, seed, error)) return Error(error);
  std::string payload, envelope;
  if (!ReadBytes(fs::u8path(args.positional[0]), payload)) return Error("cannot read " + args.positional[0]);
  if (!MakeEnvelope(payload, seed, envelope)) return Error("signing failed");
  std::fwrite(envelope.data(), 1, envelope.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : Error("cannot write the envelope");
}

}  // namespace release
