#include "update_arguments.h"

#include "platform/platform.h"
#include "text_and_paths.h"

namespace {

bool Equals(const char16_t* a, const char16_t* b) { return std::u16string(a) == b; }

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// wcstoul(value, nullptr, 10) with a 32-bit unsigned long, as on Windows: white
// space and a sign are taken, reading stops at the first non-digit, overflow
// gives the largest value and a minus negates modulo 2^32.
uint32_t ReadProcessId(const char16_t* s) {
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == u'+' || *s == u'-') negative = (*s++ == u'-');
  uint64_t value = 0;
  bool overflow = false;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    value = value * 10 + static_cast<uint64_t>(*s - u'0');
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;
    }
  }
  if (overflow) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

// On Windows a file also answers to its 8.3 alias: RUDU~1.EXE may be the
// updater itself although its name passes the check above.
bool IsUpdaterByLongName(const std::u16string& launcher) {
  const std::u16string long_name = platform::LongPathName(launcher);
  const size_t sep = long_name.find_last_of(u"\\/");
  return platform::AsciiEqualsIgnoreCase(sep == std::u16string::npos ? long_name : long_name.substr(sep + 1),
                                         u"RuduVodadur.exe");
}

// A word of the command line as its caller can find it again.
std::u16string Quoted(const std::u16string& word) { return u"\"" + word + u"\""; }

// `path` in the directory spelling given, with the file's long name. A move
// over an 8.3 alias (ZODIDI~1.EXE) would give the new file the alias as its
// name and the game's shortcuts would lose it, so every target and restore
// uses the long name, and the checks below judge it.
std::u16string WithLongFileName(const std::u16string& path) {
  const std::u16string long_path = platform::LongPathName(path);
  const size_t sep = path.find_last_of(u"\\/"), long_sep = long_path.find_last_of(u"\\/");
  if (sep == std::u16string::npos || long_sep == std::u16string::npos) return path;
  return path.substr(0, sep + 1) + long_path.substr(long_sep + 1);
}

}  // namespace

bool ParseUpdateArguments(int argc, const char16_t* const* argv, UpdateArguments& args, std::u16string& error,
                          std::u16string* detail) {
  const auto fail = [&](const char16_t* sentence, const std::u16string& what) {
    error = sentence;
    if (detail) *detail = what;
    return false;
  };
  args.channel = u"stable";
  args.domain = UpdateDomain::Legacy;
  args.bridge_mode = false;
  args.parent_pid = 0;

  for (int i = 1; i < argc; i += 2) {
    const char16_t* option = argv[i];
    if (i + 1 >= argc) return fail(u"Updater command line is invalid.", Quoted(option) + u" has no value");
    const char16_t* value = argv[i + 1];
    if (Equals(option, u"--root")) {
      args.root = value;
    } else if (Equals(option, u"--launcher")) {
      args.launcher = value;
    } else if (Equals(option, u"--parent-pid")) {
      args.parent_pid = ReadProcessId(value);
    } else if (Equals(option, u"--channel")) {
      args.channel = value;
    } else if (Equals(option, u"--domain")) {
      if (Equals(value, u"legacy")) {
        args.domain = UpdateDomain::Legacy;
      } else if (Equals(value, u"v2")) {
        args.domain = UpdateDomain::V2;
      } else {
        return fail(u"Updater domain is invalid.", u"--domain " + Quoted(value) + u" is neither legacy nor v2");
      }
    } else if (Equals(option, u"--launch-mode")) {
      if (Equals(value, u"bridge")) {
        args.bridge_mode = true;
      } else if (Equals(value, u"latest")) {
        args.bridge_mode = false;
      } else {
        return fail(u"Updater launch mode is invalid.",
                    u"--launch-mode " + Quoted(value) + u" is neither latest nor bridge");
      }
    } else {
      return fail(u"Updater command line is invalid.", Quoted(option) + u" is not an option");
    }
  }

  const char16_t* const kIncomplete = u"Updater command line is incomplete.";
  if (args.root.empty()) return fail(kIncomplete, u"--root is missing");
  if (args.launcher.empty()) return fail(kIncomplete, u"--launcher is missing");
  if (args.parent_pid == 0) return fail(kIncomplete, u"--parent-pid is missing or 0");
  if (args.channel != u"stable" && args.channel != u"test")
    return fail(kIncomplete, u"--channel " + Quoted(args.channel) + u" is neither stable nor test");

  std::u16string full_root, full_launcher;
  const bool root_ok = platform::FullPathFromArgument(args.root, full_root);
  const bool launcher_ok = platform::FullPathFromArgument(args.launcher, full_launcher);
  if (!root_ok || !launcher_ok)
    return fail(u"Updater path resolution failed.", (root_ok ? u"--launcher " + Quoted(args.launcher)
                                                               : u"--root " + Quoted(args.root)) +
                                                          u" has no full path below 260 units");
  args.root = full_root;
  args.launcher = WithLongFileName(full_launcher);

  while (args.root.size() > platform::kRootLength && (args.root.back() == u'\\' || args.root.back() == u'/')) args.root.pop_back();

  // At a drive's root the launcher's directory keeps its separator ("C:\\"),
  // as the root does: a game there is a game like any other.
  const size_t sep = args.launcher.find_last_of(u"\\/");
  const std::u16string directory = platform::ParentDirectory(args.launcher);
  const std::u16string name = sep == std::u16string::npos ? args.launcher : args.launcher.substr(sep + 1);
  const char16_t* const kPlacement = u"Updater launcher must be an EXE directly inside the game root.";
  if (!platform::PathsEqual(directory, args.root) || name.size() <= 4 ||
      !platform::AsciiEqualsIgnoreCase(name.substr(name.size() - 4), u".exe"))
    return fail(kPlacement, u"--launcher " + Quoted(args.launcher) + u" is no .exe directly inside " + Quoted(args.root));
  if (platform::AsciiEqualsIgnoreCase(name, u"RuduVodadur.exe") || IsUpdaterByLongName(args.launcher))
    return fail(kPlacement, u"--launcher " + Quoted(args.launcher) + u" is the updater itself");

  // Each reason is named at once: on POSIX the system's error is read from
  // the thread's last errno.
  uint32_t root_error = 0, launcher_error = 0;
  const uint32_t root_attributes = platform::ReadAttributes(args.root, root_error);
  const std::u16string root_reason = root_attributes == platform::kInvalidAttributes
                                         ? u": error " + platform::DescribeSystemError(root_error)
                                         : u" is no plain directory";
  const uint32_t launcher_attributes = platform::ReadAttributes(args.launcher, launcher_error);
  // A device cannot sit in a directory on Windows, but a FIFO or socket can on
  // POSIX; the launcher must be a plain file on both.
  const uint32_t mask =
      platform::kAttrDirectory | platform::kAttrSparse | platform::kAttrReparsePoint | platform::kAttrDevice;
  const char16_t* const kFileType = u"Updater root or launcher uses a forbidden file type.";
  if (!IsPlainDirectory(root_attributes)) return fail(kFileType, u"--root " + Quoted(args.root) + root_reason);
  if (launcher_attributes == platform::kInvalidAttributes)
    return fail(kFileType,
                u"--launcher " + Quoted(args.launcher) + u": error " + platform::DescribeSystemError(launcher_error));
  if ((launcher_attributes & mask) != 0)
    return fail(kFileType, u"--launcher " + Quoted(args.launcher) + u" is no plain file");
  return true;
}

const char16_t* UpdateDomainWord(UpdateDomain domain) { return domain == UpdateDomain::V2 ? u"v2" : u"legacy"; }
