// rudu-release: makes what the updater accepts. Key generation, publishing a
// release tree for the update host, verifying and signing envelopes, and
// checking what the update host serves (release_check.h). Every acceptance
// decision is the updater's own code (VerifyAndParseEnvelope and the path
// policy behind it, its transfer and staging for the check); this tool only
// assembles, writes and reports.
//
// Exit codes: 0 done, 1 refused by the updater's checks (its message on
// standard error; check: on standard output), 2 usage, key or file errors.
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "json_tokens.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "release_check.h"
#include "release_lib.h"
#include "rudu_build_config.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "text_and_paths.h"
#include "update_arguments.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage:\n"
    "  rudu-release keygen --out KEYFILE\n"
    "      Makes an Ed25519 key pair. Writes the private key to KEYFILE (a new file,\n"
    "      readable by its owner only) and prints the public key as 64 hex digits,\n"
    "      the value for RUDU_PUBLIC_KEY_HEX.\n"
    "  rudu-release publish --key KEYFILE --domain legacy|v2 --channel stable|test\n"
    "                       --release-id ID --sequence N --files DIR --out TREE\n"
    "      Signs a manifest of every file below DIR and writes the tree the update\n"
    "      host serves: the channel envelope and the release's files. Nothing is\n"
    "      written unless the updater built with this tool would accept the\n"
    "      release: its key must be the key built in, every file one the domain\n"
    "      may carry (each refused file is named with the rule it breaks), and\n"
    "      TREE must hold only envelopes for this tool's host and key. A release\n"
    "      id already in TREE with other files is refused (never reuse an id);\n"
    "      the same files again only write the channel's envelope. A DIR holding\n"
    "      RuduVodadur.exe or _update is an installed game: the domain's files are\n"
    "      taken from it and the others, listed on standard error, left out.\n"
    "  rudu-release verify --public-key HEX --domain legacy|v2 --channel stable|test ENVELOPE\n"
    "      Runs the updater's verification on ENVELOPE and prints what it accepted.\n"
    "  rudu-release sign --key KEYFILE PAYLOAD\n"
    "      Wraps the bytes of PAYLOAD in a signed envelope on standard output.\n"
    "  rudu-release check [--domain legacy|v2] [--channel stable|test] [--public-key HEX]\n"
    "                     [--game ROOT] [--allow-empty]\n"
    "      Fetches what the update host this tool was built for serves now, as\n"
    "      the updater does: each envelope (all four, or those named), verified\n"
    "      with the build's key or HEX, then every file it names, proven by size\n"
    "      and SHA-256 in a temporary file that goes again. Warns about caching\n"
    "      and content encoding. With --game, also tells what an updater in the\n"
    "      installed game ROOT would download, or why it would refuse. A channel\n"
    "      the host does not have fails only when named by an option; a host that\n"
    "      has none of the four fails unless --allow-empty says it is expected.\n"
    "\n"
    "A rudu-release built without host and key (the release-tool preset) runs\n"
    "keygen, verify and sign only.\n"
    "\n"
    "exit codes: 0 done, 1 refused by the updater's checks, 2 usage or file error\n"
    "(no arguments at all: this text on standard error, exit 2)\n"
    "check: 0 every updater would accept and install what is served, 1 one would\n"
    "refuse or fail (each reason printed), 2 usage or local error\n";

int Error(const std::string& message) {
  std::fprintf(stderr, "rudu-release: %s\n", message.c_str());
  return 2;
}

int Refused(const std::u16string& message) {
  std::fprintf(stderr, "%s\n", WideToUtf8(message).c_str());
  return 1;
}

void Wipe(void* data, size_t size) {
  volatile char* p = static_cast<volatile char*>(data);
  while (size--) *p++ = 0;
}

// Options that take no value.
const char* const kFlags[] = {"allow-empty"};

struct Arguments {
  std::string command;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  bool help = false;
};

bool ParseArguments(const std::vector<std::string>& words, Arguments& args, std::string& error) {
  if (words.empty()) {
    error = "no command";
    return false;
  }
  args.command = words[0];
  if (args.command == "--help" || args.command == "-h" || args.command == "help") args.help = true;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      args.help = true;
    } else if (w == "--") {
      error = "'--' is not an option";
      return false;
    } else if (w.compare(0, 2, "--") == 0 &&
               std::any_of(std::begin(kFlags), std::end(kFlags), [&](const char* f) { return w.substr(2) == f; })) {
      args.flags.insert(w.substr(2));
    } else if (w.compare(0, 2, "--") == 0) {
      if (i + 1 >= words.size()) {
        error = "option " + w + " needs a value";
        return false;
      }
      args.options[w.substr(2)] = words[++i];
    } else {
      args.positional.push_back(w);
    }
  }
  return true;
}

