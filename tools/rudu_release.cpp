// rudu-release: makes what the updater accepts. Key generation, publishing a
// release tree for the update host, verifying and signing envelopes, and
// checking what the update host serves (release_check.h). Every acceptance
// decision is the updater's own code (VerifyAndParseEnvelope and the path
// policy behind it, its transfer and staging for the check); this tool only
// assembles, writes and reports. This file holds its usage and the table of
// commands; each command lives in its own file (release_commands.h).
//
// Exit codes: 0 done, 1 refused by the updater's checks (its message on
// standard error; check: on standard output), 2 usage, key or file errors.
#include <cstdio>
#include <string>
#include <vector>

#include "release_commands.h"
#include "release_options.h"
#include "release_output.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

const char kUsage[] =
    "usage:\n"
    "  rudu-release keygen --out KEYFILE\n"
    "      Makes an Ed25519 key pair. Writes the private key to KEYFILE (a new file,\n"
    "      readable by its owner only) and prints the public key as 64 hex digits,\n"
    "      the value for RUDU_PUBLIC_KEY_HEX.\n"
    "  rudu-release publish --key KEYFILE --domain legacy|v2 --channel stable|test\n"
    "                       --release-id ID --sequence N --files DIR --out TREE [--offline]\n"
    "                       [--ca-bundle FILE]\n"
    "      Signs a manifest of every file below DIR and writes the tree the update\n"
    "      host serves: the channel envelope and the release's files. Nothing is\n"
    "      written unless the updater built with this tool would accept the\n"
    "      release: its key must be the key built in, every file one the domain\n"
    "      may carry (each refused file is named with the rule it breaks), and\n"
    "      TREE must hold only envelopes for this tool's host and key. A release\n"
    "      id already in TREE with other files is refused (never reuse an id);\n"
    "      the same files again only write the channel's envelope. A new release\n"
    "      id needs a sequence above every one of its domain, on every channel;\n"
    "      an equal one is for the same release only. The update host is asked\n"
    "      too (its envelopes and this release's files) and judged as TREE is;\n"
    "      a host that cannot be asked refuses, unless --offline (said in the\n"
    "      summary) publishes from TREE alone. A DIR holding\n"
    "      RuduVodadur.exe or _update is an installed game: the domain's files are\n"
    "      taken from it (of V2, the bundle its installed envelope names) and the\n"
    "      others, listed on standard error, left out; one with an update's\n"
    "      journal is refused.\n"
    "  rudu-release promote --key KEYFILE --domain legacy|v2 --from test --to stable\n"
    "                       --out TREE [--offline] [--ca-bundle FILE]\n"
    "      Signs the release that TREE's --from channel names, at its release id\n"
    "      and sequence, for the --to channel, and writes only that channel's\n"
    "      envelope. Judged as publish judges (its files in TREE, sequences in\n"
    "      TREE and on the update host unless --offline).\n"
    "  rudu-release verify --public-key HEX --domain legacy|v2 --channel stable|test ENVELOPE\n"
    "      Runs the updater's verification on ENVELOPE and prints what it accepted.\n"
    "  rudu-release sign --key KEYFILE PAYLOAD\n"
    "      Wraps the bytes of PAYLOAD in a signed envelope on standard output.\n"
    "  rudu-release check [--domain legacy|v2] [--channel stable|test] [--public-key HEX]\n"
    "                     [--game ROOT] [--allow-empty] [--ca-bundle FILE]\n"
    "      Fetches what the update host this tool was built for serves now, as\n"
    "      the updater does: each envelope (all four, or those named), verified\n"
    "      with the build's key or HEX, then every file it names, proven by size\n"
    "      and SHA-256 in a temporary file that goes again. Warns about caching\n"
    "      and content encoding. With --game, also tells what an updater in the\n"
    "      installed game ROOT would download, or why it would refuse. A channel\n"
    "      the host does not have fails only when named by an option; a host that\n"
    "      has none of the four fails unless --allow-empty says it is expected.\n"
    "      A request that gets no response is named with the system's reason.\n"
    "  rudu-release doctor [--json] [--public-key HEX] [--offline] [--ca-bundle FILE]\n"
    "                     GAME_DIR\n"
    "      Reads a game folder, or a copy a player sent, and never changes it: the\n"
    "      updater installed (its build stamp, its key against this tool's or HEX),\n"
    "      each domain's journal, sequence and installed release, whether its files\n"
    "      are one whole release and what the updater's next start does first, the\n"
    "      leftovers of earlier runs, links, read-only files, names too long for\n"
    "      the releases in use, signs of an antivirus, the log's last runs with\n"
    "      each line's cause and fix, and a verdict. The host is asked what it\n"
    "      offers (the legacy files are checked against it) unless --offline.\n"
    "      --json: the same as one JSON document. Exit 0 whatever it finds.\n"
    "  --ca-bundle FILE (publish, promote, check, doctor; the Linux tool only): trust the\n"
    "      certificate authorities in the PEM file FILE instead of the build's;\n"
    "      without it SSL_CERT_FILE is honoured where the build trusts the\n"
    "      system's store.\n"
    "\n"
    "A rudu-release built without host and key (the release-tool preset) runs\n"
    "keygen, verify and sign, and doctor offline with --public-key.\n"
    "\n"
    "exit codes: 0 done, 1 refused by the updater's checks, 2 usage or file error\n"
    "(no arguments at all: this text on standard error, exit 2)\n"
    "doctor: 0 report made, 2 usage or GAME_DIR not a folder\n"
    "check: 0 every updater would accept and install what is served, 1 one would\n"
    "refuse or fail (each reason printed), 2 usage or local error\n";

struct Command {
  const char* name;
  int (*run)(const release::Arguments& args);
  // A base URL or a check needs the host the updater trusts, and its key.
  bool needs_host_and_key;
};

const Command kCommands[] = {
    {"keygen", release::KeygenCommand, false}, {"publish", release::PublishCommand, true},
    {"verify", release::VerifyCommand, false}, {"sign", release::SignCommand, false},
    {"check", release::CheckCommand, true},     {"promote", release::PromoteCommand, true},
    // Without host and key it reads the folder offline, against --public-key.
    {"doctor", release::DoctorCommand, false},
};

int Run(const std::vector<std::string>& words) {
  release::Arguments args;
  std::string error;
  if (!release::ParseArguments(words, args, error)) {
    if (words.empty()) std::fputs(kUsage, stderr);
    return release::Error(error);
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (args.command != command.name) continue;
    // A tool built without host and key (RUDU_RELEASE_TOOL_ONLY) makes keys
    // and envelopes only.
    if (command.needs_host_and_key && !build_config::kHasUpdateConstants)
      return release::Error(args.command +
                            " needs the update host and key built in; this rudu-release was built without them "
                            "(release-tool preset). Use the one scripts/release.sh builds.");
    return command.run(args);
  }
  std::fputs(kUsage, stderr);
  return release::Error("unknown command '" + args.command + "'");
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Byte-exact output on both targets: envelopes and summaries end lines in LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.push_back(WideToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return Run(words);
}
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
