/*
 * Computes every path the updater uses, once, in the constructor, from the root, the launcher and
 * the domain. The accessors then return the stored strings. The legacy domain keeps its state
 * directly in _update, and V2 keeps it in _update\v2. The lock and the installed V2 envelope sit
 * at the same place for both domains. Item joins Target, StagingPath and BackupPath for one
 * manifest entry.
 */
#include "update_paths.h"

#include "platform/platform.h"
#include "text_and_paths.h"

namespace {

const char16_t kEnvelopeFileName[] = u"current.signed.json";

}  // namespace

UpdatePaths::UpdatePaths(const std::u16string& root, const std::u16string& launcher, UpdateDomain domain)
    : root_(root), launcher_(launcher), domain_(domain) {
  update_directory_ = CombineUpdatePath(root_, u"_update");
  update_lock_ = CombineUpdatePath(update_directory_, u"update.lock");
  const std::u16string v2 = CombineUpdatePath(update_directory_, u"v2");
  // The state directory must be set before the journal, sequence, log, staging and backup paths,
  // which are built below it.
  state_directory_ = domain_ == UpdateDomain::V2 ? v2 : update_directory_;
  journal_ = CombineUpdatePath(state_directory_, u"transaction-state.txt");
  sequence_file_ = CombineUpdatePath(state_directory_, u"highest-sequence.txt");
  log_directory_ = CombineUpdatePath(state_directory_, u"logs");
  log_ = CombineUpdatePath(log_directory_, u"update.log");
  staging_root_ = CombineUpdatePath(state_directory_, u"staging");
  backup_root_ = CombineUpdatePath(state_directory_, u"backup");
  // Built from the v2 directory, not from state_directory_, so that a legacy instance still names
  // the V2 envelope.
  installed_v2_envelope_ = CombineUpdatePath(v2, kEnvelopeFileName);
}

UpdatePaths::UpdatePaths(const UpdateArguments& args) : UpdatePaths(args.root, args.launcher, args.domain) {}

std::u16string UpdatePaths::ItemFileName(const std::u16string& item_path) const {
  // The envelope item is renamed only in V2. In the legacy domain, "@current-v2-manifest" stays an
  // ordinary relative path.
  return domain_ == UpdateDomain::V2 && item_path == kEnvelopeItemPath ? std::u16string(kEnvelopeFileName)
                                                                       : item_path;
}

std::u16string UpdatePaths::Target(const std::u16string& item_path) const {
  if (domain_ == UpdateDomain::V2 && item_path == kEnvelopeItemPath) return installed_v2_envelope_;
  // The launcher replaces root\ZodiDizorOri.exe only when one was given. An empty launcher falls
  // through to the root.
  if (platform::AsciiEqualsIgnoreCase(item_path, kLauncherItemPath) && !launcher_.empty()) return launcher_;
  return CombineUpdatePath(root_, item_path);
}

std::u16string UpdatePaths::StagingPath(const std::string& release_id, const std::u16string& item_path) const {
  // For example, release "r1" and item "Rc\KMQ.dll" give staging\r1\Rc\KMQ.dll below the state
  // directory.
  return CombineUpdatePath(CombineUpdatePath(staging_root_, Utf8ToWide(release_id)), ItemFileName(item_path));
}

std::u16string UpdatePaths::BackupPath(const std::string& release_id, const std::u16string& item_path) const {
  return CombineUpdatePath(CombineUpdatePath(backup_root_, Utf8ToWide(release_id)), ItemFileName(item_path));
}

PendingUpdate UpdatePaths::Item(const std::string& release_id, const UpdateFileEntry& entry) const {
  PendingUpdate item;
  // Copies the entry's own fields into the base part, then fills in the three locations.
  static_cast<UpdateFileEntry&>(item) = entry;
  item.release_id = release_id;
  item.target_path = Target(entry.path);
  item.staging_path = StagingPath(release_id, entry.path);
  item.backup_path = BackupPath(release_id, entry.path);
  return item;
}

std::u16string GetInstalledV2EnvelopePath(const std::u16string& root) {
  // The launcher is left empty because only the envelope path is read.
  return UpdatePaths(root, std::u16string(), UpdateDomain::V2).installed_v2_envelope();
}