// The value of a required option, or an error naming it.
bool Require(const Arguments& args, const char* name, std::string& value, std::string& error) {
  auto it = args.options.find(name);
  if (it == args.options.end() || it->second.empty()) {
    error = std::string("missing --") + name;
    return false;
  }
  value = it->second;
  return true;
}

bool CheckOptions(const Arguments& args, std::initializer_list<const char*> known, std::string& error) {
  for (const auto& flag : args.flags) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return flag == k; })) {
      error = "unknown option --" + flag + " for " + args.command;
      return false;
    }
  }
  for (const auto& option : args.options) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return option.first == k; })) {
      error = "unknown option --" + option.first + " for " + args.command;
      return false;
    }
  }
  return true;
}

bool ReadBytes(const fs::path& path, std::string& bytes, size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.clear();
  char buf[65536];
  while (bytes.size() < limit) {
    in.read(buf, sizeof buf);
    if (in.gcount() <= 0) break;
    bytes.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (bytes.size() > limit) bytes.resize(limit);
  return !in.bad();
}

bool WriteBytes(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temporary = path;
  temporary += ".tmp";
  bool written;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    written = out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && out.flush();
  }
  if (written) fs::rename(temporary, path, ec);
  if (written && !ec) return true;
  fs::remove(temporary, ec);
  return false;
}

bool ReadKey(const std::string& file, uint8_t seed[32], std::string& error) {
  std::string text;
  if (!ReadBytes(fs::u8path(file), text, 4096)) {
    error = "cannot read key file " + file;
    return false;
  }
  if (!release::ParseKeyFile(text, seed)) {
    error = "not a key file made by 'rudu-release keygen': " + file;
    return false;
  }
  return true;
}

bool ParseDomain(const std::string& word, UpdateDomain& domain, std::string& error) {
  if (word == "legacy" || word == "v2") {
    domain = word == "v2" ? UpdateDomain::V2 : UpdateDomain::Legacy;
    return true;
  }
  error = "--domain must be legacy or v2";
  return false;
}

bool ParseChannel(const std::string& word, std::string& error) {
  if (word == "stable" || word == "test") return true;
  error = "--channel must be stable or test";
  return false;
}

// The path below the tree's root of a URL on the update host.
std::string PathOnHost(const std::u16string& url) {
  const std::u16string origin = RUDU_UPDATE_ORIGIN;
  return WideToUtf8(url.substr(origin.size() + 1));
}

bool Sha256File(const fs::path& path, std::string& hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA256, 0)) return false;
  char buf[65536];
  while (in.read(buf, sizeof buf), in.gcount() > 0) gcry_md_write(hd, buf, static_cast<size_t>(in.gcount()));
  const bool ok = !in.bad();
  if (ok) hex = release::ToHex(gcry_md_read(hd, GCRY_MD_SHA256), 32);
  gcry_md_close(hd);
  return ok;
}

void PrintSummary(const UpdateManifest& m) {
  std::printf("release %s sequence %llu\n", m.release_id.c_str(), static_cast<unsigned long long>(m.sequence));
  for (const auto& f : m.files) {
    std::string path = WideToUtf8(f.path);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::printf("%s %llu %s\n", path.c_str(), static_cast<unsigned long long>(f.size), f.sha256.c_str());
  }
}

