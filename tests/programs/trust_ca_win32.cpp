// trust_ca_win32 CA.pem: adds the test certificate authority to the current
// user's Root store of the Wine prefix the tests run in, so that WinINet
// accepts the local update host's certificate. It refuses to run outside
// Wine: a real Windows store is never touched.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// CTest hands over a Unix path; Wine opens it under its DOS name.
std::wstring DosName(const wchar_t* path) {
  if (path[0] != L'/') return path;
  using DosNameFn = wchar_t*(__cdecl*)(const char*);
  auto to_dos = reinterpret_cast<DosNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  const int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  std::string unix_name(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, &unix_name[0], n, nullptr, nullptr);
  wchar_t* dos = to_dos ? to_dos(unix_name.c_str()) : nullptr;
  if (!dos) return path;
  std::wstring out(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_ca_win32 CA.pem\n");
    return 2;
  }
  if (!UnderWine()) {
    std::fprintf(stderr, "trust_ca_win32: refusing to change the Root store outside a Wine test prefix\n");
    return 2;
  }
  const std::wstring path = DosName(argv[1]);
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) {
    std::fprintf(stderr, "trust_ca_win32: cannot open %ls\n", path.c_str());
    return 1;
  }
  std::string pem;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) pem.append(buffer, n);
  std::fclose(f);

  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr) ||
      size == 0) {
    std::fprintf(stderr, "trust_ca_win32: no PEM certificate in %ls (error %lu)\n", path.c_str(), GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "trust_ca_win32: cannot decode %ls (error %lu)\n", path.c_str(), GetLastError());
    return 1;
  }
  if (!CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), size)) {
    std::fprintf(stderr, "trust_ca_win32: cannot add the certificate to the Root store (error %lu)\n",
                 GetLastError());
    return 1;
  }
  std::printf("trust_ca_win32: the test CA from %ls is trusted in this Wine prefix\n", path.c_str());
  return 0;
}
