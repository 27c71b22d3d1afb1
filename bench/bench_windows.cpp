// bench_windows: the Windows test kit's transfer benchmark (run-tests.cmd runs
// it after the suites). On whatever Windows runs it, it sets the updater's own
// SHA-256 and HTTPS download beside that machine's `certutil -hashfile FILE
// SHA256` and `curl.exe` on the same 128 MiB file, fetched from the kit's
// local update host, and prints the Windows version, each median and the
// ratios. A comparison program that is missing, or that gives no usable
// answer (Wine's certutil is a stub), is reported as such and is no failure.
//
//   bench_windows DIR [RUNS]
//
// DIR is a scratch folder (made, filled and emptied again); RUNS the runs per
// figure (default 3), alternating between the contenders. Exit 0 when the
// updater's own calls measured, 1 when one of them failed, 2 on bad usage.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_hash.h"
#include "update_host_client.h"
#include "update_http.h"

namespace {

// 128 << 20 bytes is 128 MiB. The same figure sizes the test file, tells DownloadHttpsToFile how
// many bytes to expect, and is the byte count MiBs divides by.
constexpr uint64_t kSize = 128ull << 20;
using Clock = std::chrono::steady_clock;

std::string Narrow(const std::wstring& text) {
  std::string out;
  // Copies each wchar_t into a char16_t, which is lossless because wchar_t is 16-bit UTF-16 on
  // Windows.
  platform::Utf16ToUtf8(std::u16string(text.begin(), text.end()), out);
  return out;
}
std::u16string U16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow16(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(text, out);
  return out;
}

// Takes its vector by value so sorting leaves the caller's figures alone. For example, {3, 1, 2}
// gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. Every caller passes a vector holding at least
// one figure.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Describe(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // FormatMessageW allocates the text itself because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is
  // freed with LocalFree. An unknown code leaves text null and yields just "error N".
  std::string out = text ? Narrow(text) : "";
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return "error " + std::to_string(code) + (out.empty() ? "" : " (" + out + ")");
}

// The Windows the figures come from: RtlGetVersion (GetVersionEx answers
// what the manifest allows), the product name and update level from the
// registry, and Wine's version when it is Wine.
std::string WindowsVersion() {
  std::string out;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion returns 0 on success. If it fails or is absent, out stays empty and only the
  // registry and Wine parts below are added.
  if (rtl_get_version && rtl_get_version(&info) == 0)
    out = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
          std::to_string(info.dwBuildNumber);
  // Looks up a value first as a string and then as a DWORD, since UBR is stored as a number. An
  // absent value gives "".
  auto value = [](const wchar_t* name) -> std::wstring {
    wchar_t text[256];
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS)
      return text;
    DWORD number = 0;
    // size is in bytes and must be reset, because the string attempt may have overwritten it.
    size = sizeof number;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_DWORD, nullptr, &number, &size) == ERROR_SUCCESS)
      return std::to_wstring(number);
    return L"";
  };
  const std::wstring product = value(L"ProductName"), display = value(L"DisplayVersion"), ubr = value(L"UBR");
  if (!ubr.empty()) out += "." + Narrow(ubr);
  // The result reads "ProductName DisplayVersion, major.minor.build.UBR", and each part is present
  // only if it was found.
  if (!product.empty()) out = Narrow(product) + (display.empty() ? "" : " " + Narrow(display)) + ", " + out;
  using WineVersionFn = const char*(CDECL*)();
  auto wine_version =
      reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  // Only Wine's ntdll exports wine_get_version, so finding the export is what marks the host as
  // Wine.
  if (wine_version) out += " (Wine " + std::string(wine_version()) + ")";
  return out;
}

// A program found as cmd would find it, or "".
std::wstring Find(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD n = SearchPathW(nullptr, name, nullptr, MAX_PATH, path, nullptr);
  // SearchPathW returns the length copied, 0 when nothing is found, or the size it would need when
  // MAX_PATH is too small. Both failure cases come back as "".
  return n > 0 && n < MAX_PATH ? path : L"";
}

// The result of one child process. When started is false, only error is meaningful.
struct Child {
  bool started = false;
  DWORD exit_code = 0;
  double seconds = 0;
  std::string output;  // standard output and error
  std::string error;   // why it did not start
};