bool CreatePrivateFile(const std::string& file, const std::string& text, std::string& error) {
#ifdef _WIN32
  const std::u16string wide = Utf8ToWide(file);
  if (wide.empty()) {
    error = "key file name is not valid UTF-8";
    return false;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Protected DACL: full access for the owner, nobody else.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
    error = "cannot build the key file's access list";
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError() == ERROR_FILE_EXISTS ? "refusing to overwrite " + file : "cannot create " + file;
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(h);
  CloseHandle(h);
#else
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? "refusing to overwrite " + file : "cannot create " + file;
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
#endif
  if (!ok) error = "cannot write " + file;
  return ok;
}

int Keygen(const Arguments& args) {
  std::string out, error;
  if (!CheckOptions(args, {"out"}, error) || !Require(args, "out", out, error)) return Error(error);
  if (!args.positional.empty()) return Error("keygen takes no file argument: " + args.positional[0]);
  uint8_t seed[32], public_key[32];
  if (crypto_random_bytes(seed, sizeof seed) != 0 || crypto_ed25519_public_key(public_key, seed) != 0)
    return Error("key generation failed");
  std::string text = release::KeyFileText(seed);
  const bool ok = CreatePrivateFile(out, text, error);
  Wipe(seed, sizeof seed);
  Wipe(&text[0], text.size());
  if (!ok) return Error(error);
  std::printf("%s\n", release::ToHex(public_key, 32).c_str());
  return 0;
}

struct ReleaseFile {
  std::string relative;  // '/' separated, below --files
  uintmax_t size;
  std::string sha256;
};

std::u16string InternalPath(const std::string& relative) {
  std::u16string path = Utf8ToWide(relative);
  std::replace(path.begin(), path.end(), u'/', u'\\');
  return path;
}

std::string AsciiLowerText(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A game folder as installed rather than a release's files: the updater and
// its state never belong to a release.
bool IsInstalledGame(const fs::path& source) {
  std::error_code ec;
  for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = AsciiLowerText(it->path().filename().u8string());
    if (name == "ruduvodadur.exe" || name == "_update") return true;
  }
  return false;
}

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

// Which files break which rule of the updater's verification, one line each,
// so that a refusal names them; the updater itself reports only the first.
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

int RefusedWithReasons(const std::u16string& message, const std::vector<std::string>& lines) {
  std::fprintf(stderr, "%s\n", WideToUtf8(message).c_str());
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}

int RefusedPublish(const std::string& message) {
  std::fprintf(stderr, "rudu-release: refusing to publish: %s\n", message.c_str());
  return 1;
}

// Left-out files of an installed game, a whole top-level directory in one
// line when none of its files was taken.
void ReportLeftOut(const std::vector<std::string>& left_out, const std::vector<ReleaseFile>& taken,
                   UpdateDomain domain, const std::string& files_dir) {
  if (left_out.empty()) return;
  std::map<std::string, size_t> collapsed;
  std::vector<std::string> lines;
  for (const std::string& path : left_out) {
    const size_t slash = path.find('/');
    const std::string top = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const bool taken_below = !top.empty() && std::any_of(taken.begin(), taken.end(), [&](const ReleaseFile& f) {
      return f.relative.compare(0, top.size(), top) == 0;
    });
    if (top.empty() || taken_below) {
      lines.push_back(path);
    } else if (collapsed[top]++ == 0) {
      lines.push_back(top);
    }
  }
  std::fprintf(stderr, "rudu-release: %s is an installed game (it holds RuduVodadur.exe or _update); "
               "left out, not files of a %s release:\n",
               files_dir.c_str(), domain == UpdateDomain::V2 ? "V2" : "legacy");
  for (const std::string& line : lines) {
    const auto it = collapsed.find(line);
    if (it == collapsed.end()) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    } else {
      std::fprintf(stderr, "  %s (%zu %s)\n", line.c_str(), it->second, it->second == 1 ? "file" : "files");
    }
  }
}

// The "baseUrl" of an envelope's payload, signature unchecked: only to say
// which host a refused envelope names. Empty when it cannot be read.
std::string UnverifiedBaseUrl(const std::string& envelope) {
  std::vector<JsonToken> tokens;
  std::u16string ignored;
  std::string text, base_url;
  std::vector<uint8_t> decoded;
  if (!TokenizeJson(envelope, tokens, ignored) ||
      !GetJsonString(envelope, tokens, FindJsonObjectValue(envelope, tokens, 0, "payloadBase64"), text) ||
      !platform::DecodeBase64(text, decoded))
    return "";
  const std::string payload(decoded.begin(), decoded.end());
  if (!TokenizeJson(payload, tokens, ignored) ||
      !GetJsonString(payload, tokens, FindJsonObjectValue(payload, tokens, 0, "baseUrl"), base_url))
    return "";
  return base_url;
}

// Every envelope already in the tree must be one the updaters built with this
// tool accept: a tree made by a tool built for another host or key would be
// served to players whose updaters refuse half of it. 0 when they all are,
// 1 refused, 2 a file that cannot be read; `refusal` says why.
int TreeIsForThisBuild(const fs::path& tree, const std::string& out_dir, std::string& refusal) {
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    for (const std::u16string channel : {u"stable", u"test"}) {
      const std::string relative = PathOnHost(GetEnvelopeUrl(domain, channel));
      const fs::path file = tree / fs::u8path(relative);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(file, ec))) continue;
      std::string bytes;
      if (!ReadBytes(file, bytes, kMaxEnvelopeBytes + 1)) {
        refusal = "cannot read " + out_dir + "/" + relative + " to see which host and key it was made for";
        return 2;
      }
      UpdateManifest manifest;
      std::u16string error;
      if (VerifyAndParseEnvelope(std::vector<uint8_t>(bytes.begin(), bytes.end()), domain, channel, manifest, error))
        continue;
      std::string why = WideToUtf8(error);
      if (error == u"Update manifest signature verification failed.") {
        why = "it is signed with another key than the one built in (" + std::string(build_config::kPublicKeyHex) + ")";
      } else if (error == u"Signed manifest baseUrl is not allowed.") {
        const std::string base_url = UnverifiedBaseUrl(bytes);
        if (!base_url.empty())
          why = "it names its files at " + base_url + ", and this rudu-release publishes for " +
                WideToUtf8(GetUpdateUrlPrefix(domain));
      }
      refusal = out_dir + "/" + relative + " is not for the updaters this rudu-release was built for: " + why +
                ". Publish into a new tree, or with the rudu-release of the release build that made this one.";
      return 1;
    }
  }
  return 0;
}

