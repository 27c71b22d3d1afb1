// Staging with retries against the local update host.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"
#include "update_hash.h"
#include "update_host_client.h"
#include "update_policy.h"
#include "update_retry.h"
#include "update_staging.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"
#include "updater_run.h"

namespace {

using test::UpdateHost;

const char kEnvelopePath[] = "/RuduVodadu/channels/stable.signed.json";
const char kFilePath[] = "/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN";
const std::string kContent = "the new PICINFO.BIN";

std::string Sha256Of(const std::string& bytes) {
  std::string digest;
  std::u16string error;
  EXPECT_TRUE(ComputeBufferSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, error));
  return digest;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeDir(tree / u"RuduVodadu");
    test::MakeDir(tree / u"RuduVodadu\\channels");
    test::WriteFile(tree / u"RuduVodadu\\channels\\stable.signed.json", "envelope");
    for (const char16_t* d : {u"releases", u"releases\\r1", u"releases\\r1\\files", u"releases\\r1\\files\\Rc"})
      test::MakeDir(tree / (std::u16string(u"RuduVodadu\\") + d));
    test::WriteFile(tree / u"RuduVodadu\\releases\\r1\\files\\Rc\\PICINFO.BIN", kContent);
    host.Serve(tree.path());
    args.root = root.path();
    args.launcher = root / u"ZodiDizorOri.exe";
    args.parent_pid = 1;
    item.path = u"Rc\\PICINFO.BIN";
    item.size = kContent.size();
    item.sha256 = Sha256Of(kContent);
    item.url = UpdateHost::Url(kFilePath);
    item.target_path = root / u"Rc\\PICINFO.BIN";
    item.staging_path = root / u"_update\\staging\\r1\\Rc\\PICINFO.BIN";
    item.backup_path = root / u"_update\\backup\\r1\\Rc\\PICINFO.BIN";
  }
  test::TempDir tree;
  test::TempDir root;
  UpdateHost host;
  UpdateArguments args;
  PendingUpdate item;
};