Child Run(const std::wstring& program, const std::wstring& arguments) {
  Child child;
  // The pipe handles are created inheritable so the child can receive the write end as its stdout
  // and stderr.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    child.error = "CreatePipe: " + Describe(GetLastError());
    return child;
  }
  // The read end must stay in this process only. If the child inherited it, the pipe would never
  // report end-of-file and the read loop below would block forever.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  // The program path is quoted as the first word so that a path with spaces stays one argument.
  // CreateProcessW may modify the command buffer, so it is passed command.data() rather than
  // c_str().
  std::wstring command = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  // The clock starts before CreateProcessW, so seconds includes process start-up. The certutil
  // figure later subtracts that start-up using the one-byte run.
  const auto start = Clock::now();
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    child.error = "cannot start " + Narrow(program) + ": " + Describe(GetLastError());
    CloseHandle(read_end);
    CloseHandle(write_end);
    return child;
  }
  // This process's copy of the write end has to close now; otherwise end-of-file would never
  // arrive after the child exits.
  CloseHandle(write_end);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) child.output.append(buffer, got);
  WaitForSingleObject(process.hProcess, INFINITE);
  child.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  GetExitCodeProcess(process.hProcess, &child.exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(read_end);
  child.started = true;
  return child;
}

// The file's bytes: a fixed pseudo-random sequence (splitmix64), so that no
// compression on the way could flatter a contender.
bool WriteTestFile(const std::wstring& path, uint64_t size, std::string& error) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot create " + Narrow(path) + ": " + Describe(GetLastError());
    return false;
  }
  // Each block holds 1 << 17 words of 8 bytes, which is 1 MiB. The loop writes whole blocks until
  // at least size bytes are written, so 128 MiB takes 128 blocks.
  std::vector<uint64_t> block(1 << 17);
  uint64_t state = 0x52756475566f6461ull;
  bool ok = true;
  for (uint64_t written = 0; ok && written < size; written += block.size() * 8) {
    for (auto& word : block) {
      // Each word comes from advancing state and mixing it. The sequence depends only on the
      // starting state, so every run writes identical bytes.
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
    DWORD done = 0;
    ok = WriteFile(file, block.data(), static_cast<DWORD>(block.size() * 8), &done, nullptr) &&
         done == block.size() * 8;
    if (!ok) error = "cannot write " + Narrow(path) + ": " + Describe(GetLastError());
  }
  CloseHandle(file);
  return ok;
}

bool WriteSmallFile(const std::wstring& path, const std::string& content, std::string& error) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done = 0;
  const bool ok = file != INVALID_HANDLE_VALUE &&
                  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &done, nullptr) &&
                  done == content.size();
  // On failure GetLastError reports whichever step failed, either the CreateFileW or the
  // WriteFile.
  if (!ok) error = "cannot write " + Narrow(path) + ": " + Describe(GetLastError());
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return ok;
}

// certutil's digest, as Windows prints it (older versions with spaces between the bytes).
std::string HexOnly(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c != ' ') out += '\n';
  return out;
}

std::string FirstLine(const std::string& text) {
  // This keeps the output up to the first CR or LF, so a multi-line error shows only its opening
  // line.
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  return line.empty() ? "(no output)" : line;
}

// This is theirs divided by ours, so a value above 1 means the updater was faster. For example,
// ours 0.50 s against certutil's 0.45 s gives 0.9.
double Ratio(double ours_seconds, double theirs_seconds) { return theirs_seconds / ours_seconds; }
// This converts seconds into throughput for the 128 MiB file. For example, 0.5 s gives 256 MiB/s.
double MiBs(double seconds) { return static_cast<double>(kSize) / 1048576.0 / seconds; }

