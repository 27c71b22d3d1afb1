// A game root in a temporary directory for the transaction's unit tests, and
// the helpers they share: items as a journal names them, a prepared update,
// and what the fault seam recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_hash.h"
#include "update_paths.h"
#include "update_state_files.h"

namespace test {

#ifdef _WIN32
inline constexpr char kTarget[] = "windows";
#else
inline constexpr char kTarget[] = "linux";
#endif

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A child's output without the CR that a Windows console stream adds.
inline std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

inline std::string Sha(const std::string& bytes) {
  std::string digest;
  std::u16string error;
  EXPECT_TRUE(ComputeBufferSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, error));
  return digest;
}

inline const char* DomainWord(UpdateDomain domain) { return domain == UpdateDomain::V2 ? "v2" : "legacy"; }

// A temporary directory holding a game root "game" and room beside it.
struct Game {
  explicit Game(UpdateDomain domain = UpdateDomain::Legacy) : root(tmp / u"game") {
    test::MakeDir(root);
    args = test::ArgsFor(root, domain);
  }
  std::u16string State() const { return GetUpdateStateDirectory(args); }
  std::u16string State(const std::u16string& relative) const { return State() + u"\\" + relative; }
  std::u16string Root(const std::u16string& relative) const { return root + u"\\" + relative; }
  void Put(const std::u16string& full, const std::string& content) {
    const size_t sep = full.find_last_of(u'\\');
    EnsureUpdateDirectory(full.substr(0, sep));
    test::WriteFile(full, content);
  }

  test::TempDir tmp;
  std::u16string root;
  UpdateArguments args;
};

// An item as a transaction journals it.
inline JournalItem Item(const Game& g, const std::string& release_id, const std::u16string& path, bool existed) {
  JournalItem item;
  item.path = path;
  item.existed = existed;
  item.target_path = ResolveUpdateTarget(g.args, path);
  const std::u16string rel = path == kEnvelopeItemPath ? u"current.signed.json" : path;
  item.staging_path = g.State(u"staging\\" + test::Widen(release_id) + u"\\" + rel);
  item.backup_path = g.State(u"backup\\" + test::Widen(release_id) + u"\\" + rel);
  return item;
}

inline std::u16string ReadJournalError(const Game& g, JournalState* out = nullptr) {
  JournalState state;
  std::u16string error = u"untouched";
  const bool ok = ReadJournal(g.args, state, error);
  if (out) *out = state;
  if (ok) {
    EXPECT_EQ(error, u"untouched");
    return u"";
  }
  return error;
}

// A game root with the fixture's old release installed and the new release's
// files staged as finished downloads, so no request is made.
struct Prepared {
  explicit Prepared(const test::ReleaseFixture& fixture, bool stage = true) : f(fixture), g(fixture.domain) {
    test::InstallOldRelease(f, g.args);
    if (stage) test::PreStageNewRelease(f, g.args);
    before = test::SnapshotTree(g.root);
  }
  bool Apply(std::u16string& error) {
    return ApplyVerifiedUpdate(g.args, f.new_manifest, Bytes(f.new_envelope), error);
  }
  bool Apply(const UpdateManifest& manifest, std::u16string& error) {
    return ApplyVerifiedUpdate(g.args, manifest, Bytes(f.new_envelope), error);
  }
  // The settled state; fails the test when it is not consistent.
  Installed Settled() {
    Installed which = Installed::Mixed;
    const std::string problems = test::CheckSettled(f, g.args, before, which);
    EXPECT_EQ(problems, "");
    return which;
  }

  test::ReleaseFixture f;
  Game g;
  test::TreeSnapshot before;
};

inline std::string RecordedWrites(const test::SeamRecorder& recorder, const std::u16string& path) {
  std::string out;
  for (const auto& r : recorder.records())
    if (r.call == test::SeamCall::Create && r.path == path) out += "|";
    else if (r.call == test::SeamCall::Write && r.path == path) out += r.data;
  return out;
}

// Moves ("from -> to"), and with `all` also links ("existing => link") and
// deletions ("delete path"), relative to `root`. A name a file takes on its
// way to deletion ends in ".rudu-deleted-*", whatever its number.
inline std::vector<std::string> Moves(const test::SeamRecorder& recorder, const std::u16string& root, bool all = false) {
  std::vector<std::string> out;
  auto rel = [&](const std::u16string& p) {
    return WithoutAsideNumber(
        test::Narrow(p.compare(0, root.size() + 1, root + u"\\") == 0 ? p.substr(root.size() + 1) : p));
  };
  for (const auto& r : recorder.records()) {
    if (r.call == test::SeamCall::Move) out.push_back(rel(r.path) + " -> " + rel(r.second));
    if (all && r.call == test::SeamCall::Link) out.push_back(rel(r.path) + " => " + rel(r.second));
    if (all && r.call == test::SeamCall::Delete) out.push_back("delete " + rel(r.path));
  }
  return out;
}

// A deletion as Moves(..., true) lists it: the move aside, then the delete.
inline std::vector<std::string> Deletion(const std::string& path) {
  return {path + " -> " + path + ".rudu-deleted-*", "delete " + path + ".rudu-deleted-*"};
}

}  // namespace test
