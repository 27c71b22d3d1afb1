// A run blocked by the other domain's journal (the real updater against the
// local UpdateHost) says so in its own log: which domain's journal it is and
// where it lies. Support otherwise looks beside the log, finds no journal,
// and cannot tell what keeps the game blocked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_sweep.h"

namespace {

using namespace test_sweep;

class OtherDomainJournal : public ProgramCrash {};

TEST_P(OtherDomainJournal, TheLogNamesTheDomainAndTheJournal) {
  const bool v2 = domain == UpdateDomain::V2;
  const std::u16string journal =
      v2 ? u"_update\\transaction-state.txt" : u"_update\\v2\\transaction-state.txt";
  const std::string junk = "not a journal\r\n";
  if (!v2) test::MakeDir(root + u"\\_update\\v2");
  test::WriteFile(root + u"\\" + journal, junk);
  const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain);
  EXPECT_EQ(start.exit_code, kExitBlocked);
  EXPECT_FALSE(start.launcher.present);
  const std::vector<std::string> lines = test::SplitLines(
      test::ReadFile(root + (v2 ? u"\\_update\\v2" : u"\\_update") + u"\\logs\\update.log"));
  const std::string expected = "update recovery failed: Update transaction state is invalid. (" +
                               std::string(v2 ? "legacy" : "v2") + " journal: " + test::Narrow(journal) + ")";
  bool found = false;
  for (const auto& line : lines) found = found || Contains(line, expected);
  EXPECT_TRUE(found) << "no line ends \"" << expected << "\"; the log ends: " << (lines.empty() ? "" : lines.back());
  // The journal is kept for support to look at, as it was.
  EXPECT_EQ(test::ReadFile(root + u"\\" + journal), junk);
  EXPECT_EQ(test::GameFilesHold(root, r), Holds::Old);
}

INSTANTIATE_TEST_SUITE_P(Domains, OtherDomainJournal,
                         testing::Values(Param{UpdateDomain::Legacy, false}, Param{UpdateDomain::V2, false}),
                         [](const testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.domain == UpdateDomain::V2 ? "V2" : "Legacy");
                         });

}  // namespace
