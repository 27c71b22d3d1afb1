// Running the built updater the way the game's launcher runs it, and reading
// what the launcher stand-in (tests/programs/fake_launcher.cpp) recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test {

// The built programs: RuduVodadur beside the tests' directory, the helper
// programs in it. Windows names end in ".exe".
std::u16string UpdaterProgram();
std::u16string TestProgram(const std::u16string& name);

// The launcher stand-in's bytes with a version line appended; the copy that
// runs repeats the version in its record.
std::string FakeLauncherBytes(const std::string& version);
// Writes `bytes` to `path` as an executable program (mode 0755 on POSIX).
void WriteProgram(const std::u16string& path, const std::string& bytes);

// What the launcher stand-in recorded in "launcher-record.txt" next to itself.
struct LauncherRecord {
  bool present = false;
  std::string version;
  std::string cwd;      // its working directory, as the system spells it
  std::string cmdline;  // Windows: GetCommandLineW; empty on POSIX
  std::vector<std::string> argv;
};
// Waits up to `timeout_ms` for the record to appear (the updater does not
// wait for the launcher, so it may still be starting).
// `name` is the record's file name (RUDU_TEST_LAUNCHER_RECORD).
LauncherRecord WaitForLauncherRecord(const std::u16string& directory, uint32_t timeout_ms = 20000,
                                     const std::u16string& name = u"launcher-record.txt");
// Reads it now; `present` false when there is none yet.
LauncherRecord ReadLauncherRecord(const std::u16string& directory,
                                  const std::u16string& name = u"launcher-record.txt");

// A child process run to its end on a thread of its own.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::u16string& program, const std::vector<std::u16string>& args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool Finished() const { return finished_; }
  int Wait();  // the exit code

 private:
  std::atomic<bool> finished_{false};
  int code_ = -1;
  std::thread thread_;
};

// The content of a small file that another process writes whole under a
// temporary name and then renames, once it is readable and ends in a line
// end; empty after `timeout_ms`. (Under Wine the name can show up while the
// renaming process still holds it open, and a read then fails.)
std::string ReadWrittenFile(const std::u16string& path, uint32_t timeout_ms = 20000);

// Deletes a file when it is there.
void RemoveFile(const std::u16string& path);

// Waits up to `timeout_ms` for `path` to exist.
bool WaitForFile(const std::u16string& path, uint32_t timeout_ms = 20000);

}  // namespace test