int Main(const std::wstring& dir, int runs) {
  std::printf("RuduVodadur transfer benchmark on this Windows: 128 MiB file, median of %d runs\n", runs);
  std::printf("Windows: %s\n", WindowsVersion().c_str());
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  std::printf("CPUs: %lu\n\n", system.dwNumberOfProcessors);
  std::fflush(stdout);

  const std::wstring www = dir + L"\\www";
  // The folders are created parent first. ERROR_ALREADY_EXISTS is accepted so a rerun can reuse
  // the same DIR.
  for (const std::wstring& folder : {dir, www, www + L"\\RuduVodadu", www + L"\\RuduVodadu\\bench"}) {
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      std::printf("benchmark FAILED: cannot make %s: %s\n", Narrow(folder).c_str(), Describe(GetLastError()).c_str());
      return 1;
    }
  }
  // The file sits under www at the same relative path the URL below requests, so the host serves
  // this exact file.
  const std::wstring file = www + L"\\RuduVodadu\\bench\\file.bin";
  const std::wstring tiny = dir + L"\\tiny.bin";
  const std::wstring ours_copy = dir + L"\\ours.bin";
  const std::wstring curl_copy = dir + L"\\curl.bin";
  // 256 MiB and more must not stay behind, whatever ends the run.
  struct Cleanup {
    std::vector<std::wstring> files;
    ~Cleanup() {
      for (const auto& f : files) DeleteFileW(f.c_str());
    }
  } cleanup{{file, tiny, ours_copy, curl_copy}};
  std::string error;
  // The one-byte file gives certutil an input whose hashing time is negligible, so its run time
  // measures process start-up alone.
  if (!WriteTestFile(file, kSize, error) || !WriteSmallFile(tiny, "a", error)) {
    std::printf("benchmark FAILED: %s\n", error.c_str());
    return 1;
  }
  std::string digest;
  uint64_t size = 0;
  std::u16string error16;
  // This computes the reference digest once. Every later hash and download is checked against it.
  if (!ComputeFileSha256(U16(file), digest, size, error16)) {
    std::printf("benchmark FAILED: ComputeFileSha256: %s\n", Narrow16(error16).c_str());
    return 1;
  }
  const std::string tiny_digest = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";  // "a"

  // The URL comes from a static member and needs no host object.
  const std::u16string url = test::UpdateHost::Url("/RuduVodadu/bench/file.bin");
  // Failing to serve the www tree shows up as an exception. Its message is printed and the run
  // ends with exit 1.
  try {
    test::UpdateHost host;
    host.Serve(U16(www));
  } catch (const std::exception& e) {
    std::printf("benchmark FAILED: the kit's local update host: %s\n", e.what());
    return 1;
  }

  const std::wstring certutil = Find(L"certutil.exe");
  const std::wstring curl = Find(L"curl.exe");
  // An empty string means the tool is still being measured. Any other text is the reason it is
  // left out, and that reason is what gets printed.
  std::string certutil_missing = certutil.empty() ? "missing (no certutil.exe on the PATH)" : "";
  std::string curl_missing = curl.empty() ? "missing (no curl.exe on the PATH)" : "";
  std::vector<double> ours_sha, certutil_sha, certutil_start, ours_dl, curl_dl;
  bool failed = false;
  // Each run times the updater and then the comparison tool, for both the hash and the download,
  // so changes in machine load affect both sides alike. A failure of the updater's own calls ends
  // the loop.
  for (int run = 0; run < runs && !failed; ++run) {
    auto start = Clock::now();
    std::string again;
    // Every timed hash is also checked against the reference, so a wrong answer cannot pass as a
    // fast one.
    if (!ComputeFileSha256(U16(file), again, size, error16) || again != digest) {
      std::printf("benchmark FAILED: ComputeFileSha256 gave %s: %s\n", again.c_str(), Narrow16(error16).c_str());
      failed = true;
      break;
    }
    ours_sha.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    if (certutil_missing.empty()) {
      // certutil gives no time of its own: its process time less its start-up on a one-byte file.
      const Child idle = Run(certutil, L"-hashfile \"" + tiny + L"\" SHA256");
      const Child full = Run(certutil, L"-hashfile \"" + file + L"\" SHA256");
      if (!idle.started || !full.started) {
        // Once certutil is marked missing, later runs skip it. The report then gives no ratio,
        // even when earlier runs had measured it.
        certutil_missing = "could not run: " + (idle.started ? full.error : idle.error);
      } else if (full.exit_code != 0 || HexOnly(full.output).find(digest) == std::string::npos ||
                 HexOnly(idle.output).find(tiny_digest) == std::string::npos) {
        certutil_missing = "gave no SHA-256 of the file (exit " + std::to_string(full.exit_code) + ", output: " +
                           FirstLine(full.output) + ")";
      } else {
        certutil_start.push_back(idle.seconds);
        certutil_sha.push_back(full.seconds);
      }
    }

    // The previous copy is removed so each download starts without an existing file.
    DeleteFileW(ours_copy.c_str());
    start = Clock::now();
    if (!DownloadHttpsToFile(UpdateDomain::Legacy, url, U16(dir), U16(ours_copy), kSize, error16)) {
      std::printf("benchmark FAILED: DownloadHttpsToFile %s: %s\n", Narrow16(url).c_str(), Narrow16(error16).c_str());
      failed = true;
      break;
    }
    ours_dl.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // The copy is hashed after the clock has stopped, so the check is not part of the download
    // time.
    if (!ComputeFileSha256(U16(ours_copy), again, size, error16) || again != digest) {
      std::printf("benchmark FAILED: the updater's download differs from the file served\n");
      failed = true;
      break;
    }

    if (curl_missing.empty()) {
      DeleteFileW(curl_copy.c_str());
      // Schannel cannot ask the kit's test CA about revocation; the updater does not either.
      const Child fetch = Run(curl, L"-s -S --ssl-no-revoke -o \"" + curl_copy + L"\" -w \"%{time_total}\" " +
                                        std::wstring(url.begin(), url.end()));
      std::string copy_digest;
      if (!fetch.started) {
        curl_missing = fetch.error;
      } else if (fetch.exit_code != 0 || !ComputeFileSha256(U16(curl_copy), copy_digest, size, error16) ||
                 copy_digest != digest) {
        curl_missing = "did not fetch the file (exit " + std::to_string(fetch.exit_code) + ": " +
                       FirstLine(fetch.output) + ")";
      } else {
        // This reads curl's own seconds from the start of the output, for example "0.412345". If
        // the output begins with anything else, atof gives 0 and the process time is used instead.
        const double seconds = std::atof(fetch.output.c_str());
        curl_dl.push_back(seconds > 0 ? seconds : fetch.seconds);
      }
    }
  }
  if (failed) return 1;

  const double ours_sha_s = Median(ours_sha), ours_dl_s = Median(ours_dl);
  std::printf("SHA-256 of the file\n");
  std::printf("  %-40s %8.3f s %6.0f MiB/s\n", "ComputeFileSha256 (the updater)", ours_sha_s, MiBs(ours_sha_s));
  if (certutil_missing.empty() && !certutil_sha.empty()) {
    const double start_s = Median(certutil_start);
    // For example, a full median of 0.80 s and a start-up median of 0.30 s give 0.50 s. The floor
    // of 1 µs stops a start-up that outweighs the total from producing a zero or negative time.
    const double certutil_s = std::max(Median(certutil_sha) - start_s, 1e-6);
    std::printf("  %-40s %8.3f s %6.0f MiB/s   (process time less its start-up, %.3f s)\n",
                "certutil -hashfile FILE SHA256", certutil_s, MiBs(certutil_s), start_s);
    const double r = Ratio(ours_sha_s, certutil_s);
    std::printf("    ratio to certutil: %.2f (goal >= 0.9: %s)\n", r, r >= 0.9 ? "met" : "NOT met");
  } else {
    std::printf("  certutil: %s; no ratio\n", certutil_missing.c_str());
  }
  std::printf("\nHTTPS download from the kit's local update host, %s\n", Narrow16(url).c_str());
  std::printf("  %-40s %8.3f s %6.0f MiB/s\n", "DownloadHttpsToFile (the updater)", ours_dl_s, MiBs(ours_dl_s));
  if (curl_missing.empty() && !curl_dl.empty()) {
    const double curl_s = Median(curl_dl);
    std::printf("  %-40s %8.3f s %6.0f MiB/s   (%s)\n", "curl.exe", curl_s, MiBs(curl_s), Narrow(curl).c_str());
    const double r = Ratio(ours_dl_s, curl_s);
    std::printf("    ratio to curl.exe: %.2f (goal >= 0.9: %s)\n", r, r >= 0.9 ? "met" : "NOT met");
  } else {
    std::printf("  curl.exe: %s; no ratio\n", curl_missing.c_str());
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_windows DIR [RUNS]\n");
    return 2;
  }
  // Text that is not a number makes atoi return 0, which the check below rejects.
  const int runs = argc == 3 ? std::atoi(Narrow(argv[2]).c_str()) : 3;
  if (runs < 1) {
    std::fprintf(stderr, "bench_windows: RUNS must be a positive number\n");
    return 2;
  }
  wchar_t full[MAX_PATH];
  // GetFullPathNameW returns the size it needs when MAX_PATH is too small, so n >= MAX_PATH means
  // the result did not fit.
  const DWORD n = GetFullPathNameW(argv[1], MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) {
    std::fprintf(stderr, "bench_windows: bad folder %s\n", Narrow(argv[1]).c_str());
    return 2;
  }
  std::wstring dir = full;
  while (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return Main(dir, runs);
}
