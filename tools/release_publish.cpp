// rudu-release publish: a signed manifest of a release's files and the tree
// the update host serves, written only when every updater built with this
// tool would accept it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto.h"
#include "release_commands.h"
#include "release_files.h"
#include "release_history.h"
#include "release_installed_game.h"
#include "release_judgement.h"
#include "release_live_host.h"
#include "release_lib.h"
#include "release_output.h"
#include "release_refusal.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_manifest.h"
#include "update_policy.h"

namespace fs = std::filesystem;

namespace release {
namespace {

int RefusedWithReasons(const std::u16string& message, const std::vector<std::string>& lines) {
  std::fprintf(stderr, "%s\n", WideToUtf8(message).c_str());
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}

int RefusedPublish(const std::string& message) {
  std::fprintf(stderr, "rudu-release: refusing to publish: %s\n", message.c_str());
  return 1;
}

}  // namespace

int PublishCommand(const Arguments& args) {
  std::string key_file, domain_word, channel, release_id, sequence, files_dir, out_dir, error;
  if (!CheckOptions(args, {"key", "domain", "channel", "release-id", "sequence", "files", "out", "offline", "ca-bundle"}, error) ||
      !Require(args, "key", key_file, error) || !Require(args, "domain", domain_word, error) ||
      !Require(args, "channel", channel, error) || !Require(args, "release-id", release_id, error) ||
      !Require(args, "sequence", sequence, error) || !Require(args, "files", files_dir, error) ||
      !Require(args, "out", out_dir, error))
    return Error(error);
  if (!args.positional.empty()) return Error("publish takes no file argument: " + args.positional[0]);
  UpdateDomain domain;
  if (!ParseDomain(domain_word, domain, error) || !ParseChannel(channel, error)) return Error(error);
  // Written into the JSON as a number: digits only, judged by the updater.
  if (sequence.find_first_not_of("0123456789") != std::string::npos) return Error("--sequence must be decimal digits");
  uint8_t seed[32], public_key[32];
  if (!ReadKey(key_file, seed, error)) return Error(error);
  if (crypto_ed25519_public_key(public_key, seed) != 0) return Error("bad key in " + key_file);
  // The updater verifies with the key built into it, and so does this check:
  // a release signed with any other key is refused by every player.
  const std::string signing_hex = ToHex(public_key, 32);
  if (signing_hex != AsciiLowerText(build_config::kPublicKeyHex))
    return RefusedPublish("the key in " + key_file + " (public key " + signing_hex +
                          ") is not the key this rudu-release and its updater were built with (public key " +
                          build_config::kPublicKeyHex +
                          "); every such updater would refuse the release. Sign with the key whose public half was "
                          "built in, or use the rudu-release of the release build made with this key.");

  std::string trusted_ca;
  if (!TrustCaBundle(args, trusted_ca, error)) return Error(error);
  const fs::path source = fs::u8path(files_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) return Error("--files is not a directory: " + files_dir);
  const bool installed = IsInstalledGame(source);
  std::string bundle;
  if (installed && JudgeInstalledGame(source, files_dir, domain, bundle, error) != 0) return RefusedPublish(error);

  std::vector<ReleaseFile> files;
  std::vector<std::string> left_out;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const std::string relative = fs::relative(it->path(), source, ec).generic_u8string();
    if (fs::is_directory(status)) continue;
    if (installed && (!IsAllowedUpdatePath(domain, InternalPath(relative)) || InOtherBundle(relative, bundle))) {
      left_out.push_back(relative);
      continue;
    }
    if (fs::is_symlink(status)) return Error("refusing a link in the release: " + relative);
    if (!fs::is_regular_file(status)) return Error("refusing a special file in the release: " + relative);
    ReleaseFile f{relative, fs::file_size(it->path(), ec), std::string(64, '0')};
    // A file over the updater's size limit is refused by the verification
    // below; it is not worth hashing first.
    if (!ec && f.size <= kMaxUpdateFileBytes && !Sha256File(it->path(), f.sha256))
      return Error("cannot read " + relative);
    files.push_back(f);
  }
  if (ec) return Error("cannot list " + files_dir + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.relative < b.relative; });
  std::sort(left_out.begin(), left_out.end());
  ReportLeftOut(left_out, files, domain, files_dir);

  const std::string payload = ManifestPayload(domain, release_id, sequence, channel, files);
  std::string envelope;
  if (!MakeEnvelope(payload, seed, envelope)) return Error("signing failed");
  // The updater's own verification with the key and host built in, as every
  // player's updater runs it.
  UpdateManifest manifest;
  std::u16string refusal;
  if (!VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), domain, Utf8ToWide(channel),
                              manifest, refusal))
    return RefusedWithReasons(refusal, ExplainRefusal(domain, files, files_dir));

  const fs::path tree = fs::u8path(out_dir);
  const std::string release_path = PathOnHost(manifest.base_url);  // .../releases/<id>/files/
  const fs::path release_root = tree / fs::u8path(release_path);
  const fs::path release_dir = release_root.parent_path().parent_path();
  bool same = false;
  int verdict = TreeIsForThisBuild(tree, out_dir, error);
  if (verdict == 0)
    verdict = ReleaseIdIsFree(release_dir, release_root, out_dir + "/" + release_path.substr(0, release_path.size() - 7),
                              files, same, error);
  if (verdict == 2) return Error(error);
  if (verdict == 1) return RefusedPublish(error);

  // What players may already have: every channel of the domain in the tree
  // and, unless publishing offline, on the live host.
  Judgement judgement;
  verdict = JudgeAgainstPublished(tree, out_dir, manifest, args.flags.count("offline") > 0, judgement);
  if (verdict == 2) return Error(judgement.refusal);
  if (verdict == 1) return RefusedPublish(judgement.refusal);

  // Say which host and key every updater that accepts this tree was built
  // for, and what that host was found serving.
  std::printf("publishing for %s with public key %s (built in)\n%s\n", WideToUtf8(RUDU_UPDATE_ORIGIN).c_str(),
              build_config::kPublicKeyHex, judgement.report.c_str());
  // Release files first, the envelope that names them last.
  for (const ReleaseFile& f : files) {
    if (same) break;
    std::string bytes, copied;
    const fs::path target = release_root / fs::u8path(f.relative);
    if (!ReadBytes(source / fs::u8path(f.relative), bytes) || !WriteBytes(target, bytes))
      return Error("cannot copy " + f.relative);
    if (!Sha256File(target, copied) || copied != f.sha256) return Error(f.relative + " changed while publishing");
  }
  if (!WriteBytes(tree / fs::u8path(PathOnHost(GetEnvelopeUrl(domain, manifest.channel))), envelope))
    return Error("cannot write the envelope below " + out_dir);
  PrintSummary(manifest);
  return 0;
}

}  // namespace release
