#include "updater_run.h"

#include <stdexcept>

#include "platform/platform.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace test {

namespace {
#ifdef _WIN32
const char16_t kExe[] = u".exe";
#else
const char16_t kExe[] = u"";
#endif
}  // namespace

// The updater sits one directory above the tests' directory, while the helper programs sit inside
// it.
std::u16string UpdaterProgram() { return ExecutableDirectory() + u"\\..\\RuduVodadur" + kExe; }

std::u16string TestProgram(const std::u16string& name) { return ExecutableDirectory() + u"\\" + name + kExe; }

std::string FakeLauncherBytes(const std::string& version) {
  std::string bytes = ReadFile(TestProgram(u"fake_launcher"));
  // An empty read is taken to mean the helper was never built, so a zero-length program file is
  // refused in the same way.
  if (bytes.empty()) throw std::runtime_error("fake_launcher is not built");
  // Data after the end of an ELF or PE image is ignored by the loader.
  return bytes + "\nRUDU-FAKE-LAUNCHER-VERSION=" + version + "\n";
}

void WriteProgram(const std::u16string& path, const std::string& bytes) {
  WriteFile(path, bytes);
#ifndef _WIN32
  // chmod needs the native spelling, so the internal backslashes become slashes before the call.
  std::string native = Narrow(path);
  for (auto& c : native)
    if (c == '\\') c = '/';
  if (chmod(native.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + native);
#endif
}

namespace {
// The text is split on '\n', so a last line without a line end is still read. Lines with no '='
// and unknown keys are skipped, and argv entries keep their file order. For example,
// "version=3\nargv[0]=a\nargv[1]=b" gives version "3" and argv {"a","b"}. The record is marked
// present even when the text is empty.
LauncherRecord ParseLauncherRecord(const std::string& text) {
  LauncherRecord record;
  record.present = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "version") record.version = value;
    else if (key == "cwd") record.cwd = value;
    else if (key == "cmdline") record.cmdline = value;
    else if (key.compare(0, 5, "argv[") == 0) record.argv.push_back(value);
  }
  return record;
}
}  // namespace

LauncherRecord ReadLauncherRecord(const std::u16string& directory, const std::u16string& name) {
  const std::u16string path = directory + u"\\" + name;
  // No file yet gives a default record whose present is false.
  if (!Exists(path)) return LauncherRecord();
  // The file is given 5 s to be complete. If it never ends in a line end, the empty text still
  // parses into a present record with empty fields.
  return ParseLauncherRecord(ReadWrittenFile(path, 5000));
}

// A trailing '\n' is the sign that the writer's rename has landed whole. A read that fails or sees
// partial text just tries again. The unsigned difference stays correct across a wrap of the 32-bit
// tick count.
std::string ReadWrittenFile(const std::u16string& path, uint32_t timeout_ms) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    const std::string text = Exists(path) ? ReadFile(path) : std::string();
    if (!text.empty() && text.back() == '\n') return text;
    if (platform::TickCount() - start >= timeout_ms) return std::string();
    platform::SleepMilliseconds(20);
  }
}

void RemoveFile(const std::u16string& path) {
  // A writer that has just renamed the file may hold it a moment longer.
  const uint32_t start = platform::TickCount();
  uint32_t error = 0;
  // A file that is already gone ends the loop without error, and a refused delete is retried for
  // up to 5 s.
  while (Exists(path) && !platform::RealFileSystemCalls().delete_file(path, error)) {
    if (platform::TickCount() - start >= 5000) throw std::runtime_error("cannot delete " + Narrow(path));
    platform::SleepMilliseconds(20);
  }
}

bool WaitForFile(const std::u16string& path, uint32_t timeout_ms) {
  const uint32_t start = platform::TickCount();
  while (!Exists(path)) {
    if (platform::TickCount() - start >= timeout_ms) return false;
    platform::SleepMilliseconds(20);
  }
  return true;
}

LauncherRecord WaitForLauncherRecord(const std::u16string& directory, uint32_t timeout_ms,
                                     const std::u16string& name) {
  // The wait's result is ignored, because ReadLauncherRecord decides presence by itself.
  WaitForFile(directory + u"\\" + name, timeout_ms);
  return ReadLauncherRecord(directory, name);
}

// thread_ is declared after finished_ and code_, so both are initialised before the thread starts.
// code_ is written before the atomic flag is set, so a caller that sees Finished() true and then
// calls Wait reads the final code.
BackgroundProcess::BackgroundProcess(const std::u16string& program, const std::vector<std::u16string>& args)
    : thread_([this, program, args] {
        code_ = RunProcess(program, args);
        finished_ = true;
      }) {}

// Joining here keeps the lambda's this valid until the child has ended.
BackgroundProcess::~BackgroundProcess() {
  if (thread_.joinable()) thread_.join();
}

int BackgroundProcess::Wait() {
  // After the first join the thread is no longer joinable, so a second Wait just returns the
  // stored code again.
  if (thread_.joinable()) thread_.join();
  return code_;
}

}  // namespace test
