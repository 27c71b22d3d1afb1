// Counts the GoogleTest XML reports of a run the way scripts/test.sh counts
// them, for the Windows kit's cmd runner (cmd has no way to read XML, and
// Wine's cmd lacks even findstr):
//
//   suite_report suite REPORTS NAME EXIT-CODE
//       one suite's line, its failed cases with their first message line
//   suite_report total REPORTS [WHY-LEFT-OUT]
//       every skip with its reason, the suites left out and why, then
//       "N passed, N failed, N skipped"; exit 1 on a failure, 3 when nothing
//       failed but suites were left out, else 0
//
// REPORTS holds NAME.xml per suite and runs.txt, one line per suite: "NAME
// EXIT-CODE" for a suite that ran, "NAME -" for one left out. As in
// scripts/test.sh: passed = the report's tests less failed and skipped
// cases; a suite that exited non-zero without a failed case (a crash, a
// missing report) counts as one failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct Case {
  std::string name;  // Class.name
  bool failed = false;
  bool skipped = false;
  std::string message;  // the first failure's, or the skip's
};

struct Suite {
  std::string name;
  bool ran = false;
  bool report = false;
  int exit_code = 0;
  int tests = 0;
  std::vector<Case> cases;
  int Failed() const {
    int n = 0;
    for (const Case& c : cases) n += c.failed ? 1 : 0;
    return n;
  }
  int Skipped() const {
    int n = 0;
    for (const Case& c : cases) n += c.skipped ? 1 : 0;
    return n;
  }
  // Failed without a failed case: it died, or it left no report.
  bool DiedOutsideACase() const { return ran && exit_code != 0 && Failed() == 0; }
  int FailedTotal() const { return Failed() + (DiedOutsideACase() ? 1 : 0); }
  int Passed() const { return tests - Failed() - Skipped(); }
};

// Paths are UTF-8 here; Windows opens them by their UTF-16 name.
FILE* OpenForReading(const std::string& path) {
#ifdef _WIN32
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return nullptr;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], n);
  return _wfopen(wide.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

bool ReadText(const std::string& path, std::string& text) {
  FILE* f = OpenForReading(path);
  if (!f) return false;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return true;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t end = s.find(';', i);
    if (end == std::string::npos) {
      out += s[i];
      continue;
    }
    const std::string entity = s.substr(i + 1, end - i - 1);
    unsigned long code = 0;
    if (entity == "amp") code = '&';
    else if (entity == "lt") code = '<';
    else if (entity == "gt") code = '>';
    else if (entity == "quot") code = '"';
    else if (entity == "apos") code = '\'';
    else if (entity.size() > 1 && entity[0] == '#')
      code = entity[1] == 'x' ? std::strtoul(entity.c_str() + 2, nullptr, 16) : std::strtoul(entity.c_str() + 1, nullptr, 10);
    if (code == 0 || code > 0x7F) {  // GoogleTest escapes only ASCII; anything else stays as written
      out += s.substr(i, end - i + 1);
    } else {
      out += static_cast<char>(code);
    }
    i = end;
  }
  return out;
}

// The value of `name="..."` inside one tag's text, unescaped.
std::string Attribute(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  const size_t end = tag.find('"', start);
  return end == std::string::npos ? std::string() : Unescape(tag.substr(start, end - start));
}

// The text from `<element` to its closing `>`, or empty.
std::string Tag(const std::string& xml, size_t at) {
  const size_t end = xml.find('>', at);
  return end == std::string::npos ? std::string() : xml.substr(at, end - at + 1);
}

