/*
 * Tests the apply step of an update transaction. Earlier tests cover classifying and locking
 * target files and checking the V2 envelope; ApplyVerifiedUpdate's tests cover its journal, the
 * order of its moves, rollback, and the hand-over to EnsureUpdateRestartSafe when something fails.
 * Game and Prepared build a game root with its state directory, and SeamRecorder sits in front of
 * the mutating file-system calls so a test can record them, fail them, refuse them or act just
 * before them. The closing sweeps stop the transaction at every recorded call, as a crash of a
 * child process or as a reported failure, and require every outcome to settle on either the old or
 * the new release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "transaction_game.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_hash.h"
#include "update_policy.h"
#include "update_recovery.h"
#include "update_state_files.h"
#include "updater_run.h"

namespace {

using test::Game;
using test::Installed;
using test::Bytes;
using test::DomainWord;
using test::kTarget;
using test::Moves;
using test::Prepared;
using test::ReadJournalError;
using test::RecordedWrites;
using test::Sha;
using test::WithoutCr;

// ---- Work items and locks -----------------------------------------------------------

TEST(QueryRegularOrMissing, ClassifiesThePath) {
  // Root() names paths below the game root. A regular file, a directory and a missing name cover
  // all three answers.
  Game g;
  test::WriteFile(g.Root(u"file"), "x");
  test::MakeDir(g.Root(u"dir"));
  // The sentinels show what the call writes: a missing path sets exists to false, and success
  // leaves error alone.
  bool exists = true;
  std::u16string error = u"untouched";
  EXPECT_TRUE(QueryRegularOrMissing(g.Root(u"missing"), exists, error));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(QueryRegularOrMissing(g.Root(u"file"), exists, error));
  EXPECT_TRUE(exists);
  EXPECT_EQ(error, u"untouched");
  // exists is reset first so that the check below proves a refused directory is not reported as
  // existing.
  exists = false;
  EXPECT_FALSE(QueryRegularOrMissing(g.Root(u"dir"), exists, error));
  EXPECT_EQ(error, u"Update transaction path uses a forbidden file type.");
  EXPECT_FALSE(exists);
}

TEST(FileMatchesEntry, ReportsTheCallersMessage) {
  Game g;
  test::WriteFile(g.Root(u"a"), "abc");
  UpdateFileEntry entry;
  entry.size = 3;
  entry.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  std::u16string error = u"untouched";
  EXPECT_TRUE(FileMatchesEntry(g.Root(u"a"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"untouched");
  test::WriteFile(g.Root(u"b"), "abd");
  // The same length with one differing byte fails only on the hash, and it reports the caller's
  // message.
  EXPECT_FALSE(FileMatchesEntry(g.Root(u"b"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"Mine.");
  error.clear();
  // A missing file is reported with the caller's message, not one of its own.
  EXPECT_FALSE(FileMatchesEntry(g.Root(u"missing"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"Mine.");
  // A size mismatch fails even though the content hashes as "abc".
  entry.size = 4;
  error.clear();
  EXPECT_FALSE(FileMatchesEntry(g.Root(u"a"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"Mine.");
}

TEST(LockAndValidateManifestTargets, HoldsTheInstalledSetAndLetsGoOnFailure) {
  Game g;
  const test::ReleaseFixture f = test::LegacyFixture();
  // The new release installed, the launcher and two more files checked.
  for (const auto& file : f.new_files) g.Put(ResolveUpdateTarget(g.args, file.path), file.content);
  LockList locks;
  std::u16string error = u"untouched";
  // With no work items, each installed target is judged and a handle is added for each.
  ASSERT_TRUE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  // One handle for each of the fixture's three manifest entries.
  EXPECT_EQ(locks.size(), 3u);
  EXPECT_EQ(error, u"untouched");
  for (const auto& file : f.new_files) EXPECT_FALSE(test::WriterCanOpen(g.Root(file.path))) << test::Narrow(file.path);
  // A second pass over the same files shares the reading.
  ASSERT_TRUE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(locks.size(), 6u);
  // CloseHandles releases every handle and empties the list, after which writers get in again.
  CloseHandles(locks);
  EXPECT_TRUE(locks.empty());
  for (const auto& file : f.new_files) EXPECT_TRUE(test::WriterCanOpen(g.Root(file.path)));

  // The third file differs: the two handles of the pass and the one the
  // caller held before all go.
  test::WriteFile(g.Root(u"spare"), "x");
  // A handle the caller already held goes into the same list before the failing pass.
  ASSERT_TRUE(LockRegularFile(g.Root(u"spare"), u"Cannot.", locks, error));
  test::WriteFile(g.Root(u"Rc\\ZONINFO.BIN"), "changed");
  // On failure the whole list is closed, the earlier 'spare' handle included, not just this pass's
  // handles.
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(error, u"Complete installed update set failed validation.");
  EXPECT_TRUE(locks.empty());
  EXPECT_TRUE(test::WriterCanOpen(g.Root(u"spare")));
  EXPECT_TRUE(test::WriterCanOpen(g.Root(u"ZodiDizorOri.exe")));
  EXPECT_TRUE(test::WriterCanOpen(g.Root(u"Rc\\PICINFO.BIN")));

  // With work items, an entry that has one is judged by its staged copy only.
  std::vector<PendingUpdate> items(1);
  // The lowercase path still pairs with the manifest's "Rc\\ZONINFO.BIN", so the matching ignores
  // case.
  items[0].path = u"rc\\zoninfo.bin";
  items[0].staging_path = g.State(u"staging\\r\\Rc\\ZONINFO.BIN");
  g.Put(items[0].staging_path, f.new_files[2].content);
  error = u"untouched";
  EXPECT_TRUE(LockAndValidateManifestTargets(g.args, f.new_manifest, &items, locks, error));
  // Only the two entries without a work item are held: their installed files.
  EXPECT_EQ(locks.size(), 2u);
  EXPECT_TRUE(test::WriterCanOpen(items[0].staging_path));  // staged copies are not held
  CloseHandles(locks);
  // A bad staged copy is reported as the staged set, even though the installed file matches.
  test::WriteFile(items[0].staging_path, "bad");
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, &items, locks, error));
  EXPECT_EQ(error, u"Complete staged update set failed validation.");
  // Puts the installed copy back so that only the removed file differs in the next case.
  test::WriteFile(g.Root(u"Rc\\ZONINFO.BIN"), f.new_files[2].content);

  // A missing installed file is the path validation's refusal.
  uint32_t last_error = 0;
  // The next pass must refuse on the missing path before it hashes anything.
  ASSERT_TRUE(platform::RemoveFile(g.Root(u"Rc\\PICINFO.BIN"), last_error));
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(error, u"Required update target is missing.");
  EXPECT_TRUE(locks.empty());
}

TEST(LockAndValidateManifestTargets, LocksBeforeItHashes) {
  // A file held by a writer, whose content also differs: a pass that hashed
  // first would report the content; this one never gets to hash it.
  Game g;
  const test::ReleaseFixture f = test::LegacyFixture();
  for (const auto& file : f.new_files) g.Put(ResolveUpdateTarget(g.args, file.path), file.content);
  test::WriteFile(g.Root(u"Rc\\PICINFO.BIN"), "changed");
  // The writer holds the file without sharing, so the lock step fails before the content is ever
  // read.
  test::ExclusiveHold writer(g.Root(u"Rc\\PICINFO.BIN"));
  ASSERT_TRUE(writer.held());
  LockList locks;
  std::u16string error;
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(error, u"Cannot lock the complete installed update set.");
  EXPECT_TRUE(locks.empty());
}

TEST(ValidateV2EnvelopeState, ChecksTheStagedOrTheInstalledEnvelope) {
  // Only a V2 game has an installed envelope, at GetInstalledV2EnvelopePath below the root.
  Game g(UpdateDomain::V2);
  const std::string bytes = "{\"envelope\":1}";
  PendingUpdate envelope;
  envelope.path = kEnvelopeItemPath;
  envelope.size = bytes.size();
  std::u16string error;
  envelope.sha256 = Sha(bytes);
  envelope.target_path = GetInstalledV2EnvelopePath(g.root);
  envelope.staging_path = g.State(u"staging\\r\\current.signed.json");
  LockList locks;
  // The true argument asks for the installed envelope to be held; with no file there, the call
  // refuses before any lock is taken.
  EXPECT_FALSE(ValidateV2EnvelopeState(g.args, envelope, nullptr, true, locks, error));
  EXPECT_EQ(error, u"Required update target is missing.");
  g.Put(envelope.target_path, bytes);
  error = u"untouched";
  // A matching installed envelope passes and leaves exactly one handle in the list.
  EXPECT_TRUE(ValidateV2EnvelopeState(g.args, envelope, nullptr, true, locks, error));
  EXPECT_EQ(error, u"untouched");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_FALSE(test::WriterCanOpen(envelope.target_path));
  // With false, the envelope is checked again without adding a handle, so the count stays at 1.
  EXPECT_TRUE(ValidateV2EnvelopeState(g.args, envelope, nullptr, false, locks, error));
  EXPECT_EQ(locks.size(), 1u);
  CloseHandles(locks);
  test::WriteFile(envelope.target_path, "other");
  // On a mismatch the handle taken for the check stays in the list, unlike
  // LockAndValidateManifestTargets, which clears its list.
  EXPECT_FALSE(ValidateV2EnvelopeState(g.args, envelope, nullptr, true, locks, error));
  EXPECT_EQ(error, u"Installed V2 manifest envelope failed validation.");
  EXPECT_EQ(locks.size(), 1u);  // handles are the caller's to close
  CloseHandles(locks);

  std::vector<PendingUpdate> items{envelope};
  // The uppercase item path still finds the envelope's work item.
  items[0].path = u"@CURRENT-V2-MANIFEST";  // found regardless of case
  g.Put(envelope.staging_path, "wrong");
  // With a work item, only the staged copy is judged, and the installed file is not held.
  EXPECT_FALSE(ValidateV2EnvelopeState(g.args, envelope, &items, true, locks, error));
  EXPECT_EQ(error, u"Staged V2 manifest envelope failed validation.");
  test::WriteFile(envelope.staging_path, bytes);
  EXPECT_TRUE(ValidateV2EnvelopeState(g.args, envelope, &items, true, locks, error));
  EXPECT_TRUE(locks.empty());  // a staged copy is never held
}

// ---- Apply --------------------------------------------------------------------------

TEST(ApplyVerifiedUpdate, InstallsEachDomainsRelease) {
  // Each domain runs on its own fresh fixture.
  for (bool v2 : {false, true}) {
    // Prepared starts from the old release installed and the new release staged. Settled compares
    // the root with the fixture's releases.
    Prepared p(v2 ? test::V2Fixture() : test::LegacyFixture());
    std::u16string error = u"untouched";
    ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
    EXPECT_EQ(error, u"untouched");
    EXPECT_EQ(p.Settled(), Installed::New);
#ifndef _WIN32
    // The replaced launcher still starts: it kept its permission bits.
    EXPECT_EQ(test::FileMode(p.g.args.launcher), 0755u);
#endif
    // The staged files went into place; only empty directories remain.
    CleanupEmptyUpdateDirectories(p.g.args);
    EXPECT_FALSE(test::Exists(p.g.State(u"staging")));
    EXPECT_FALSE(test::Exists(p.g.State(u"backup")));
    EXPECT_TRUE(test::Exists(p.g.State(u"highest-sequence.txt")));
  }
}

TEST(ApplyVerifiedUpdate, JournalsEveryItemAndMovesTheLauncherLast) {
  Prepared p(test::LegacyFixture());
  test::SeamRecorder recorder;
  // KeepData keeps the bytes written through the seam, so RecordedWrites can return the journal
  // text.
  recorder.KeepData(true);
  std::u16string error;
  ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  // Flag 1 marks a file that existed and gets a backup, and 0 marks a new file. The launcher comes
  // last.
  const std::string items = "1\tRc\\PICINFO.BIN\r\n0\tRc\\ZONINFO.BIN\r\n1\tZodiDizorOri.exe\r\n";
  // The same item list is written twice, first as PENDING and then as COMMITTED. The header
  // carries sequence 5 and the release id.
  EXPECT_EQ(RecordedWrites(recorder, JournalPath(p.g.args) + u".tmp"),
            "|VARN1\tPENDING\t5\t2026.05.01\r\n" + items + "|VARN1\tCOMMITTED\t5\t2026.05.01\r\n" + items);
  const std::string s = "_update\\staging\\2026.05.01\\", b = "_update\\backup\\2026.05.01\\";
  const std::string journal = "_update\\transaction-state.txt";
  // Each installed file keeps its name: its backup is a second name (a hard
  // link), and the staged file replaces it in one move.
  std::vector<std::string> expected = {
      journal + ".tmp -> " + journal,
      "Rc\\PICINFO.BIN => " + b + "Rc\\PICINFO.BIN",
      s + "Rc\\PICINFO.BIN -> Rc\\PICINFO.BIN",
      s + "Rc\\ZONINFO.BIN -> Rc\\ZONINFO.BIN",  // new: no backup
      "ZodiDizorOri.exe => " + b + "ZodiDizorOri.exe",
      s + "ZodiDizorOri.exe -> ZodiDizorOri.exe",
      journal + ".tmp -> " + journal,
      "_update\\highest-sequence.txt.tmp -> _update\\highest-sequence.txt",
  };
  // The backups are deleted, then the journal, each moved aside first.
  for (const std::string& deleted : {b + "Rc\\PICINFO.BIN", b + "ZodiDizorOri.exe", journal})
    for (const std::string& call : test::Deletion(deleted)) expected.push_back(call);
  // The full list of calls, links included, must match exactly: the PENDING journal, each item's
  // backup and commit, the COMMITTED journal, the sequence file, then the deletions.
  EXPECT_EQ(Moves(recorder, p.g.root, true), expected);

}

TEST(ApplyVerifiedUpdate, CommitsTheV2EnvelopeAfterTheFilesAndTheLauncherLast) {
  Prepared p(test::V2Fixture());
  test::SeamRecorder recorder;
  recorder.KeepData(true);
  std::u16string error;
  ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  const std::string bundle = "_zada_doda_zavedo\\bin\\fedcba9876543210-fedcba9876543210-fedcba9876543210\\";
  // Installed files, new files and the bundle's three new files come first. The envelope item and
  // then the launcher follow.
  const std::string items = "1\tRc\\pakd2.dat\r\n1\tRc\\pakd3.dat\r\n0\tRc\\pakd4.dat\r\n1\tRc\\KMQ.dll\r\n"
                            "0\tRc\\gfxdw.dll\r\n0\t" + bundle + "ZadaDodaZavedo.exe\r\n0\t" + bundle +
                            "ZadaDodaZavedo.Hook.dll\r\n0\t" + bundle + "ZadaDodaZavedo.TlsBackend.dll\r\n"
                            "1\t@current-v2-manifest\r\n1\tZodiDizorOri.exe\r\n";
  EXPECT_EQ(RecordedWrites(recorder, JournalPath(p.g.args) + u".tmp"),
            "|VARN1\tPENDING\t42\tv2-2026.05.01\r\n" + items + "|VARN1\tCOMMITTED\t42\tv2-2026.05.01\r\n" + items);
  const std::vector<std::string> moves = Moves(recorder, p.g.root);
  // The last moves of the transaction, before the COMMITTED journal's.
  const auto committed =
      std::find(moves.begin() + 1, moves.end(), "_update\\v2\\transaction-state.txt.tmp -> _update\\v2\\transaction-state.txt");
  // At least two moves must come before the COMMITTED rename, so that indexing back by two stays
  // inside the vector.
  ASSERT_GE(committed - moves.begin(), 2);
  // The envelope is committed after every file and just before the launcher.
  EXPECT_EQ(committed[-2], "_update\\v2\\staging\\v2-2026.05.01\\current.signed.json -> "
                           "_update\\v2\\current.signed.json");
  EXPECT_EQ(committed[-1], "_update\\v2\\staging\\v2-2026.05.01\\ZodiDizorOri.exe -> ZodiDizorOri.exe");
  EXPECT_EQ(p.Settled(), Installed::New);
}

TEST(ApplyVerifiedUpdate, ReplacesTheLauncherNamedOnTheCommandLine) {
  Game g;
  // The launcher lives in a subdirectory under a name of its own. The manifest still names it at
  // the root, in a different case.
  g.args.launcher = g.Root(u"bin\\Start.exe");
  g.Put(g.args.launcher, "old launcher");
  g.Put(g.Root(u"Rc\\PICINFO.BIN"), "old picinfo");
  const std::vector<test::ReleaseFile> files = {{u"zodidizorori.EXE", "new launcher"},
                                                {u"Rc\\PICINFO.BIN", "new picinfo"}};
  const std::string envelope =
      test::SignEnvelope(test::ManifestPayload(UpdateDomain::Legacy, "r2", 2, files));
  const UpdateManifest manifest = test::ParseEnvelope(envelope, UpdateDomain::Legacy);
  for (const auto& file : files) g.Put(g.State(u"staging\\r2\\" + file.path), file.content);
  test::SeamRecorder recorder;
  std::u16string error;
  ASSERT_TRUE(ApplyVerifiedUpdate(g.args, manifest, Bytes(envelope), error)) << test::Narrow(error);
  EXPECT_EQ(test::ReadFile(g.args.launcher), "new launcher");
  EXPECT_EQ(test::ReadFile(g.Root(u"Rc\\PICINFO.BIN")), "new picinfo");
  // The manifest's spelling of the launcher creates no file at the root.
  EXPECT_FALSE(test::Exists(g.Root(u"ZodiDizorOri.exe")));
  const std::vector<std::string> moves = Moves(recorder, g.root);
  const auto committed =
      std::find(moves.begin() + 1, moves.end(), "_update\\transaction-state.txt.tmp -> _update\\transaction-state.txt");
  ASSERT_GE(committed - moves.begin(), 1);
  // The staged file keeps the manifest's spelling, is moved onto the command line's launcher, and
  // is still the last item.
  EXPECT_EQ(committed[-1], "_update\\staging\\r2\\zodidizorori.EXE -> bin\\Start.exe");
}

TEST(ApplyVerifiedUpdate, MatchingFilesWriteOnlyTheSequence) {
  for (bool v2 : {false, true}) {
    const test::ReleaseFixture f = v2 ? test::V2Fixture() : test::LegacyFixture();
    Game g(f.domain);
    for (const auto& file : f.new_files) g.Put(ResolveUpdateTarget(g.args, file.path), file.content);
    // In V2 the envelope is part of the target state, so it must be installed too for nothing to
    // need replacing.
    if (v2) g.Put(GetInstalledV2EnvelopePath(g.root), f.new_envelope);
    // Sequence 4 is below the fixture's, so applying again must still raise it.
    g.Put(g.State(u"highest-sequence.txt"), "4\r\n");
    const test::TreeSnapshot before = test::SnapshotTree(g.tmp.path());
    test::SeamRecorder recorder;
    std::u16string error;
    ASSERT_TRUE(ApplyVerifiedUpdate(g.args, f.new_manifest, Bytes(f.new_envelope), error)) << test::Narrow(error);
    const std::u16string sequence = g.State(u"highest-sequence.txt");
    EXPECT_FALSE(recorder.records().empty());
    // Every recorded call touches only the sequence file's temporary, the state directory, or a
    // move onto the sequence file.
    for (const auto& r : recorder.records())
      EXPECT_TRUE(r.path == sequence + u".tmp" || r.path == g.State() || r.second == sequence)
          << test::DescribeSeamRecord(r);
    const std::string state = v2 ? "game\\_update\\v2\\" : "game\\_update\\";
    // Apart from the sequence file, the whole temporary tree, state included, is unchanged.
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(g.tmp.path())), "~ " + state + "highest-sequence.txt\n");
    EXPECT_EQ(test::ReadFile(sequence), std::to_string(f.new_sequence) + "\r\n");
  }
}

// The installed sequence is 5 in all of these cases. UINT64_MAX parses and counts as newer, while
// one more than it overflows and is refused as malformed. Zero, signs other than '+', extra tokens
// and extra lines are malformed. Surrounding blanks and a missing or LF-only line end are
// accepted. A line of 93 bytes is read whole, and one of 98 is not.
TEST(ApplyVerifiedUpdate, ComparesWithTheInstalledSequenceBeforeAnyDownload) {
  const struct {
    std::string content;  // of highest-sequence.txt; "<dir>" a directory, "<held>" held by a writer
    std::u16string message;  // "" = the update goes ahead
  } cases[] = {
      {"6\r\n", u"Signed manifest sequence is older than the installed sequence."},
      {"18446744073709551615", u"Signed manifest sequence is older than the installed sequence."},
      {"0\r\n", u"Installed update sequence state is malformed."},
      {"4 5\r\n", u"Installed update sequence state is malformed."},
      {"4\r\n5\r\n", u"Installed update sequence state is malformed."},
      {"4\r\n\r\n", u"Installed update sequence state is malformed."},
      {"", u"Installed update sequence state is malformed."},
      {"\r\n", u"Installed update sequence state is malformed."},
      {"four\r\n", u"Installed update sequence state is malformed."},
      {"4x\r\n", u"Installed update sequence state is malformed."},
      {"-4\r\n", u"Installed update sequence state is malformed."},
      {"18446744073709551616\r\n", u"Installed update sequence state is malformed."},
      {std::string(95, ' ') + "4\r\n", u"Installed update sequence state is malformed."},  // beyond one line read
      {"<dir>", u"Installed update sequence state is invalid."},
      {"<held>", u"Cannot read installed update sequence state."},
      {"5\r\n", u""},  // the same sequence is applied again
      {"4", u""},
      {" 4 \t\r\n", u""},
      {"+4\n", u""},
      {std::string(90, ' ') + "4\r\n", u""},
  };
  for (const auto& c : cases) {
    Prepared p(test::LegacyFixture());
    const std::u16string sequence = p.g.State(u"highest-sequence.txt");
    uint32_t last_error = 0;
    // Any sequence file the fixture wrote goes first; the result is ignored because the file may
    // not exist.
    platform::RemoveFile(sequence, last_error);
    std::unique_ptr<test::ExclusiveHold> hold;
    if (c.content == "<dir>") {
      test::MakeDir(sequence);
    } else {
      // The held case writes a valid older sequence, so only the writer's hold can cause the
      // refusal.
      test::WriteFile(sequence, c.content == "<held>" ? std::string("4\r\n") : c.content);
      if (c.content == "<held>") {
        hold.reset(new test::ExclusiveHold(sequence));
        ASSERT_TRUE(hold->held());
      }
    }
    const test::TreeSnapshot before = test::SnapshotTree(p.g.tmp.path());
    std::u16string error;
    size_t calls;
    bool ok;
    {
      test::SeamRecorder recorder;
      ok = p.Apply(error);
      calls = recorder.count();
    }
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << c.content << ": " << test::Narrow(error);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.message) << "sequence file: " << c.content;
      // Every refusal comes before the first mutating call, so the disk is left exactly as it was.
      EXPECT_EQ(calls, 0u) << c.content;
      EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(p.g.tmp.path())), "") << c.content;
    }
  }
}

TEST(ApplyVerifiedUpdate, RefusesBadTransactionMetadataBeforeAnyDownload) {
  const test::ReleaseFixture legacy = test::LegacyFixture();
  const test::ReleaseFixture v2 = test::V2Fixture();
  const std::u16string kMeta = u"Update transaction metadata is invalid.";
  const std::u16string kFile = u"Update transaction file metadata is invalid.";
  // The manifest is taken by value, so each case changes its own copy.
  auto with = [](UpdateManifest m, const std::function<void(UpdateManifest&)>& change) {
    change(m);
    return m;
  };
  UpdateManifest many = legacy.new_manifest;
  while (many.files.size() < 65) many.files.push_back(many.files[0]);
  const struct {
    const test::ReleaseFixture* fixture;
    UpdateManifest manifest;
    std::u16string message;
    // reached is the index of the refused entry.
    size_t reached;  // entries before the refusal
  } cases[] = {
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.domain = UpdateDomain::V2; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.release_id = "r1."; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.release_id = "..."; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.release_id = "a/b"; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.sequence = 0; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files.clear(); }), kMeta, 0},
      {&legacy, many, kMeta, 0},
      {&v2, with(v2.new_manifest, [](UpdateManifest& m) { m.files.pop_back(); }),
       u"V2 manifest does not describe the complete target state.", 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[2].size = 0; }), kFile, 2},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[2].size = 134217729; }), kFile, 2},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[1].sha256[5] = 'A'; }), kFile, 1},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[1].sha256.pop_back(); }), kFile, 1},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[0].path = u"Rc\\pakd2.dat"; }), kFile, 0},
      {&v2, with(v2.new_manifest, [](UpdateManifest& m) { m.files[6].size = 0; }), kFile, 6},
  };
  for (const auto& c : cases) {
    // With false, the new release is not staged; the loop below stages only the entries before the
    // refused one.
    Prepared p(*c.fixture, false);
    // Entries before the refused one are staged as they are reached.
    for (size_t i = 0; i < c.reached; ++i) {
      const auto& file = c.fixture->new_files[i];
      // Staging lives under the release id, so a case with a changed id stages under that id.
      p.g.Put(p.g.State(u"staging\\" + test::Widen(c.manifest.release_id) + u"\\" + file.path), file.content);
    }
    const test::TreeSnapshot staged = test::SnapshotTree(p.g.tmp.path());
    std::u16string error;
    size_t calls;
    {
      test::SeamRecorder recorder;
      EXPECT_FALSE(p.Apply(c.manifest, error));
      calls = recorder.count();
    }
    EXPECT_EQ(error, c.message) << c.manifest.release_id << " " << c.manifest.files.size();
    // No refusal reaches a seam call, and the entries already staged stay where they are.
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(test::DiffTrees(staged, test::SnapshotTree(p.g.tmp.path())), "");
  }
}

TEST(ApplyVerifiedUpdate, ASecondMoveFailureRestoresTheItemsInReverse) {
  Prepared p(test::LegacyFixture());
  const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
  test::SeamRecorder recorder;
  // Failing the launcher's commit move, the last item, forces a rollback of both earlier items.
  recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
    return r.call == test::SeamCall::Move && r.path == staged_launcher;
  });
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  std::vector<std::u16string> paths;
  // WithoutSystemErrors strips each "(error …: path)" part and collects the paths, which are
  // relative to the game root.
  EXPECT_EQ(test::WithoutSystemErrors(error, &paths), u"Cannot commit staged update file.");
  EXPECT_EQ(paths, std::vector<std::u16string>{p.g.args.launcher.substr(p.g.root.size() + 1)});
  const std::vector<std::string> calls = Moves(recorder, p.g.root, true);
  const std::string s = "_update\\staging\\2026.05.01\\", b = "_update\\backup\\2026.05.01\\";
  // The launcher was never replaced: its backup, a second name of it, goes.
  // The new file leaves through the staging tree; the replaced one comes back.
  std::vector<std::string> expected;
  auto add = [&](const std::vector<std::string>& more) { expected.insert(expected.end(), more.begin(), more.end()); };
  add(test::Deletion(b + "ZodiDizorOri.exe"));
  add({"Rc\\ZONINFO.BIN -> " + s + "Rc\\ZONINFO.BIN"});
  add(test::Deletion(s + "Rc\\ZONINFO.BIN"));
  add({b + "Rc\\PICINFO.BIN -> Rc\\PICINFO.BIN"});
  add(test::Deletion("_update\\transaction-state.txt"));
  ASSERT_GE(calls.size(), expected.size());
  // Only the tail of the recorded calls is compared: the rollback after the failed move.
  EXPECT_EQ(std::vector<std::string>(calls.end() - expected.size(), calls.end()), expected);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

// Windows refuses to delete or replace a read-only file (Wine and POSIX do not,
// so the seam refuses as Windows would). The updater clears the attribute
// only on what it owns: the file it replaces, just before, and its backups;
// the new file takes the old one's attribute, and a rollback restores it.
TEST(ApplyVerifiedUpdate, ReadOnlyFilesAreReplacedAndStayReadOnly) {
  for (bool fail_last : {false, true}) {
    SCOPED_TRACE(fail_last ? "the launcher's replace fails: rolled back" : "installed");
    Prepared p(test::LegacyFixture(), false);
    const std::u16string launcher = p.g.args.launcher, picinfo = p.g.Root(u"Rc\\PICINFO.BIN");
    uint32_t last_error = 0;
    // Read-only is set before staging, so both the backups and the snapshot that Settled compares
    // against see it.
    ASSERT_TRUE(platform::SetReadOnly(launcher, true, last_error));
    ASSERT_TRUE(platform::SetReadOnly(picinfo, true, last_error));
    test::PreStageNewRelease(p.f, p.g.args);
    // The snapshot is retaken so that Settled compares with the read-only state.
    p.before = test::SnapshotTree(p.g.root);
    const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
    std::u16string error;
    {
      test::SeamRecorder recorder;
      // WindowsRefusal makes the seam refuse deletes and replaces of read-only files on every
      // platform.
      recorder.RefuseWhen(test::WindowsRefusal);
      if (fail_last)
        recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
          return r.call == test::SeamCall::Move && r.path == staged_launcher;
        });
      EXPECT_EQ(p.Apply(error), !fail_last) << test::Narrow(error);
    }
    EXPECT_EQ(p.Settled(), fail_last ? Installed::Old : Installed::New);
    // Both files stay read-only whether the new copy replaced them or the rollback brought the old
    // ones back.
    for (const auto& path : {launcher, picinfo})
      EXPECT_NE(platform::ReadAttributes(path, last_error) & platform::kAttrReadOnly, 0u) << test::Narrow(path);
    if (!fail_last) {  // a new file is created writable
      EXPECT_EQ(platform::ReadAttributes(p.g.Root(u"Rc\\ZONINFO.BIN"), last_error) & platform::kAttrReadOnly, 0u);
    }
  }
}

// A volume without hard links (FAT, exFAT): every backup is a flushed copy,
// written under a temporary name and moved into place whole.
TEST(ApplyVerifiedUpdate, WithoutHardLinksBackupsAreCopies) {
  for (bool fail_last : {false, true}) {
    SCOPED_TRACE(fail_last ? "the launcher's replace fails: rolled back" : "installed");
    Prepared p(test::LegacyFixture());
    const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
    const std::u16string backup = p.g.State(u"backup\\2026.05.01\\ZodiDizorOri.exe");
    std::u16string error;
    test::SeamRecorder recorder;
    // NoHardLinksRefusal refuses every link, so each backup must be made by copying.
    recorder.RefuseWhen(test::NoHardLinksRefusal);
    if (fail_last)
      recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
        return r.call == test::SeamCall::Move && r.path == staged_launcher;
      });
    EXPECT_EQ(p.Apply(error), !fail_last) << test::Narrow(error);
    const std::vector<std::string> moves = Moves(recorder, p.g.root);
    // The launcher's backup copy is found as a ".tmp" file moved onto its final name, in both
    // outcomes.
    EXPECT_NE(std::find(moves.begin(), moves.end(),
                        test::Narrow(backup.substr(p.g.root.size() + 1)) + ".tmp -> " +
                            test::Narrow(backup.substr(p.g.root.size() + 1))),
              moves.end());
    EXPECT_EQ(p.Settled(), fail_last ? Installed::Old : Installed::New);
  }
}

// Another program holds an installed file without sharing when its backup is
// made: the link is refused with ERROR_SHARING_VIOLATION. The volume has
// links, so no copy is tried (it would meet the same holder), and the log
// names the held file, not a copy below the backup tree.
TEST(ApplyVerifiedUpdate, AHeldFileIsNamedAndNotCopiedForItsBackup) {
  Prepared p(test::LegacyFixture());
  const std::u16string picinfo = p.g.Root(u"Rc\\PICINFO.BIN");
  std::u16string error;
  test::SeamRecorder recorder;
  // HeldFileRefusal refuses only what touches this path, as a sharing holder would.
  recorder.RefuseWhen(test::HeldFileRefusal(picinfo));
  EXPECT_FALSE(p.Apply(error));
  std::vector<std::u16string> paths;
  EXPECT_EQ(test::WithoutSystemErrors(error, &paths), u"Cannot move current file to update backup.");
  EXPECT_EQ(paths, std::vector<std::u16string>{u"Rc\\PICINFO.BIN"});
#ifdef _WIN32
  EXPECT_NE(error.find(u"(error 32 ERROR_SHARING_VIOLATION: "), std::u16string::npos) << test::Narrow(error);
#endif
  const std::u16string backups = p.g.State(u"backup\\");
  // No file was created below the backup tree, which shows that no copy was tried as a fallback.
  for (const auto& r : recorder.records())
    EXPECT_FALSE(r.call == test::SeamCall::Create && r.path.rfind(backups, 0) == 0)
        << "a copy was tried: " << test::DescribeSeamRecord(r);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

// An antivirus program quarantines a staged file between its check and its
// move (it vanishes), or refuses it with ERROR_VIRUS_INFECTED or
// ERROR_VIRUS_DELETED: the log names the staged file, the symbol and the
// antivirus as the likely cause, and the update is rolled back.
TEST(ApplyVerifiedUpdate, AStagedFileTakenByAnAntivirusIsNamedWithTheLikelyCause) {
  struct Case {
    const char* name;
    bool vanishes;
    // A code of 0 means the staged file is deleted just before the move, so the real move fails on
    // its own.
    uint32_t code;  // the move's failure; 0: the move itself meets the missing file
    const char16_t* suffix;
  };
  const Case cases[] = {
      {"quarantined before the move", true, 0, u"(error 2 ENOENT: "},
      {"quarantined, the move refused", true, platform::kErrorVirusInfected, u"(error 225 ERROR_VIRUS_INFECTED: "},
      {"refused as deleted", false, platform::kErrorVirusDeleted, u"(error 226 ERROR_VIRUS_DELETED: "},
  };
  const std::u16string hint =
      u" Likely cause: an antivirus program quarantined or refused the staged file; restore it from the quarantine "
      u"or exclude the game folder.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p(test::LegacyFixture());
    const std::u16string staged = p.g.State(u"staging\\2026.05.01\\Rc\\PICINFO.BIN");
    std::u16string error;
    {
      test::SeamRecorder recorder;
      auto is_move = [&](const test::SeamRecord& r) { return r.call == test::SeamCall::Move && r.path == staged; };
      if (c.code) {
        // The move fails with the given code; QuarantineFailedMoves decides whether the staged
        // file also disappears.
        recorder.FailWith(c.code);
        recorder.QuarantineFailedMoves(c.vanishes);
        recorder.FailWhen([&](size_t, const test::SeamRecord& r) { return is_move(r); });
      } else {
        recorder.BeforeEachCall([&](size_t, const test::SeamRecord& r) {
          // The file vanishes between the check and the move, so the error comes from the platform
          // itself.
          if (is_move(r)) test::RemoveFile(staged);
        });
      }
      EXPECT_FALSE(p.Apply(error));
    }
    std::u16string suffix = c.suffix;
#ifdef _WIN32
    // Windows reports a missing file as ERROR_FILE_NOT_FOUND rather than ENOENT.
    if (!c.code) suffix = u"(error 2 ERROR_FILE_NOT_FOUND: ";
#endif
    // The exact text is checked: the message, the system error, the staged path relative to the
    // root, then the hint.
    EXPECT_EQ(error, u"Cannot commit staged update file. " + suffix + u"_update\\staging\\2026.05.01\\Rc\\PICINFO.BIN)" + hint);
    EXPECT_EQ(test::Exists(staged), !c.vanishes);
    EXPECT_EQ(p.Settled(), Installed::Old);
  }
}

// A file left at a backup path by an earlier run must not be taken for this
// transaction's backup: a rollback would move it over the installed launcher.
TEST(ApplyVerifiedUpdate, ALeftoverBackupIsClearedBeforeTheJournal) {
  Prepared p(test::LegacyFixture());
  const std::u16string leftover = p.g.State(u"backup\\2026.05.01\\ZodiDizorOri.exe");
  // The stale file sits exactly where this release's launcher backup will go.
  ASSERT_TRUE(EnsureUpdateDirectory(p.g.State(u"backup\\2026.05.01")));
  test::WriteFile(leftover, "STALE");
  const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
  test::SeamRecorder recorder;
  // Failing the launcher's commit forces a rollback, the step that would act on a wrong backup.
  recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
    return r.call == test::SeamCall::Move && r.path == staged_launcher;
  });
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  std::vector<std::u16string> paths;
  EXPECT_EQ(test::WithoutSystemErrors(error, &paths), u"Cannot commit staged update file.");
  EXPECT_EQ(paths, std::vector<std::u16string>{p.g.args.launcher.substr(p.g.root.size() + 1)});
  // The stale file is gone and the old launcher is back, so the rollback used this transaction's
  // own backup.
  EXPECT_FALSE(test::Exists(leftover));
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, AFailedRollbackIsReportedAndFinishedByRecovery) {
  Prepared p(test::LegacyFixture());
  const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
  std::u16string error;
  {
    test::SeamRecorder recorder;
    bool failing = false;
    // The launcher's commit fails, and so does every move and deletion after it.
    recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
      // Once the launcher's move has been seen, failing stays set, so every later move and delete
      // fails.
      failing = failing || (r.call == test::SeamCall::Move && r.path == staged_launcher);
      return failing && (r.call == test::SeamCall::Move || r.call == test::SeamCall::Delete);
    });
    EXPECT_FALSE(p.Apply(error));
  }
  // Not restored names the item that failed first; the others follow in reverse order of their
  // commits.
  EXPECT_EQ(test::WithoutSystemErrors(error),
            u"Cannot commit staged update file. Rollback failed: Cannot restore an interrupted update backup."
            u" Not restored: ZodiDizorOri.exe. Also not restored: Rc\\ZONINFO.BIN, Rc\\PICINFO.BIN.");
  JournalState journal;
  // The journal stays readable and PENDING, which leaves recovery free to roll back.
  ASSERT_EQ(ReadJournalError(p.g, &journal), u"");
  EXPECT_FALSE(journal.committed);
  error = u"untouched";
  // A later recovery, with nothing failing, finishes the rollback to the old release.
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, AForeignFileAtANewTargetStopsTheCommitAndIsKept) {
  Prepared p(test::LegacyFixture());
  const std::u16string zoninfo = p.g.Root(u"Rc\\ZONINFO.BIN");
  std::u16string error;
  {
    test::SeamRecorder recorder;
    bool planted = false;
    recorder.BeforeEachCall([&](size_t, const test::SeamRecord& r) {
      // The foreign file is planted while PICINFO's backup is linked, before the new ZONINFO would
      // be moved in.
      if (!planted && r.call == test::SeamCall::Link && r.second == p.g.State(u"backup\\2026.05.01\\Rc\\PICINFO.BIN")) {
        planted = true;
        test::WriteFile(zoninfo, "somebody else's");
      }
    });
    EXPECT_FALSE(p.Apply(error));
  }
  // The rollback will not remove a file at a new target that it cannot tell is its own.
  EXPECT_EQ(error,
            u"Update transaction paths changed before commit. Rollback failed: Interrupted new update file state is "
            u"ambiguous. Not restored: Rc\\ZONINFO.BIN.");
  EXPECT_EQ(test::ReadFile(zoninfo), "somebody else's");
  // Recovery refuses for the same reason and keeps the journal, so the foreign file survives.
  EXPECT_FALSE(EnsureUpdateRestartSafe(p.g.args, error));
  EXPECT_EQ(error, u"Interrupted new update file state is ambiguous. Not restored: Rc\\ZONINFO.BIN.");
  EXPECT_TRUE(test::Exists(JournalPath(p.g.args)));
  EXPECT_EQ(test::ReadFile(zoninfo), "somebody else's");
  // Removed by hand, the rest is undone.
  uint32_t last_error = 0;
  // Once the foreign file is gone, the PENDING journal can be rolled back.
  ASSERT_TRUE(platform::RemoveFile(zoninfo, last_error));
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, ASequenceWriteFailureAfterTheCommitPointIsFinishedByRecovery) {
  Prepared p(test::LegacyFixture());
  const std::u16string sequence_tmp = p.g.State(u"highest-sequence.txt.tmp");
  std::u16string error;
  {
    test::SeamRecorder recorder;
    recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
      // The sequence file is written after the COMMITTED journal, so this failure comes after the
      // commit point.
      return r.call == test::SeamCall::Create && r.path == sequence_tmp;
    });
    EXPECT_FALSE(p.Apply(error));
  }
  EXPECT_EQ(test::WithoutSystemErrors(error), u"Cannot create update transaction state.");
  JournalState journal;
  ASSERT_EQ(ReadJournalError(p.g, &journal), u"");
  // The journal stays COMMITTED, the new files are in place, a backup remains, and the sequence is
  // still 4.
  EXPECT_TRUE(journal.committed);
  for (const auto& file : p.f.new_files) EXPECT_EQ(test::ReadFile(p.g.Root(file.path)), file.content);
  EXPECT_TRUE(test::Exists(p.g.State(u"backup\\2026.05.01\\ZodiDizorOri.exe")));
  EXPECT_EQ(test::ReadFile(p.g.State(u"highest-sequence.txt")), "4\r\n");
  // Recovery finishes the committed transaction instead of rolling it back.
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::New);
}

TEST(ApplyVerifiedUpdate, ACommittedJournalThatFailedAfterItsRenameNeverSurvivesTheRollback) {
  // The COMMITTED journal is renamed into place, then its directory flush
  // fails: the write reports failure and the transaction rolls back. Should
  // the rollback stop half-way, the journal on disk must say PENDING, or the
  // next recovery would "finish" a half-restored installation.
  Prepared p(test::LegacyFixture());
  const std::u16string journal_tmp = JournalPath(p.g.args) + u".tmp";
  std::u16string error;
  {
    test::SeamRecorder recorder;
    int journal_moves = 0;
    bool rolling_back = false;
    recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
      // The second rename of the journal's temporary file is the COMMITTED one, and it is allowed
      // through.
      if (r.call == test::SeamCall::Move && r.path == journal_tmp && ++journal_moves == 2) return false;
      // Only the first directory flush after it fails; rolling_back keeps later flushes from
      // failing.
      if (journal_moves == 2 && r.call == test::SeamCall::FlushDirectory && !rolling_back) {
        rolling_back = true;
        return true;
      }
      // The first restore of the rollback fails too.
      return journal_moves == 3 && r.call == test::SeamCall::Move && r.path != journal_tmp;
    });
    EXPECT_FALSE(p.Apply(error));
  }
  EXPECT_EQ(test::WithoutSystemErrors(error),
            u"Cannot persist update transaction state. Rollback failed: Cannot restore an interrupted update backup."
            u" Not restored: ZodiDizorOri.exe. Also not restored: Rc\\ZONINFO.BIN, Rc\\PICINFO.BIN.");
  JournalState journal;
  ASSERT_EQ(ReadJournalError(p.g, &journal), u"");
  // The journal on disk must read PENDING, so recovery restores the old release instead of
  // finishing the new one.
  EXPECT_FALSE(journal.committed);
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, RefusesToOverwriteAnUnrecoveredJournal) {
  Prepared p(test::LegacyFixture());
  // A PENDING journal left on disk blocks a new transaction.
  test::WriteFile(JournalPath(p.g.args), "VARN1\tPENDING\t3\tr3\r\n1\tZodiDizorOri.exe\r\n");
  const test::TreeSnapshot before = test::SnapshotTree(p.g.tmp.path());
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  EXPECT_EQ(error, u"Update transaction state remains after recovery.");
  // The refusal leaves every file, the old journal included, untouched.
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(p.g.tmp.path())), "");
}

TEST(ApplyVerifiedUpdate, AStateDirectoryBehindALinkIsRefused) {
  Prepared p(test::V2Fixture());
  // _update leads out of the game root; its v2 directory there is real.
  const std::u16string elsewhere = p.g.tmp / u"elsewhere";
  test::MakeDir(elsewhere);
  test::MakeDir(elsewhere + u"\\v2");
  // A sequence below the fixture's in the linked tree means a sequence check would let the apply
  // go ahead.
  test::WriteFile(elsewhere + u"\\v2\\highest-sequence.txt", "41\r\n");
  test::RemoveTreeContents(p.g.Root(u"_update"));
  uint32_t last_error = 0;
  ASSERT_TRUE(platform::DeleteDirectory(p.g.Root(u"_update"), last_error));
  std::string why;
  // Making a directory link needs rights that a test run may not have.
  if (!test::MakeDirectoryLink(p.g.Root(u"_update"), elsewhere, why)) GTEST_SKIP() << why;
  const test::TreeSnapshot before = test::SnapshotTree(elsewhere);
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  // A journal there is not acted on either.
  test::WriteFile(elsewhere + u"\\v2\\transaction-state.txt", "VARN1\tPENDING\t42\tr\r\n0\tRc\\pakd4.dat\r\n");
  EXPECT_FALSE(EnsureUpdateRestartSafe(p.g.args, error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  test::TreeSnapshot after = test::SnapshotTree(elsewhere);
  // The journal the test wrote itself is dropped before the comparison.
  after.erase(u"v2\\transaction-state.txt");
  EXPECT_EQ(test::DiffTrees(before, after), "");
  CleanupEmptyUpdateDirectories(p.g.args);
}

TEST(ApplyVerifiedUpdate, AnotherProcessCanReadButNotChangeTheHeldFiles) {
  Prepared p(test::LegacyFixture(true));  // Rc\PICINFO.BIN stays as it is
  const std::u16string unchanged = p.g.Root(u"Rc\\PICINFO.BIN");
  const std::u16string launcher = p.g.args.launcher;
  // The probe runs as a separate process, so it meets the handles as another program would.
  auto probe = [](const std::u16string& path) {
    std::string out, err;
    const int code = test::RunProcess(test::ProgramPath("file_probe"), {test::External(path)}, &out, &err);
    return code == 0 ? WithoutCr(out) : "probe failed " + std::to_string(code) + ": " + err;
  };
  std::string during_pending, during_commit;
  {
    test::SeamRecorder recorder;
    int journal_writes = 0;
    recorder.BeforeEachCall([&](size_t, const test::SeamRecord& r) {
      // Only creations of the journal's temporary file trigger a probe: the first is the PENDING
      // journal, the second the COMMITTED one.
      if (r.call != test::SeamCall::Create || r.path != JournalPath(p.g.args) + u".tmp") return;
      // Before the PENDING journal: the unchanged files are held (first
      // validation); before the COMMITTED one: every installed file is.
      if (++journal_writes == 1)
        during_pending = probe(unchanged);
      else if (journal_writes == 2)
        during_commit = probe(launcher);
    });
    std::u16string error;
    ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  }
#ifdef _WIN32
  const std::string held = "write denied\nmove denied\ndelete denied\n";
  const std::string free = "write ok\nmove ok\n";
#else
  // Advisory: a cooperating writer sees the lock; moves are not kept out.
  const std::string held = "write denied\n";
  const std::string free = "write ok\n";
#endif
  EXPECT_EQ(during_pending, "read ok 70000\n" + held);
  EXPECT_EQ(during_commit, "read ok 3500\n" + held);
  // After the apply, every handle is released and the launcher is free.
  EXPECT_EQ(probe(launcher), "read ok 3500\n" + free);
  EXPECT_EQ(p.Settled(), Installed::New);
}

// ---- The proof: crash points and failure points ----------------------------------------
//
// Every mutating file-system call of a transaction goes through the fault
// seam, so a transaction can be stopped at each of them. A crash point ends a
// child process right before the call, leaving the disk as it is; recovery
// then runs in a fresh process. A failure point makes the call report an
// error and lets the transaction go on. Under Wine a flush is no durability:
// there the sweeps prove what a crashed process leaves, not a power cut.

struct ChildRun {
  int code = -1;
  std::string out, err;
  size_t calls = 0;
  std::string result;  // "ok" or "failed <message>"
};

// One game root with the fixture's old release and the new release staged,
// restored to exactly that before every run.
struct Sweep {
  explicit Sweep(UpdateDomain domain)
      : f(domain == UpdateDomain::V2 ? test::V2Fixture() : test::LegacyFixture()),
        root(tmp / u"game"),
        envelope_file(tmp / u"new.signed.json"),
        record_file(tmp / u"calls.txt") {
    test::MakeDir(root);
    args = test::ArgsFor(root, domain);
    test::InstallOldRelease(f, args);
    test::PreStageNewRelease(f, args);
    initial = test::SnapshotTree(root);
    test::WriteFile(envelope_file, f.new_envelope);
  }

  void Reset() { test::RestoreTree(root, initial); }

  // The arguments are the mode, the domain word, the root and, for apply, the envelope file,
  // optionally followed by --crash-at n and --record file. A crash_at of 0 lets the run go
  // through.
  ChildRun Child(bool apply, size_t crash_at, bool record = false) {
    std::vector<std::u16string> words = {apply ? u"apply" : u"recover", test::Widen(DomainWord(args.domain)),
                                         test::External(root)};
    if (apply) words.push_back(test::External(envelope_file));
    if (crash_at) words.insert(words.end(), {u"--crash-at", test::Widen(std::to_string(crash_at))});
    if (record) words.insert(words.end(), {u"--record", test::External(record_file)});
    ChildRun run;
    run.code = test::RunProcess(test::ProgramPath("transaction_child"), words, &run.out, &run.err);
    run.out = WithoutCr(run.out);
    // calls and result are read from the child's "calls N" and "result …" lines. A result without
    // a line end runs to the end of the text, because find returns npos and substr clamps.
    size_t at = run.out.find("calls ");
    if (at != std::string::npos) run.calls = std::stoul(run.out.substr(at + 6));
    at = run.out.find("result ");
    if (at != std::string::npos) run.result = run.out.substr(at + 7, run.out.find('\n', at) - at - 7);
    return run;
  }

  // "" when the game root is settled; the release found goes to `which`.
  std::string Settled(Installed& which) { return test::CheckSettled(f, args, initial, which); }

  // A PENDING journal is on disk and at least one file has moved.
  bool PendingWithMoves() {
    JournalState journal;
    std::u16string error;
    if (!ReadJournal(args, journal, error) || journal.committed) return false;
    for (const auto& item : journal.items)
      if (item.existed ? test::Exists(item.backup_path) : test::Exists(item.target_path)) return true;
    return false;
  }

  // n is 1-based. n = 0 wraps to the largest size_t, so the result is "?", as it is for any n past
  // the recording.
  std::string Call(size_t n) const { return n - 1 < calls.size() ? calls[n - 1] : "?"; }

  test::ReleaseFixture f;
  test::TempDir tmp;
  std::u16string root, envelope_file, record_file;
  UpdateArguments args;
  test::TreeSnapshot initial;
  std::vector<std::string> calls;  // the whole run's calls, as recorded
};


void CrashSweep(UpdateDomain domain) {
  Sweep s(domain);
  // The whole transaction once, to number its calls.
  const ChildRun full = s.Child(true, 0, true);
  ASSERT_EQ(full.code, 0) << full.out << full.err;
  ASSERT_EQ(full.result, "ok");
  s.calls = test::SplitLines(test::ReadFile(s.record_file));
  // The recorded lines must agree with the count the child printed.
  ASSERT_EQ(s.calls.size(), full.calls);
  Installed which;
  ASSERT_EQ(s.Settled(which), "");
  ASSERT_EQ(which, Installed::New);

  const size_t total = full.calls;
  std::map<Installed, size_t> outcomes;
  std::vector<size_t> pending_with_moves;
  for (size_t n = 1; n <= total; ++n) {
    s.Reset();
    // The child must end at call n with the crash exit code and leave the disk untouched after
    // that point.
    const ChildRun crashed = s.Child(true, n);
    ASSERT_EQ(crashed.code, test::kCrashExitCode) << "crash point " << n << " (" << s.Call(n) << "): " << crashed.out
                                                  << crashed.err;
    if (s.PendingWithMoves()) pending_with_moves.push_back(n);
    // Recovery runs in a fresh process and must settle on one release without error.
    const ChildRun recovered = s.Child(false, 0);
    ASSERT_EQ(recovered.result, "ok") << "crash point " << n << " (" << s.Call(n) << "): " << recovered.out
                                      << recovered.err;
    const std::string problems = s.Settled(which);
    ASSERT_EQ(problems, "") << "crash point " << n << " (" << s.Call(n) << ")";
    ++outcomes[which];
  }
  std::cout << "crash points walked: " << DomainWord(domain) << " " << total << " of " << total << " (" << kTarget
            << "; recovered to old " << outcomes[Installed::Old] << ", to new " << outcomes[Installed::New] << ")"
            << (test::RunningUnderWine() ? " - under Wine: process crashes, not power loss" : "") << std::endl;

  // Nested: crash again at every call of the recovery of a few points that
  // left a PENDING journal with files moved (the first, one in the middle,
  // the last).
  ASSERT_FALSE(pending_with_moves.empty());
  // The set removes duplicates, so one qualifying point gives a single nested sweep.
  std::set<size_t> chosen = {pending_with_moves.front(), pending_with_moves[pending_with_moves.size() / 2],
                             pending_with_moves.back()};
  size_t nested = 0;
  for (size_t n : chosen) {
    s.Reset();
    ASSERT_EQ(s.Child(true, n).code, test::kCrashExitCode);
    // Each nested run starts from the same crashed disk, restored exactly.
    const test::TreeSnapshot crashed = test::SnapshotTree(s.root);
    // A recovery that is not interrupted shows the release to expect and the number of calls to
    // crash at.
    const ChildRun plain = s.Child(false, 0);
    ASSERT_EQ(plain.result, "ok") << plain.out;
    ASSERT_EQ(s.Settled(which), "");
    const Installed expected = which;
    for (size_t k = 1; k <= plain.calls; ++k) {
      test::RestoreTree(s.root, crashed);
      // Recovery crashes at call k, and a second recovery must reach the same release as the
      // uninterrupted one.
      const ChildRun again = s.Child(false, k);
      ASSERT_EQ(again.code, test::kCrashExitCode) << "crash point " << n << ", recovery crash " << k;
      const ChildRun recovered = s.Child(false, 0);
      ASSERT_EQ(recovered.result, "ok") << "crash point " << n << ", recovery crash " << k << ": " << recovered.out;
      ASSERT_EQ(s.Settled(which), "") << "crash point " << n << ", recovery crash " << k;
      ASSERT_EQ(which, expected) << "crash point " << n << ", recovery crash " << k;
      ++nested;
    }
  }
  std::cout << "nested crash points walked: " << DomainWord(domain) << " " << nested << " (recoveries of apply crash "
            << "points";
  for (size_t n : chosen) std::cout << " " << n;
  std::cout << "; " << kTarget << ")" << std::endl;
}

void FailureSweep(UpdateDomain domain) {
  Sweep s(domain);
  size_t total;
  {
    test::SeamRecorder recorder;
    std::u16string error;
    // Runs in-process, with the recorder only counting, to number the calls.
    ASSERT_TRUE(ApplyVerifiedUpdate(s.args, s.f.new_manifest, Bytes(s.f.new_envelope), error)) << test::Narrow(error);
    total = recorder.count();
    for (const auto& r : recorder.records()) s.calls.push_back(test::DescribeSeamRecord(r));
  }
  const std::set<std::u16string> known = {
      u"Cannot create internal update staging directory.", u"Cannot create internal update staging file.",
      u"Cannot persist verified update manifest staging file.", u"Cannot create update transaction directory.",
      u"Cannot create update transaction state.", u"Cannot persist update transaction state.",
      u"Cannot create update target or backup directory.", u"Cannot move current file to update backup.",
      u"Cannot commit staged update file.", u"Cannot create update state directory.",
      u"Cannot remove a completed update backup.", u"Cannot clear committed update transaction state.",
      u"Complete staged update set failed validation.",
  };
  // Past the commit the new release is the player's: a failure there must
  // still be reported as installed, which is what makes the updater say
  // "success".
  const size_t commit_from = test::CommitFrom(s.calls);
  ASSERT_LT(commit_from, total) << "the run never committed";
  std::map<std::string, size_t> outcomes;
  for (size_t n = 1; n <= total; ++n) {
    s.Reset();
    std::u16string error;
    bool ok;
    bool installed = false;
    {
      test::SeamRecorder recorder;
      // FailAt(n) makes only the nth seam call report an error; the apply goes on and handles it.
      recorder.FailAt(n);
      ok = ApplyVerifiedUpdate(s.args, s.f.new_manifest, Bytes(s.f.new_envelope), error, &installed);
    }
    const std::string where = "failure point " + std::to_string(n) + " (" + s.Call(n) + ")";
    // From the commit call onward, the installed flag must be set even when the apply reports
    // failure.
    if (n >= commit_from) {
      ASSERT_TRUE(installed) << where << " is past the commit: " << test::Narrow(error);
    }
    Installed which;
    if (ok) {
      ASSERT_EQ(s.Settled(which), "") << where;
      ASSERT_EQ(which, Installed::New) << where;
      ++outcomes["completed"];
      continue;
    }
    // A failure must surface as one of the known messages once its system error parts are
    // stripped.
    ASSERT_TRUE(known.count(test::WithoutSystemErrors(error))) << where << ": " << test::Narrow(error);
    JournalState journal;
    std::u16string journal_error;
    // No journal on disk means the apply rolled back by itself.
    if (!test::Exists(JournalPath(s.args))) {
      // Failed and rolled back: the old release, nothing left to recover.
      ASSERT_EQ(s.Settled(which), "") << where;
      ASSERT_EQ(which, Installed::Old) << where;
      ASSERT_FALSE(installed) << where;
      ++outcomes["rolled back"];
      continue;
    }
    // Only a failure after the commit point leaves a journal (COMMITTED); the
    // next recovery finishes the update.
    ASSERT_TRUE(ReadJournal(s.args, journal, journal_error)) << where;
    ASSERT_TRUE(journal.committed) << where << ": " << test::Narrow(error);
    std::u16string recovery_error;
    ASSERT_TRUE(EnsureUpdateRestartSafe(s.args, recovery_error)) << where << ": " << test::Narrow(recovery_error);
    ASSERT_EQ(s.Settled(which), "") << where;
    ASSERT_EQ(which, Installed::New) << where;
    ++outcomes["finished by recovery"];
  }
  std::cout << "failure points walked: " << DomainWord(domain) << " " << total << " of " << total << " (" << kTarget
            << "; rolled back " << outcomes["rolled back"] << ", finished by recovery "
            << outcomes["finished by recovery"] << ", completed " << outcomes["completed"] << ")" << std::endl;
}

// Each sweep runs once for each domain.
TEST(TransactionProof, CrashSweepLegacy) { CrashSweep(UpdateDomain::Legacy); }
TEST(TransactionProof, CrashSweepV2) { CrashSweep(UpdateDomain::V2); }
TEST(TransactionProof, FailureSweepLegacy) { FailureSweep(UpdateDomain::Legacy); }
TEST(TransactionProof, FailureSweepV2) { FailureSweep(UpdateDomain::V2); }

}  // namespace
