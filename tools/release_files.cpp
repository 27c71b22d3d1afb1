// A release's files as the release tool reads, writes, hashes and names them.
#include "release_files.h"

#include <gcrypt.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "release_lib.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_policy.h"

namespace fs = std::filesystem;

namespace release {

// Reads in 64 KiB chunks until `limit` bytes are held or a read brings nothing. A file that cannot
// be opened returns false and leaves `bytes` as it was. Reaching the limit early still counts as
// success unless the stream went bad.
bool ReadBytes(const fs::path& path, std::string& bytes, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.clear();
  char buf[65536];
  while (bytes.size() < limit) {
    in.read(buf, sizeof buf);
    if (in.gcount() <= 0) break;
    bytes.append(buf, static_cast<size_t>(in.gcount()));
  }
  // The last chunk can run past the limit. For example, with a limit of 100000 the second chunk
  // brings the size to 131072, and it is cut back to 100000 here.
  if (bytes.size() > limit) bytes.resize(limit);
  return !in.bad();
}

// Errors from create_directories are not checked on their own. A missing directory shows up as a
// failed open of the temporary file.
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
  // The rename replaces any file already at `path`. On a failed write or rename, the temporary
  // file is removed and the target keeps its old bytes.
  if (written) fs::rename(temporary, path, ec);
  if (written && !ec) return true;
  fs::remove(temporary, ec);
  return false;
}

// libgcrypt itself: the adapter's SHA-256 serves the POSIX backend only, and
// the tool hashes on both targets.
bool Sha256File(const fs::path& path, std::string& hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  gcry_md_hd_t hd = nullptr;
  // gcry_md_open returns a nonzero error code on failure, and no digest handle is left to close.
  if (gcry_md_open(&hd, GCRY_MD_SHA256, 0)) return false;
  char buf[65536];
  while (in.read(buf, sizeof buf), in.gcount() > 0) gcry_md_write(hd, buf, static_cast<size_t>(in.gcount()));
  const bool ok = !in.bad();
  // The 32-byte digest becomes 64 hex digits. `hex` is set only on success.
  if (ok) hex = ToHex(gcry_md_read(hd, GCRY_MD_SHA256), 32);
  gcry_md_close(hd);
  return ok;
}

bool ReadKey(const std::string& file, uint8_t seed[32], std::string& error) {
  std::string text;
  if (!ReadBytes(fs::u8path(file), text, 4096)) {
    error = "cannot read key file " + file;
    return false;
  }
  if (!ParseKeyFile(text, seed)) {
    error = "not a key file made by 'rudu-release keygen': " + file;
    return false;
  }
  return true;
}

std::u16string InternalPath(const std::string& relative) {
  std::u16string path = Utf8ToWide(relative);
  // For example, "data/a.pak" becomes u"data\\a.pak". GenericPath below turns it back.
  std::replace(path.begin(), path.end(), u'/', u'\\');
  return path;
}

std::string GenericPath(const std::u16string& internal) {
  std::string path = WideToUtf8(internal);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string AsciiLowerText(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string PathOnHost(const std::u16string& url) {
  const std::u16string origin = RUDU_UPDATE_ORIGIN;
  // Drops the origin and the one character after it, the separating '/'. `url` must start with the
  // origin and be longer than it, or substr throws std::out_of_range.
  return WideToUtf8(url.substr(origin.size() + 1));
}

std::string ManifestPayload(UpdateDomain domain, const std::string& release_id, const std::string& sequence,
                            const std::string& channel, const std::vector<ReleaseFile>& files) {
  // V2 manifests get schema 2 and a "domain" field; legacy manifests get schema 1 and no domain.
  const bool v2 = domain == UpdateDomain::V2;
  std::string payload = "{\"schema\":" + std::string(v2 ? "2" : "1") + ",\"releaseId\":" + JsonString(release_id) +
                        ",\"sequence\":" + sequence + ",\"channel\":" + JsonString(channel);
  if (v2) payload += ",\"domain\":\"v2\"";
  // The base URL is the domain's update prefix followed by "releases/<id>/files/". Files keep the
  // order they were given in.
  payload += ",\"baseUrl\":" + JsonString(WideToUtf8(GetUpdateUrlPrefix(domain)) + "releases/" + release_id + "/files/");
  payload += ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    payload += (i ? "," : "") + std::string("{\"path\":") + JsonString(files[i].relative) +
               ",\"size\":" + std::to_string(files[i].size) + ",\"sha256\":\"" + files[i].sha256 + "\"}";
  }
  return payload + "]}";
}

}  // namespace release
