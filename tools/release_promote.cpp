// rudu-release promote: the release a channel serves, signed for another
// channel of its domain at its own release id and sequence. Only the target
// channel's envelope is written; the release's files are already in the tree.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto.h"
#include "release_commands.h"
#include "release_files.h"
#include "release_history.h"
#include "release_judgement.h"
#include "release_live_host.h"
#include "release_lib.h"
#include "release_output.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_manifest.h"
#include "update_policy.h"

namespace fs = std::filesystem;

namespace release {
namespace {

// Exit code 1, as for the updater's own refusal, but worded as the tool's: every check that finds
// the tree or key unfit for promoting ends here.
int RefusedPromote(const std::string& message) {
  std::fprintf(stderr, "rudu-release: refusing to promote: %s\n", message.c_str());
  return 1;
}

}  // namespace

int PromoteCommand(const Arguments& args) {
  std::string key_file, domain_word, from, to, out_dir, error;
  // Unknown options are refused before any required one is looked for; --offline and --ca-bundle
  // stay optional.
  if (!CheckOptions(args, {"key", "domain", "from", "to", "out", "offline", "ca-bundle"}, error) ||
      !Require(args, "key", key_file, error) || !Require(args, "domain", domain_word, error) ||
      !Require(args, "from", from, error) || !Require(args, "to", to, error) || !Require(args, "out", out_dir, error))
    return Error(error);
  if (!args.positional.empty()) return Error("promote takes no file argument: " + args.positional[0]);
  UpdateDomain domain;
  if (!ParseDomain(domain_word, domain, error)) return Error(error);
  // ParseChannel's own message is replaced, so either bad channel gets this one text.
  if (!ParseChannel(from, error) || !ParseChannel(to, error)) return Error("--from and --to must be stable or test");
  if (from == to) return Error("--from and --to name the same channel");
  uint8_t seed[32], public_key[32];
  if (!ReadKey(key_file, seed, error)) return Error(error);
  // The public half comes from the seed and is compared as lowercase hex, so the built-in
  // constant's letter case does not matter.
  if (crypto_ed25519_public_key(public_key, seed) != 0) return Error("bad key in " + key_file);
  const std::string signing_hex = ToHex(public_key, 32);
  if (signing_hex != AsciiLowerText(build_config::kPublicKeyHex))
    return RefusedPromote("the key in " + key_file + " (public key " + signing_hex +
                          ") is not the key this rudu-release and its updater were built with (public key " +
                          build_config::kPublicKeyHex + "); every such updater would refuse the envelope.");

  std::string trusted_ca;
  if (!TrustCaBundle(args, trusted_ca, error)) return Error(error);
  const fs::path tree = fs::u8path(out_dir);
  // Each judging call here returns 0 to go on, 1 for a refusal (exit 1) and 2 for a local error
  // (exit 2).
  int verdict = TreeIsForThisBuild(tree, out_dir, error);
  if (verdict == 2) return Error(error);
  if (verdict == 1) return RefusedPromote(error);
  // The source channel's envelope, as its updaters accept it.
  const std::string source_path = PathOnHost(GetEnvelopeUrl(domain, Utf8ToWide(from)));
  std::string bytes;
  std::error_code ec;
  // A missing source envelope is a refusal rather than a file error: the channel simply has
  // nothing to promote in this tree.
  if (!fs::exists(fs::symlink_status(tree / fs::u8path(source_path), ec)))
    return RefusedPromote(out_dir + "/" + source_path + " does not exist: the " + domain_word + " " + from +
                          " channel has nothing to promote in " + out_dir);
  // One byte past the limit lets the updater's size check see an oversized envelope and refuse it.
  if (!ReadBytes(tree / fs::u8path(source_path), bytes, kMaxEnvelopeBytes + 1))
    return Error("cannot read " + out_dir + "/" + source_path);
  UpdateManifest source;
  std::u16string refusal;
  // Verified with the built-in key for the source channel, so an envelope signed for another
  // channel or with another key is refused, not promoted.
  if (!VerifyAndParseEnvelope(std::vector<uint8_t>(bytes.begin(), bytes.end()), domain, Utf8ToWide(from), source,
                              refusal))
    return RefusedPromote(out_dir + "/" + source_path + " is refused by the updater: " + WideToUtf8(refusal));

  // The same manifest for the target channel: the same files, id and sequence.
  std::vector<ReleaseFile> files;
  // Each entry keeps its size and SHA-256; only the path is turned back into the generic form the
  // payload is built from.
  for (const UpdateFileEntry& f : source.files) files.push_back({GenericPath(f.path), f.size, f.sha256});
  const std::string payload =
      ManifestPayload(domain, source.release_id, std::to_string(source.sequence), to, files);
  std::string envelope;
  if (!MakeEnvelope(payload, seed, envelope)) return Error("signing failed");
  UpdateManifest manifest;
  // The new envelope goes through the same verification its target updaters run; a refusal prints
  // the updater's message as it stands.
  if (!VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), domain, Utf8ToWide(to),
                              manifest, refusal))
    return Refused(refusal);

  // Its files must be in the tree as the envelope names them: the upload
  // that follows carries them, or the host has them already.
  const std::string release_path = PathOnHost(manifest.base_url);
  const fs::path release_root = tree / fs::u8path(release_path);
  // Seven characters off ".../releases/<id>/files/" leave ".../releases/<id>" for the messages.
  const std::string shown = out_dir + "/" + release_path.substr(0, release_path.size() - 7);
  bool same = false;
  // Since release_path ends in a separator, the first parent_path drops only the empty last
  // element, so two of them reach releases/<id>.
  verdict = ReleaseIdIsFree(release_root.parent_path().parent_path(), release_root, shown, files, same, error);
  if (verdict == 2) return Error(error);
  // Promoting needs the exact files already present: a free id (verdict 0, same false) is refused
  // with its own message, any other refusal with ReleaseIdIsFree's.
  if (verdict == 1 || !same)
    return RefusedPromote(same || verdict == 1 ? error
                                               : "the files of release " + manifest.release_id + " are not in " +
                                                     shown + "; promote in the tree the release was published into");
  Judgement judgement;
  // Sequences are judged against every channel in the tree and, without --offline, against the
  // live host.
  verdict = JudgeAgainstPublished(tree, out_dir, manifest, args.flags.count("offline") > 0, judgement);
  if (verdict == 2) return Error(judgement.refusal);
  if (verdict == 1) return RefusedPromote(judgement.refusal);

  const std::string target_path = PathOnHost(GetEnvelopeUrl(domain, manifest.channel));
  // Written only after every check passed; nothing else in the tree changes.
  if (!WriteBytes(tree / fs::u8path(target_path), envelope)) return Error("cannot write " + out_dir + "/" + target_path);
  std::printf("promoting for %s with public key %s (built in)\n%s\n", WideToUtf8(RUDU_UPDATE_ORIGIN).c_str(),
              build_config::kPublicKeyHex, judgement.report.c_str());
  std::printf("promoted release %s sequence %llu from %s %s to %s %s: wrote %s/%s only; upload it, its files are "
              "already published\n",
              manifest.release_id.c_str(), static_cast<unsigned long long>(manifest.sequence), domain_word.c_str(),
              from.c_str(), domain_word.c_str(), to.c_str(), out_dir.c_str(), target_path.c_str());
  return 0;
}

}  // namespace release
