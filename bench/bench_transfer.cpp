// bench_transfer: times the updater's own transfer calls for bench/run.sh,
// which sets them beside openssl and curl on the same file and host.
//
//   bench_transfer sha256 FILE                 ComputeFileSha256 of FILE
//   bench_transfer download URL FILE SIZE      DownloadHttpsToFile (legacy domain)
//
// Prints one line of key=value pairs: the bytes, the seconds spent inside the
// call, and the peak resident memory of this process.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_hash.h"
#include "update_http.h"
#include "update_arguments.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(text, out);
  return out;
}

uint64_t PeakResidentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.PeakWorkingSetSize / 1024
                                                                                : 0;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss);
#endif
}

// The internal form of a path from the command line. Under Wine a Unix path
// is taken by its DOS name, so the script can pass the same path to both.
std::u16string InternalPath(const std::u16string& arg) {
#ifdef _WIN32
  if (!arg.empty() && arg[0] == u'/') {
    using DosNameFn = wchar_t*(__cdecl*)(const char*);
    auto to_dos = reinterpret_cast<DosNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    wchar_t* dos = to_dos ? to_dos(Narrow(arg).c_str()) : nullptr;
    if (dos) {
      std::u16string out(reinterpret_cast<const char16_t*>(dos));
      HeapFree(GetProcessHeap(), 0, dos);
      return out;
    }
  }
  return arg;
#else
  std::u16string out = arg;
  for (auto& c : out)
    if (c == u'/') c = u'\\';
  return out;
#endif
}

int Run(const std::vector<std::u16string>& args) {
  using Clock = std::chrono::steady_clock;
  std::u16string error;
  if (args.size() == 2 && args[0] == u"sha256") {
    std::string digest;
    uint64_t size = 0;
    const auto start = Clock::now();
    const bool ok = ComputeFileSha256(InternalPath(args[1]), digest, size, error);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "bench_transfer: %s\n", Narrow(error).c_str());
      return 1;
    }
    std::printf("sha256 bytes=%llu seconds=%.6f peak_rss_kib=%llu digest=%s\n", static_cast<unsigned long long>(size),
                seconds, static_cast<unsigned long long>(PeakResidentKiB()), digest.c_str());
    return 0;
  }
  if (args.size() == 4 && args[0] == u"download") {
    const uint64_t size = std::strtoull(Narrow(args[3]).c_str(), nullptr, 10);
    const auto start = Clock::now();
    const bool ok = DownloadHttpsToFile(UpdateDomain::Legacy, args[1], platform::ParentDirectory(InternalPath(args[2])),
                                        InternalPath(args[2]), size, error);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "bench_transfer: download failed: %s\n", Narrow(error).c_str());
      return 1;
    }
    std::printf("download bytes=%llu seconds=%.6f peak_rss_kib=%llu\n", static_cast<unsigned long long>(size), seconds,
                static_cast<unsigned long long>(PeakResidentKiB()));
    return 0;
  }
  std::fprintf(stderr, "usage: bench_transfer sha256 FILE | bench_transfer download URL FILE SIZE\n");
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return Run(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) {
    std::u16string arg;
    platform::Utf8ToUtf16(argv[i], arg);
    args.push_back(arg);
  }
  return Run(args);
}
#endif
