// trust_ca_win32 [--remove] CA.pem: adds the test certificate authority to
// the current user's Root store of the Wine prefix the tests run in, so that
// WinINet accepts the local update host's certificate, or takes it out again
// (the Windows kit's runner under Wine, whose certutil is a stub). It refuses
// to run outside Wine: a real Windows store is never touched by it.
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

// The certificate's DER bytes, or empty after saying why.
std::vector<BYTE> ReadCertificate(const std::wstring& path) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) {
    std::fprintf(stderr, "trust_ca_win32: cannot open %ls\n", path.c_str());
    return {};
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
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "trust_ca_win32: cannot decode %ls (error %lu)\n", path.c_str(), GetLastError());
    return {};
  }
  der.resize(size);
  return der;
}

int Trust(const std::wstring& path, const std::vector<BYTE>& der) {
  if (!CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), static_cast<DWORD>(der.size()))) {
    std::fprintf(stderr, "trust_ca_win32: cannot add the certificate to the Root store (error %lu)\n",
                 GetLastError());
    return 1;
  }
  std::printf("trust_ca_win32: the test CA from %ls is trusted in this Wine prefix\n", path.c_str());
  return 0;
}

int Remove(const std::wstring& path, const std::vector<BYTE>& der) {
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  // The registry store itself: Wine drops a deletion made through the system
  // store's collection when the store closes.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!wanted || !store) {
    std::fprintf(stderr, "trust_ca_win32: cannot open the Root store (error %lu)\n", GetLastError());
    if (wanted) CertFreeCertificateContext(wanted);
    if (store) CertCloseStore(store, 0);
    return 1;
  }
  int removed = 0;
  for (;;) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    if (!found) break;
    if (!CertDeleteCertificateFromStore(found)) {  // frees `found` either way
      std::fprintf(stderr, "trust_ca_win32: cannot remove the certificate from the Root store (error %lu)\n",
                   GetLastError());
      break;
    }
    ++removed;
  }
  CertCloseStore(store, 0);
  // Judged by what the next process sees.
  HCERTSTORE again = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  PCCERT_CONTEXT left =
      again ? CertFindCertificateInStore(again, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr) : nullptr;
  const bool gone = again && !left;
  if (left) CertFreeCertificateContext(left);
  if (again) CertCloseStore(again, 0);
  CertFreeCertificateContext(wanted);
  if (!gone) {
    std::fprintf(stderr, "trust_ca_win32: the test CA from %ls is still in the Root store\n", path.c_str());
    return 1;
  }
  std::printf("trust_ca_win32: the test CA from %ls is no longer trusted in this Wine prefix (%d removed)\n",
              path.c_str(), removed);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool remove = argc == 3 && std::wstring(argv[1]) == L"--remove";
  if (argc != 2 && !remove) {
    std::fprintf(stderr, "usage: trust_ca_win32 [--remove] CA.pem\n");
    return 2;
  }
  if (!UnderWine()) {
    std::fprintf(stderr, "trust_ca_win32: refusing to change the Root store outside a Wine test prefix\n");
    return 2;
  }
  const std::wstring path = DosName(argv[argc - 1]);
  const std::vector<BYTE> der = ReadCertificate(path);
  if (der.empty()) return 1;
  return remove ? Remove(path, der) : Trust(path, der);
}
