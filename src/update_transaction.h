// The update transaction: work items and read locks on installed files, the
// journal and sequence files, the apply transaction, rollback and recovery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_manifest.h"
#include "update_util.h"

// One file of a transaction: a manifest entry and the three places it lives.
struct PendingUpdate : UpdateFileEntry {
  std::u16string target_path;   // the installed file it replaces or creates
  std::u16string staging_path;  // state\staging\<release id>\<path>
  std::u16string backup_path;   // state\backup\<release id>\<path>
};

// Open read-sharing handles that keep installed files unwritable.
using LockList = std::vector<platform::File>;

// The item name of the verified V2 envelope in work items and journals.
constexpr char16_t kEnvelopeItemPath[] = u"@current-v2-manifest";

// The installed file a manifest path stands for: the installed V2 envelope
// for "@current-v2-manifest" (V2 only), the --launcher path for
// "ZodiDizorOri.exe" in any letter case, else root\path.
std::u16string ResolveUpdateTarget(const UpdateArguments& args, const std::u16string& path);
