// The apply transaction: a verified manifest becomes the installed release,
// whole or not at all. Its steps: plan and stage every file that differs,
// validate the complete future set while holding every unchanged file, write
// the PENDING journal, back up and replace each file (the launcher last),
// validate and hold the complete installed set, write the COMMITTED journal,
// then settle (sequence, backups, journal). A failure before the commit point
// rolls everything back; a crash anywhere is finished or undone from the
// journal by the next start's recovery. No installed file ever goes missing:
// its backup is a second name (or a copy) made before one move replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_manifest.h"
#include "update_paths.h"

// Open read-sharing handles that keep installed files unwritable.
using LockList = std::vector<platform::File>;

// Opens the file with read sharing only and keeps the handle in `locks`; on
// false `error` is `message`.
bool LockRegularFile(const std::u16string& path, const char16_t* message, LockList& locks, std::u16string& error);

// Closes every handle in list order and empties the list.
void CloseHandles(LockList& locks);

// Checks every file of the manifest: as its staged copy when `items` holds an
// item for it, else as the installed file, which is locked first and hashed
// under the lock. On failure every handle in `locks` is closed.
bool LockAndValidateManifestTargets(const UpdatePaths& paths, const UpdateManifest& manifest,
                                    const std::vector<PendingUpdate>* items, LockList& locks, std::u16string& error);

// Checks the V2 envelope: the staged copy when `items` replaces it, else the
// installed one (locked first when `lock`). Closes no handles on failure.
bool ValidateV2EnvelopeState(const UpdatePaths& paths, const PendingUpdate& envelope,
                             const std::vector<PendingUpdate>* items, bool lock, LockList& locks,
                             std::u16string& error);

// Installs a verified manifest as one journalled transaction. The caller has
// run EnsureUpdateRestartSafe first. True: the release is installed, the
// highest sequence recorded and no journal left. `envelope` is the verified
// envelope as downloaded (installed too in the V2 domain). `installed`, when
// given, says whether the release's files are all in place: true also when
// only settling failed after the commit point (a COMMITTED journal remains
// for the next start's recovery to finish). `files`, when given, receives
// how many files the transaction replaced or added (the V2 envelope among
// them); 0 when the release was in place already. `failed_on_disk`, when
// given, says whether a failure met the game's files or state on disk, not
// the manifest's data or a download.
bool ApplyVerifiedUpdate(const UpdatePaths& paths, const UpdateManifest& manifest,
                         const std::vector<uint8_t>& envelope, std::u16string& error, bool* installed = nullptr,
                         size_t* files = nullptr, bool* failed_on_disk = nullptr);