// A release id names its bytes for good: players, caches and CDNs keep them.
// The same files again are accepted, e.g. a test release promoted to stable.
// 0 when the id is free or, with `same`, already in the tree as these files;
// 1 refused, 2 a file that cannot be read; `refusal` says why.
int ReleaseIdIsFree(const fs::path& release_dir, const fs::path& release_root, const std::string& shown,
                     const std::vector<ReleaseFile>& files, bool& same, std::string& refusal) {
  same = false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(release_dir, ec))) return 0;
  std::map<std::string, fs::path> existing;
  std::vector<std::string> differences;
  for (auto it = fs::recursive_directory_iterator(release_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    const fs::path below = fs::relative(it->path(), release_root, ec);
    const std::string relative = below.generic_u8string();
    if (!fs::is_regular_file(status) || relative.compare(0, 3, "../") == 0) {
      differences.push_back(fs::relative(it->path(), release_dir, ec).generic_u8string() + " is not a file of this release");
    } else {
      existing[relative] = it->path();
    }
  }
  if (ec) {
    refusal = "cannot list " + shown + ": " + ec.message();
    return 2;
  }
  for (const ReleaseFile& f : files) {
    const auto it = existing.find(f.relative);
    std::string sha256;
    if (it == existing.end()) {
      differences.push_back(f.relative + " is not in the published release");
    } else if (!Sha256File(it->second, sha256)) {
      refusal = "cannot read " + shown + "/files/" + f.relative;
      return 2;
    } else if (sha256 != f.sha256) {
      differences.push_back(f.relative + " has other bytes");
    }
  }
  for (const auto& e : existing) {
    if (std::none_of(files.begin(), files.end(), [&](const ReleaseFile& f) { return f.relative == e.first; }))
      differences.push_back(e.first + " is in the published release, not in this one");
  }
  if (differences.empty()) {
    same = true;
    return 0;
  }
  refusal = "the release id is already published in " + shown + " with other content, and a release id is never "
            "reused: players, caches and CDNs keep its files. Publish under a new release id and a higher sequence. "
            "(If that earlier publish was interrupted and never uploaded, delete " + shown + " first.)";
  for (const std::string& d : differences) refusal += "\n  " + d;
  return 1;
}

