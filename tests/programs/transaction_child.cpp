// Runs one update transaction, or one recovery, in a process of its own, so
// that a test can end it at any mutating file-system call exactly as a crash
// would and look at what is left on disk.
//
//   transaction_child apply <legacy|v2> <root> <envelope-file> [options]
//   transaction_child recover <legacy|v2> <root> [options]
//
// apply verifies the envelope with the build's key and runs
// ApplyVerifiedUpdate; recover runs EnsureUpdateRestartSafe. The launcher is
// <root>\ZodiDizorOri.exe. Options:
//   --crash-at N    end the process before mutating call N (exit code 86)
//   --fail-at N     mutating call N reports a failure instead
//   --record FILE   write every mutating call, one line each, to FILE (also
//                   when the process is ended at a crash point)
// Output: "calls <n>" and "result ok" or "result failed <message>"; exit code
// 0 for ok, 1 for failed, 2 for a usage or setup error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_manifest.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int Usage() {
  std::fprintf(stderr, "usage: transaction_child apply|recover <legacy|v2> <root> [<envelope-file>] [options]\n");
  return 2;
}

void WriteRecords(const std::u16string& file, const test::SeamRecorder& recorder) {
  if (file.empty()) return;
  std::string text;
  for (size_t i = 0; i < recorder.records().size(); ++i)
    text += std::to_string(i + 1) + " " + test::DescribeSeamRecord(recorder.records()[i]) + "\n";
  test::WriteFile(file, text);
}

int Run(const std::vector<std::u16string>& words) {
  if (words.size() < 4) return Usage();
  const std::u16string& mode = words[1];
  const bool apply = mode == u"apply";
  if (!apply && mode != u"recover") return Usage();
  UpdateDomain domain;
  if (words[2] == u"legacy")
    domain = UpdateDomain::Legacy;
  else if (words[2] == u"v2")
    domain = UpdateDomain::V2;
  else
    return Usage();
  std::u16string root;
  if (!platform::FullPath(words[3], root)) return Usage();
  size_t next = 4;
  std::u16string envelope_file;
  if (apply) {
    if (words.size() < 5) return Usage();
    if (!platform::FullPath(words[4], envelope_file)) return Usage();
    next = 5;
  }
  size_t crash_at = 0, fail_at = 0;
  std::u16string record_file;
  for (size_t i = next; i < words.size(); ++i) {
    if (i + 1 >= words.size()) return Usage();
    const std::string value = test::Narrow(words[i + 1]);
    if (words[i] == u"--crash-at")
      crash_at = std::strtoull(value.c_str(), nullptr, 10);
    else if (words[i] == u"--fail-at")
      fail_at = std::strtoull(value.c_str(), nullptr, 10);
    else if (words[i] == u"--record") {
      if (!platform::FullPath(words[i + 1], record_file)) return Usage();
    } else
      return Usage();
    ++i;
  }

  const UpdateArguments args = test::ArgsFor(root, domain);
  UpdateManifest manifest;
  std::vector<uint8_t> envelope;
  if (apply) {
    const std::string text = test::ReadFile(envelope_file);
    envelope.assign(text.begin(), text.end());
    std::u16string error;
    if (!VerifyAndParseEnvelope(envelope, domain, args.channel, manifest, error)) {
      std::fprintf(stderr, "envelope refused: %s\n", test::Narrow(error).c_str());
      return 2;
    }
  }

  bool ok;
  std::u16string error;
  size_t calls;
  {
    test::SeamRecorder recorder;
    if (fail_at) recorder.FailAt(fail_at);
    if (crash_at) recorder.CrashAt(crash_at, test::kCrashExitCode, [&] { WriteRecords(record_file, recorder); });
    ok = apply ? ApplyVerifiedUpdate(args, manifest, envelope, error) : EnsureUpdateRestartSafe(args, error);
    calls = recorder.count();
    WriteRecords(record_file, recorder);
  }
  std::printf("calls %zu\n", calls);
  if (ok)
    std::printf("result ok\n");
  else
    std::printf("result failed %s\n", test::Narrow(error).c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return Run(words);
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) words.push_back(test::Widen(argv[i]));
  return Run(words);
}
#endif
