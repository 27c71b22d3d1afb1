// The Windows kit's report counter (tests/programs/suite_report.cpp), run as
// the kit's runner runs it, on reports written the way GoogleTest writes
// them: it must count as scripts/test.sh counts.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "updater_run.h"

namespace {

using test::External;

// Prepended by Report to every body below, so each constant starts at the testsuites element.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Three passed, one skipped with a reason, none failed.
const char kClean[] =
    "<testsuites tests=\"4\" failures=\"0\" disabled=\"0\" errors=\"0\" time=\"0.1\" timestamp=\"t\" name=\"AllTests\">\n"
    "  <testsuite name=\"Links\" tests=\"2\" failures=\"0\" disabled=\"0\" skipped=\"1\" errors=\"0\" time=\"0\">\n"
    "    <testcase name=\"ToDirectories\" file=\"a.cpp\" line=\"3\" status=\"run\" result=\"completed\" time=\"0\" "
    "timestamp=\"t\" classname=\"Links\" />\n"
    "    <testcase name=\"ToFiles\" file=\"/src/tests/a.cpp\" line=\"9\" status=\"run\" result=\"skipped\" time=\"0\" "
    "timestamp=\"t\" classname=\"Links\">\n"
    "      <skipped message=\"/src/tests/a.cpp:10&#x0A;Wine can&apos;t show &quot;links&quot; &amp; such\">"
    "<![CDATA[/src/tests/a.cpp:10\nWine can't show \"links\" & such]]></skipped>\n"
    "    </testcase>\n"
    "  </testsuite>\n"
    "  <testsuite name=\"Other\" tests=\"2\" failures=\"0\" disabled=\"0\" skipped=\"0\" errors=\"0\" time=\"0\">\n"
    "    <testcase name=\"A\" status=\"run\" result=\"completed\" time=\"0\" timestamp=\"t\" classname=\"Other\" />\n"
    "    <testcase name=\"B\" status=\"run\" result=\"completed\" time=\"0\" timestamp=\"t\" classname=\"Other\" />\n"
    "  </testsuite>\n"
    "</testsuites>\n";

// One case with two failures (one failed case), one passed.
const char kFailing[] =
    "<testsuites tests=\"2\" failures=\"1\" disabled=\"0\" errors=\"0\" time=\"0.1\" timestamp=\"t\" name=\"AllTests\">\n"
    "  <testsuite name=\"Moves\" tests=\"2\" failures=\"1\" disabled=\"0\" skipped=\"0\" errors=\"0\" time=\"0\">\n"
    "    <testcase name=\"Twice\" file=\"b.cpp\" line=\"5\" status=\"run\" result=\"completed\" time=\"0\" "
    "timestamp=\"t\" classname=\"Moves\">\n"
    "      <failure message=\"b.cpp:6&#x0A;Expected equality\" type=\"\"><![CDATA[b.cpp:6\nExpected equality]]></failure>\n"
    "      <failure message=\"b.cpp:7&#x0A;again\" type=\"\"><![CDATA[b.cpp:7\nagain]]></failure>\n"
    "    </testcase>\n"
    "    <testcase name=\"Once\" status=\"run\" result=\"completed\" time=\"0\" timestamp=\"t\" classname=\"Moves\" />\n"
    "  </testsuite>\n"
    "</testsuites>\n";

// A report with no failed case, from a program that then exited non-zero.
const char kOnePassed[] =
    "<testsuites tests=\"1\" failures=\"0\" disabled=\"0\" errors=\"0\" time=\"0.1\" timestamp=\"t\" name=\"AllTests\">\n"
    "  <testsuite name=\"S\" tests=\"1\" failures=\"0\" disabled=\"0\" skipped=\"0\" errors=\"0\" time=\"0\">\n"
    "    <testcase name=\"P\" status=\"run\" result=\"completed\" time=\"0\" timestamp=\"t\" classname=\"S\" />\n"
    "  </testsuite>\n"
    "</testsuites>\n";

// Each test gets its own temporary `dir` for reports and runs.txt; Run starts the suite_report
// program and the tests judge only its exit code and standard output.
class SuiteReport : public ::testing::Test {
 protected:
  // What one run of the counter gave: its exit code, and its standard output with every carriage
  // return removed.
  struct Result {
    int code;
    std::string out;
  };
  Result Run(const std::vector<std::u16string>& args) {
    Result r;
    std::string err;
    r.code = test::RunProcess(test::TestProgram(u"suite_report"), args, &r.out, &err);
    // Removes every '\r', searching again from the start each time, so the expected strings can
    // use plain "\n" whether the counter ends lines with "\r\n" or "\n".
    for (size_t at; (at = r.out.find('\r')) != std::string::npos;) r.out.erase(at, 1);
    return r;
  }
  // Writes dir/<name>.xml; `name` is the suite name that runs.txt and the suite argument refer to.
  void Report(const char16_t* name, const char* body) {
    test::WriteFile(dir / (std::u16string(name) + u".xml"), std::string(kHead) + body);
  }
  // The last line that is not empty, without its newline: for "a\nb\n\n", end is 2 (the 'b'),
  // start is 1 and the result is "b". For empty output end is npos, the length npos + 1 wraps to 0
  // and the result is "".
  std::string LastLine(const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    const size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }
  test::TempDir dir;
};

// clean_test counts ToDirectories, A and B as passed and ToFiles as skipped; failing_test's Twice
// holds two failure elements yet counts as one failed case beside the passed Once. The total is 4
// passed, 1 failed, 1 skipped, and the skip is listed with its decoded reason and its location
// shortened to "a.cpp:10".
TEST_F(SuiteReport, CountsLikeTheTestCommandAndNamesEverySkipWithItsReason) {
  Report(u"clean_test", kClean);
  Report(u"failing_test", kFailing);
  // Written with "\r\n" line ends, so the counter must read runs.txt either way.
  test::WriteFile(dir / u"runs.txt", "clean_test 0\r\nfailing_test 1\r\n");

  // The suite mode takes the directory, the suite name and its exit code, and exits 0 even for a
  // failing suite; only the total's exit code reports failures.
  const Result clean = Run({u"suite", External(dir.path()), u"clean_test", u"0"});
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(clean.out, "  clean_test                               3 passed, 0 failed, 1 skipped\n");
  const Result failing = Run({u"suite", External(dir.path()), u"failing_test", u"1"});
  EXPECT_EQ(failing.code, 0);
  EXPECT_NE(failing.out.find("failing_test                             1 passed, 1 failed, 0 skipped\n"),
            std::string::npos)
      << failing.out;
  // A failure line names classname.test, the message after its location line, then the location;
  // the second failure is not looked for.
  EXPECT_NE(failing.out.find("FAILED Moves.Twice: Expected equality (b.cpp:6)"), std::string::npos) << failing.out;
  EXPECT_NE(failing.out.find("failing_test.log"), std::string::npos) << failing.out;

  // The total mode reads runs.txt and each report it lists; one failed case makes it exit 1.
  const Result total = Run({u"total", External(dir.path())});
  EXPECT_EQ(total.code, 1);
  EXPECT_EQ(total.out,
            "Skipped, each with its reason:\n"
            "    skipped Links.ToFiles (clean_test)\n"
            "      because: Wine can't show \"links\" & such (a.cpp:10)\n"
            "4 passed, 1 failed, 1 skipped\n");
}

// died_test exited 3 with a report holding no failure, so one failure is added to its one pass;
// missing_test left no report and counts as 0 passed, 1 failed. The total is 1 + 0 + 1 = 2 passed
// and 2 failed.
TEST_F(SuiteReport, AProgramThatDiedOrLeftNoReportIsOneFailure) {
  Report(u"died_test", kOnePassed);
  test::WriteFile(dir / u"runs.txt", "died_test 3\nmissing_test 9009\nfine_test 0\n");
  Report(u"fine_test", kOnePassed);
  const Result died = Run({u"suite", External(dir.path()), u"died_test", u"3"});
  EXPECT_NE(died.out.find("died_test                                1 passed, 1 failed, 0 skipped\n"), std::string::npos)
      << died.out;
  EXPECT_NE(died.out.find("exited with 3 without a failed test case"), std::string::npos) << died.out;
  const Result missing = Run({u"suite", External(dir.path()), u"missing_test", u"9009"});
  EXPECT_NE(missing.out.find("missing_test                             0 passed, 1 failed, 0 skipped\n"),
            std::string::npos)
      << missing.out;
  EXPECT_NE(missing.out.find("exited with 9009 and left no report"), std::string::npos) << missing.out;
  const Result total = Run({u"total", External(dir.path())});
  EXPECT_EQ(total.code, 1);
  EXPECT_EQ(LastLine(total.out), "2 passed, 2 failed, 0 skipped");
}

// A "-" in place of an exit code marks a suite that was not run, and total's third argument is the
// reason it prints. Left-out suites with no failure give exit code 3; once runs.txt lists only
// fine_test the same report gives 0.
TEST_F(SuiteReport, SuitesLeftOutAreListedWithWhyAndTheRunIsNotAPass) {
  Report(u"fine_test", kOnePassed);
  test::WriteFile(dir / u"runs.txt", "fine_test 0\nhost_test -\nother_host_test -\n");
  const Result total = Run({u"total", External(dir.path()), u"no Python 3 for the local update host"});
  EXPECT_EQ(total.code, 3) << "left out, nothing failed";
  EXPECT_EQ(total.out,
            "NOT RUN (2 suites): no Python 3 for the local update host:\n"
            "    host_test\n"
            "    other_host_test\n"
            "1 passed, 0 failed, 0 skipped\n");

  test::WriteFile(dir / u"runs.txt", "fine_test 0\n");
  const Result all = Run({u"total", External(dir.path())});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, "1 passed, 0 failed, 0 skipped\n");
}

// Without runs.txt the total counts one failure and exits 1; an unknown mode exits 2.
TEST_F(SuiteReport, WithoutTheListOfRunsNothingPasses) {
  const Result total = Run({u"total", External(dir.path())});
  EXPECT_EQ(total.code, 1);
  EXPECT_EQ(LastLine(total.out), "0 passed, 1 failed, 0 skipped");
  EXPECT_EQ(Run({u"bogus"}).code, 2);
}

}  // namespace
