// rudu-release keygen: a new Ed25519 key pair, the private half in a file only
// its owner may read, the public half printed for RUDU_PUBLIC_KEY_HEX.
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/crypto.h"
#include "release_commands.h"
#include "release_lib.h"
#include "release_output.h"
#include "text_and_paths.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace release {
namespace {

// Writes through a volatile pointer so the clearing of secrets is not dropped as a dead store.
void Wipe(void* data, size_t size) {
  volatile char* p = static_cast<volatile char*>(data);
  while (size--) *p++ = 0;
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
  // CREATE_NEW fails on an existing file instead of replacing it, and share mode 0 keeps it from
  // being opened elsewhere while written; the descriptor is freed right after, once the file has
  // its access list.
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError() == ERROR_FILE_EXISTS ? "refusing to overwrite " + file : "cannot create " + file;
    return false;
  }
  DWORD written = 0;
  // A short write fails; the flush puts the key on disk before the handle closes.
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(h);
  CloseHandle(h);
#else
  // O_EXCL refuses an existing file or link, O_NOFOLLOW a link as the last component; the umask
  // can only take bits from mode 0600.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? "refusing to overwrite " + file : "cannot create " + file;
    return false;
  }
  // One write must take all of `text`; a short write fails rather than being retried.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
#endif
  if (!ok) error = "cannot write " + file;
  return ok;
}

}  // namespace

int KeygenCommand(const Arguments& args) {
  std::string out, error;
  if (!CheckOptions(args, {"out"}, error) || !Require(args, "out", out, error)) return Error(error);
  if (!args.positional.empty()) return Error("keygen takes no file argument: " + args.positional[0]);
  uint8_t seed[32], public_key[32];
  if (crypto_random_bytes(seed, sizeof seed) != 0 || crypto_ed25519_public_key(public_key, seed) != 0)
    return Error("key generation failed");
  std::string text = KeyFileText(seed);
  const bool ok = CreatePrivateFile(out, text, error);
  // Seed and key text are wiped whether or not the file was written; the public key is printed
  // only after success.
  Wipe(seed, sizeof seed);
  Wipe(&text[0], text.size());
  if (!ok) return Error(error);
  std::printf("%s\n", ToHex(public_key, 32).c_str());
  return 0;
}

}  // namespace release