int Publish(const Arguments& args) {
  std::string key_file, domain_word, channel, release_id, sequence, files_dir, out_dir, error;
  if (!CheckOptions(args, {"key", "domain", "channel", "release-id", "sequence", "files", "out"}, error) ||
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
  const std::string signing_hex = release::ToHex(public_key, 32);
  if (signing_hex != AsciiLowerText(build_config::kPublicKeyHex))
    return RefusedPublish("the key in " + key_file + " (public key " + signing_hex +
                          ") is not the key this rudu-release and its updater were built with (public key " +
                          build_config::kPublicKeyHex +
                          "); every such updater would refuse the release. Sign with the key whose public half was "
                          "built in, or use the rudu-release of the release build made with this key.");

  const fs::path source = fs::u8path(files_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) return Error("--files is not a directory: " + files_dir);
  const bool installed = IsInstalledGame(source);

  std::vector<ReleaseFile> files;
  std::vector<std::string> left_out;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const std::string relative = fs::relative(it->path(), source, ec).generic_u8string();
    if (fs::is_directory(status)) continue;
    if (installed && !IsAllowedUpdatePath(domain, InternalPath(relative))) {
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

  const bool v2 = domain == UpdateDomain::V2;
  std::string payload = "{\"schema\":" + std::string(v2 ? "2" : "1") +
                        ",\"releaseId\":" + release::JsonString(release_id) + ",\"sequence\":" + sequence +
                        ",\"channel\":" + release::JsonString(channel);
  if (v2) payload += ",\"domain\":\"v2\"";
  payload += ",\"baseUrl\":" + release::JsonString(WideToUtf8(GetUpdateUrlPrefix(domain)) + "releases/" + release_id + "/files/");
  payload += ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    payload += (i ? "," : "") + std::string("{\"path\":") + release::JsonString(files[i].relative) +
               ",\"size\":" + std::to_string(files[i].size) + ",\"sha256\":\"" + files[i].sha256 + "\"}";
  }
  payload += "]}";

  std::string envelope;
  if (!release::MakeEnvelope(payload, seed, envelope)) return Error("signing failed");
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

  // The host is never asked for: say which one every updater that accepts
  // this tree was built for.
  std::printf("publishing for %s with public key %s (built in)\n", WideToUtf8(RUDU_UPDATE_ORIGIN).c_str(),
              build_config::kPublicKeyHex);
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

int Verify(const Arguments& args) {
  std::string key_hex, domain_word, channel, error;
  if (!CheckOptions(args, {"public-key", "domain", "channel"}, error) ||
      !Require(args, "public-key", key_hex, error) || !Require(args, "domain", domain_word, error) ||
      !Require(args, "channel", channel, error))
    return Error(error);
  UpdateDomain domain;
  if (!ParseDomain(domain_word, domain, error) || !ParseChannel(channel, error)) return Error(error);
  uint8_t public_key[32];
  if (!release::FromHex(key_hex, public_key, 32)) return Error("--public-key must be 64 hex digits");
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

int Sign(const Arguments& args) {
  std::string key_file, error;
  if (!CheckOptions(args, {"key"}, error) || !Require(args, "key", key_file, error)) return Error(error);
  if (args.positional.size() != 1) return Error("sign takes one payload file");
  uint8_t seed[32];
  if (!ReadKey(key_file, seed, error)) return Error(error);
  std::string payload, envelope;
  if (!ReadBytes(fs::u8path(args.positional[0]), payload)) return Error("cannot read " + args.positional[0]);
  if (!release::MakeEnvelope(payload, seed, envelope)) return Error("signing failed");
  std::fwrite(envelope.data(), 1, envelope.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : Error("cannot write the envelope");
}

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
  const std::wstring native = path.wstring();
  const std::u16string wide(native.begin(), native.end());
#else
  const std::u16string wide = Utf8ToWide(path.string());
#endif
  return !wide.empty() && platform::FullPathFromArgument(wide, parent);
}

int Check(const Arguments& args) {
  std::string error;
  if (!CheckOptions(args, {"domain", "channel", "public-key", "game", "allow-empty"}, error)) return Error(error);
  if (!args.positional.empty()) return Error("check takes no file argument: " + args.positional[0]);
  release::CheckRequest request;
  request.domains = {UpdateDomain::Legacy, UpdateDomain::V2};
  request.channels = {u"stable", u"test"};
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
    if (!release::FromHex(value, request.public_key, 32)) return Error("--public-key must be 64 hex digits");
    request.has_public_key = true;
  }
  if (option("game", value)) {
    const std::u16string wide = Utf8ToWide(value);
    UpdatePathState state = UpdatePathState::Missing;
    std::u16string ignored;
    if (wide.empty() || !platform::FullPathFromArgument(wide, request.game_root) ||
        !QueryUpdatePathState(request.game_root, state, ignored) || state != UpdatePathState::Directory)
      return Error("--game is not a directory: " + value);
    request.game_root_shown = value;
  }
  if (!TemporaryParent(request.temporary_parent)) return Error("cannot find the directory for temporary files");
  request.show_progress = StandardErrorIsTerminal();
  return release::RunCheck(request);
}

int Run(const std::vector<std::string>& words) {
  Arguments args;
  std::string error;
  if (!ParseArguments(words, args, error)) {
    if (words.empty()) std::fputs(kUsage, stderr);
    return Error(error);
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A tool built without host and key (RUDU_RELEASE_TOOL_ONLY) makes keys and
  // envelopes only: a base URL or a check needs the host the updater trusts.
  if (!build_config::kHasUpdateConstants && (args.command == "publish" || args.command == "check"))
    return Error(args.command +
                 " needs the update host and key built in; this rudu-release was built without them "
                 "(release-tool preset). Use the one scripts/release.sh builds.");
  if (args.command == "keygen") return Keygen(args);
  if (args.command == "publish") return Publish(args);
  if (args.command == "verify") return Verify(args);
  if (args.command == "sign") return Sign(args);
  if (args.command == "check") return Check(args);
  std::fputs(kUsage, stderr);
  return Error("unknown command '" + args.command + "'");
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