void ReadReport(const std::string& xml, Suite& suite) {
  const size_t root = xml.find("<testsuites ");
  if (root == std::string::npos) return;
  suite.report = true;
  suite.tests = std::atoi(Attribute(Tag(xml, root), "tests").c_str());
  for (size_t at = xml.find("<testcase ", root); at != std::string::npos; at = xml.find("<testcase ", at + 1)) {
    const std::string tag = Tag(xml, at);
    Case c;
    c.name = Attribute(tag, "classname") + "." + Attribute(tag, "name");
    c.skipped = Attribute(tag, "result") == "skipped";
    if (tag.size() < 2 || tag[tag.size() - 2] != '/') {
      const size_t end = xml.find("</testcase>", at);
      const std::string body = xml.substr(at + tag.size(), end == std::string::npos ? std::string::npos : end - at - tag.size());
      const size_t failure = body.find("<failure ");
      const size_t skip = body.find("<skipped ");
      c.failed = failure != std::string::npos;
      if (c.failed) c.message = Attribute(Tag(body, failure), "message");
      else if (skip != std::string::npos) c.message = Attribute(Tag(body, skip), "message");
    }
    suite.cases.push_back(c);
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir[dir.size() - 1];
#ifdef _WIN32
  const char* separator = "\\";
#else
  const char* separator = "/";
#endif
  return dir + (last == '\\' || last == '/' ? "" : separator) + name;
}

Suite LoadSuite(const std::string& reports, const std::string& name, const std::string& code) {
  Suite suite;
  suite.name = name;
  suite.ran = code != "-";
  if (!suite.ran) return suite;
  suite.exit_code = std::atoi(code.c_str());
  std::string xml;
  if (ReadText(Join(reports, name + ".xml"), xml)) ReadReport(xml, suite);
  return suite;
}

// "file:line\nreason" as GoogleTest records a message: the reason, then
// where it was raised (the file's own name only).
std::string Reason(const std::string& message) {
  const size_t newline = message.find('\n');
  if (newline == std::string::npos) return message;
  std::string where = message.substr(0, newline), reason = message.substr(newline + 1);
  const size_t slash = where.find_last_of("/\\");
  if (slash != std::string::npos) where = where.substr(slash + 1);
  for (char& ch : reason)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return reason + " (" + where + ")";
}

void PrintCounts(const char* label, int passed, int failed, int skipped) {
  std::printf("  %-40s %d passed, %d failed, %d skipped\n", label, passed, failed, skipped);
}

int SuiteLine(const std::string& reports, const std::string& name, const std::string& code) {
  const Suite suite = LoadSuite(reports, name, code);
  PrintCounts(name.c_str(), suite.Passed(), suite.FailedTotal(), suite.Skipped());
  for (const Case& c : suite.cases)
    if (c.failed) std::printf("      FAILED %s: %s\n", c.name.c_str(), Reason(c.message).c_str());
  if (suite.DiedOutsideACase())
    std::printf("      %s exited with %d %s\n", name.c_str(), suite.exit_code,
                suite.report ? "without a failed test case" : "and left no report");
  if (suite.FailedTotal() > 0) std::printf("      its output: %s\n", Join(reports, name + ".log").c_str());
  std::fflush(stdout);
  return 0;
}

int Total(const std::string& reports, const std::string& why_left_out) {
  std::string runs;
  if (!ReadText(Join(reports, "runs.txt"), runs)) {
    std::printf("suite_report: no %s\n0 passed, 1 failed, 0 skipped\n", Join(reports, "runs.txt").c_str());
    return 1;
  }
  std::vector<Suite> suites;
  size_t pos = 0;
  while (pos < runs.size()) {
    size_t end = runs.find('\n', pos);
    if (end == std::string::npos) end = runs.size();
    std::string line = runs.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    suites.push_back(LoadSuite(reports, line.substr(0, space), line.substr(space + 1)));
  }
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> left_out;
  for (const Suite& s : suites) {
    if (!s.ran) {
      left_out.push_back(s.name);
      continue;
    }
    passed += s.Passed();
    failed += s.FailedTotal();
    skipped += s.Skipped();
  }
  if (skipped > 0) {
    std::printf("Skipped, each with its reason:\n");
    for (const Suite& s : suites)
      for (const Case& c : s.cases)
        if (c.skipped) std::printf("    skipped %s (%s)\n      because: %s\n", c.name.c_str(), s.name.c_str(), Reason(c.message).c_str());
  }
  if (!left_out.empty()) {
    std::printf("NOT RUN (%d %s)%s%s:\n", static_cast<int>(left_out.size()), left_out.size() == 1 ? "suite" : "suites",
                why_left_out.empty() ? "" : ": ", why_left_out.c_str());
    for (const std::string& name : left_out) std::printf("    %s\n", name.c_str());
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  std::fflush(stdout);
  if (failed > 0) return 1;
  return left_out.empty() ? 0 : 3;
}

int Main(const std::vector<std::string>& args) {
  if (args.size() == 5 && args[1] == "suite") return SuiteLine(args[2], args[3], args[4]);
  if ((args.size() == 3 || args.size() == 4) && args[1] == "total") return Total(args[2], args.size() == 4 ? args[3] : "");
  std::fprintf(stderr,
               "usage: suite_report suite REPORTS NAME EXIT-CODE\n"
               "       suite_report total REPORTS [WHY-LEFT-OUT]\n");
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &text[0], n, nullptr, nullptr);
    text.resize(text.size() - 1);
    args.push_back(text);
  }
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv, argv + argc)); }
#endif