TEST_F(Staging, TheEnvelopeArrivesOnTheThirdAttemptAfterTheScheduledWaits) {
  host.SetFault(kEnvelopePath, UpdateHost::Fault::Status500, 2);
  std::vector<uint8_t> body;
  std::u16string error;
  const uint32_t start = platform::TickCount();
  ASSERT_TRUE(DownloadEnvelopeWithRetry(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
  const uint32_t elapsed = platform::TickCount() - start;
  EXPECT_EQ(std::string(body.begin(), body.end()), "envelope");
  EXPECT_EQ(host.Requests().size(), 3u);
  EXPECT_GE(elapsed, kRetryWaitsMs[0] + kRetryWaitsMs[1]);
}

TEST_F(Staging, ThreeFailedEnvelopeAttemptsReportTheLastMessage) {
  host.SetFault(kEnvelopePath, UpdateHost::Fault::Status500, -1);
  std::vector<uint8_t> body;
  std::u16string error;
  EXPECT_FALSE(DownloadEnvelopeWithRetry(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
  EXPECT_EQ(error, u"HTTPS response status is not 200. (status 500: /RuduVodadu/channels/stable.signed.json)");
  EXPECT_EQ(host.Requests().size(), 3u);
  // Nothing reaches the host when the URL itself is refused, three times over.
  host.Reset();
  EXPECT_FALSE(DownloadEnvelopeWithRetry(UpdateDomain::V2, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
  EXPECT_EQ(error, u"Update URL is invalid.");
  EXPECT_TRUE(host.Requests().empty());
}

// A watch hears of every attempt that was tried again, with the message the
// updater would have given had it been the last; the outcome is the same.
TEST_F(Staging, AWatchHearsOfEveryAttemptTriedAgain) {
  host.SetFault(kEnvelopePath, UpdateHost::Fault::Status500, 2);
  DownloadWatch watch;
  std::vector<uint8_t> body;
  std::u16string error;
  ASSERT_TRUE(
      DownloadEnvelopeWithRetry(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error, &watch));
  EXPECT_EQ(std::string(body.begin(), body.end()), "envelope");
  EXPECT_EQ(watch.status, 200u);
  EXPECT_EQ(watch.retried,
            std::vector<std::u16string>(2, u"HTTPS response status is not 200. (status 500: /RuduVodadu/channels/stable.signed.json)"));

  watch = DownloadWatch();
  host.SetFault(kFilePath, UpdateHost::Fault::WrongBytes, 1);
  ASSERT_TRUE(StageRemoteUpdate(args, item, error, &watch));
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent);
  EXPECT_EQ(watch.retried, std::vector<std::u16string>{u"Downloaded update file failed SHA-256 validation."});

  // The last attempt's failure is the result, not a retry.
  watch = DownloadWatch();
  test::RemoveFile(item.staging_path);
  host.SetFault(kFilePath, UpdateHost::Fault::Status404, -1);
  EXPECT_FALSE(StageRemoteUpdate(args, item, error, &watch));
  EXPECT_EQ(error, u"HTTPS response status is not 200. (status 404: /RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
  EXPECT_EQ(watch.retried.size(), 2u);
  EXPECT_EQ(watch.status, 404u);
  EXPECT_FALSE(test::Exists(item.staging_path));
}

TEST_F(Staging, AFileIsDownloadedProvenAndKept) {
  std::u16string error;
  ASSERT_TRUE(StageRemoteUpdate(args, item, error));
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent);
  EXPECT_TRUE(StagedUpdateMatches(item));
  EXPECT_EQ(host.Requests().size(), 1u);
  // Already staged: no request, the error text untouched.
  host.Reset();
  error = u"untouched";
  ASSERT_TRUE(StageRemoteUpdate(args, item, error));
  EXPECT_EQ(error, u"untouched");
  EXPECT_TRUE(host.Requests().empty());
  // Right size, other content: deleted and fetched again.
  test::WriteFile(item.staging_path, std::string(kContent.size(), 'x'));
  EXPECT_FALSE(StagedUpdateMatches(item));
  ASSERT_TRUE(StageRemoteUpdate(args, item, error));
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent);
  EXPECT_EQ(host.Requests().size(), 1u);
}

// A line that always breaks before the end leaves the bytes it brought,
// with a record beside them of what they are for; each next attempt, in this
// start or a later one, asks only for the rest.
TEST_F(Staging, APartialFileIsContinuedByTheNextAttemptWithARange) {
  item.release_id = "r1";
  const uint64_t size = kContent.size();
  const std::string rest = "bytes=" + std::to_string(size - 1) + "-";
  host.SetFault(kFilePath, UpdateHost::Fault::ShortBody, -1);
  std::u16string error;
  EXPECT_FALSE(StageRemoteUpdate(args, item, error));
  EXPECT_EQ(error, u"HTTPS response size does not match the manifest. (/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent.substr(0, size - 1));
  EXPECT_TRUE(test::Exists(PartialRecordPath(item)));
  std::vector<std::string> ranges;
  for (const auto& r : host.Log()) ranges.push_back(r.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", rest, rest}));

  // The next start, on a sound line, fetches the last byte alone.
  host.Reset();
  ASSERT_TRUE(StageRemoteUpdate(args, item, error)) << test::Narrow(error);
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent);
  EXPECT_FALSE(test::Exists(PartialRecordPath(item)));
  const std::vector<UpdateHost::Request> log = host.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, rest);
  EXPECT_EQ(log[0].status, 206);
}

// Only what the record names is continued. A partial file whose record names
// other content or another release, or that has no record, is fetched whole;
// a continued file whose bytes turn out wrong is deleted and fetched whole.
// Only the proven file stays, and no record.
TEST_F(Staging, OnlyAPartialFileOfThisReleaseAndContentIsContinued) {
  item.release_id = "r1";
  const uint64_t size = kContent.size();
  const std::string rest = "bytes=" + std::to_string(size - 1) + "-";
  host.SetFault(kFilePath, UpdateHost::Fault::ShortBody, -1);
  std::u16string error;
  EXPECT_FALSE(StageRemoteUpdate(args, item, error));
  const std::string partial = test::ReadFile(item.staging_path);
  const std::string record = test::ReadFile(PartialRecordPath(item));
  ASSERT_EQ(partial.size(), size - 1);

  // The same path and size with other bytes: another content, its own SHA-256.
  const std::string other(kContent.size(), 'o');
  PendingUpdate other_content = item;
  other_content.sha256 = Sha256Of(other);
  // The same file of release r2, whose staging tree holds r1's partial file and record.
  PendingUpdate next_release = item;
  next_release.release_id = "r2";
  next_release.staging_path = root / u"_update\\staging\\r2\\Rc\\PICINFO.BIN";
  struct Case {
    const char* name;
    const PendingUpdate* staged;
    std::string partial;
    bool with_record;
    const std::string* served;
    std::vector<std::string> ranges;
  } cases[] = {
      {"other content", &other_content, partial, true, &other, {""}},
      {"another release", &next_release, partial, true, &kContent, {""}},
      {"no record", &item, partial, false, &kContent, {""}},
      {"wrong bytes continued", &item, std::string(size - 1, 'x'), true, &kContent, {rest, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    test::WriteFile(tree / u"RuduVodadu\\releases\\r1\\files\\Rc\\PICINFO.BIN", *c.served);
    ASSERT_TRUE(EnsureUpdateDirectory(platform::ParentDirectory(c.staged->staging_path)));
    test::WriteFile(c.staged->staging_path, c.partial);
    if (c.with_record) test::WriteFile(PartialRecordPath(*c.staged), record);
    ASSERT_TRUE(StageRemoteUpdate(args, *c.staged, error)) << test::Narrow(error);
    EXPECT_TRUE(test::ReadFile(c.staged->staging_path) == *c.served);
    EXPECT_FALSE(test::Exists(PartialRecordPath(*c.staged)));
    std::vector<std::string> ranges;
    for (const auto& r : host.Log()) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.ranges);
    test::RemoveFile(c.staged->staging_path);
  }
}

TEST_F(Staging, WrongBytesEveryTimeGiveThreeRequestsAndNoFile) {
  host.SetFault(kFilePath, UpdateHost::Fault::WrongBytes, -1);
  std::u16string error;
  const uint32_t start = platform::TickCount();
  EXPECT_FALSE(StageRemoteUpdate(args, item, error));
  EXPECT_GE(platform::TickCount() - start, kRetryWaitsMs[0] + kRetryWaitsMs[1]);
  EXPECT_EQ(error, u"Downloaded update file failed SHA-256 validation.");
  EXPECT_EQ(host.Requests().size(), 3u);
  EXPECT_FALSE(test::Exists(item.staging_path));
  // A host that fails twice and then answers stages the file.
  host.Reset();
  host.Serve(tree.path());
  host.SetFault(kFilePath, UpdateHost::Fault::ShortBody, 2);
  ASSERT_TRUE(StageRemoteUpdate(args, item, error));
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent);
  EXPECT_EQ(host.Requests().size(), 3u);
}

// A link planted in the staging tree cannot carry a write (or a deletion)
// outside the game root.
TEST_F(Staging, ALinkInTheStagingTreeIsRefused) {
  test::TempDir elsewhere;
  test::MakeDir(elsewhere / u"Rc");
  test::WriteFile(elsewhere / u"Rc\\PICINFO.BIN", "victim");
  ASSERT_TRUE(EnsureUpdateDirectory(root / u"_update\\staging"));
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(root / u"_update\\staging\\r1", elsewhere.path(), why)) << why;
  std::u16string error;
  EXPECT_FALSE(StageRemoteUpdate(args, item, error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  EXPECT_FALSE(StageMemoryUpdate(args, item, std::vector<uint8_t>(kContent.begin(), kContent.end()), error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  EXPECT_EQ(test::ReadFile(elsewhere / u"Rc\\PICINFO.BIN"), "victim");
  EXPECT_TRUE(host.Requests().empty());
}

// Every file is created new: a hard link planted at its name (to a file
// outside the game root) is removed, never written through; so are those at
// the staging files and at a state file's temporary name.
TEST_F(Staging, AHardLinkPlantedAtAFilesNameIsNeverWrittenThrough) {
  test::TempDir elsewhere;
  test::WriteFile(elsewhere / u"victim", "victim");
  PendingUpdate env;
  env.path = u"@current-v2-manifest";
  env.size = kContent.size();
  env.sha256 = Sha256Of(kContent);
  env.staging_path = root / u"_update\\staging\\r1\\current.signed.json";
  const std::u16string sequence_tmp = root / u"_update\\highest-sequence.txt.tmp";
  ASSERT_TRUE(EnsureUpdateDirectory(root / u"_update\\staging\\r1\\Rc"));
  uint32_t last_error = 0;
  for (const auto& planted : {item.staging_path, env.staging_path, sequence_tmp})
    ASSERT_TRUE(platform::LinkFile(elsewhere / u"victim", planted, last_error)) << test::Narrow(planted);
  std::u16string error;
  ASSERT_TRUE(StageRemoteUpdate(args, item, error)) << test::Narrow(error);
  ASSERT_TRUE(StageMemoryUpdate(args, env, std::vector<uint8_t>(kContent.begin(), kContent.end()), error));
  ASSERT_TRUE(WriteHighestSequence(args, 7, error)) << test::Narrow(error);
  EXPECT_EQ(test::ReadFile(elsewhere / u"victim"), "victim");
  EXPECT_EQ(test::ReadFile(item.staging_path), kContent);
  EXPECT_EQ(test::ReadFile(env.staging_path), kContent);
  EXPECT_EQ(test::ReadFile(root / u"_update\\highest-sequence.txt"), "7\r\n");
  EXPECT_FALSE(test::Exists(sequence_tmp));
}

// A link at "_update" (made while an earlier download ran, say) cannot carry
// a V2 staging file outside the game root: every create and delete of a
// staging file is proven below the root itself, not only below the state
// directory, which a link above it would still show as a plain directory.
TEST_F(Staging, ALinkAboveTheStateDirectoryIsRefused) {
  test::TempDir elsewhere;
  test::MakeDir(elsewhere / u"v2");
  std::string why;
  if (!test::MakeDirectoryLink(root / u"_update", elsewhere.path(), why)) GTEST_SKIP() << why;
  UpdateArguments v2 = args;
  v2.domain = UpdateDomain::V2;
  PendingUpdate v2_item = item;
  v2_item.url = UpdateHost::Url("/RuduVodadu/v2/releases/r1/files/Rc/pakd2.dat");
  v2_item.staging_path = root / u"_update\\v2\\staging\\r1\\Rc\\pakd2.dat";
  std::u16string error;
  EXPECT_FALSE(StageRemoteUpdate(v2, v2_item, error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  EXPECT_FALSE(StageMemoryUpdate(v2, v2_item, std::vector<uint8_t>(kContent.begin(), kContent.end()), error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  EXPECT_FALSE(test::Exists(elsewhere / u"v2\\staging"));
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(Staging, MemoryContentIsWrittenOnceAndProven) {
  const std::string envelope = "{\"schema\":1,\"keyId\":\"wutkigg-7814-x\"}";
  PendingUpdate env;
  env.path = u"@current-v2-manifest";
  env.size = envelope.size();
  env.sha256 = Sha256Of(envelope);
  env.staging_path = root / u"_update\\staging\\r1\\current.signed.json";
  std::vector<uint8_t> bytes(envelope.begin(), envelope.end());
  std::u16string error;

  std::vector<uint8_t> longer = bytes;
  longer.push_back('x');
  EXPECT_FALSE(StageMemoryUpdate(args, env, longer, error));
  EXPECT_EQ(error, u"Internal update state size is invalid.");
  EXPECT_FALSE(test::Exists(root / u"_update"));

  static int creates;
  creates = 0;
  platform::ScopedFileSystemCalls restore;
  platform::MutatingCalls().create_file = [](const std::u16string& p, platform::File& f, uint32_t& e) {
    ++creates;
    return platform::RealFileSystemCalls().create_file(p, f, e);
  };
  ASSERT_TRUE(StageMemoryUpdate(args, env, bytes, error));
  ASSERT_TRUE(StageMemoryUpdate(args, env, bytes, error));
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(test::ReadFile(env.staging_path), envelope);

  // A digest that the content does not have: the written file is deleted.
  env.sha256 = Sha256Of("other");
  EXPECT_FALSE(StageMemoryUpdate(args, env, bytes, error));
  EXPECT_EQ(error, u"Cannot persist verified update manifest staging file.");
  EXPECT_FALSE(test::Exists(env.staging_path));

  // A failing write leaves no file either.
  env.sha256 = Sha256Of(envelope);
  platform::MutatingCalls().write_file = [](platform::File&, const void*, size_t, size_t& w, uint32_t& e) {
    w = 0;
    e = platform::kErrorDiskFull;
    return false;
  };
  EXPECT_FALSE(StageMemoryUpdate(args, env, bytes, error));
  // The write's own error, with the file below the game root.
  EXPECT_EQ(error, u"Cannot persist verified update manifest staging file. (error 112 ERROR_DISK_FULL: "
                   u"_update\\staging\\r1\\current.signed.json)");
  EXPECT_FALSE(test::Exists(env.staging_path));
}

}  // namespace
