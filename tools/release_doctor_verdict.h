// What the doctor finds in a game folder and what it makes of it: the
// updater installed, each domain's state as the updater's own readers judge
// it, what its next start will do first, the leftovers, the folder itself,
// the last runs of the log, and one verdict. Only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "release_build_stamp.h"
#include "release_doctor_folder.h"
#include "release_update_log.h"
#include "update_arguments.h"
#include "update_records.h"

namespace release {

struct DoctorRequest {
  std::u16string root;            // full path, internal form
  std::string root_shown;         // as given
  std::string public_key_hex;     // the key releases are signed for: the build's or --public-key
  std::string host;               // the update host this tool was built for, "" without one
  uint16_t port = 0;
  bool offline = false;           // never ask the update host
};

struct UpdaterFound {
  bool present = false;
  std::string path;     // below the root
  bool stamp_read = false;
  std::string why;      // why no stamp was read
  BuildStamp stamp;
  bool key_matches = false;
  bool host_matches = false;  // the stamp's host and port are the tool's (false when the tool has none)
  // The tool's own, to compare with.
  std::string tool_host;
  uint16_t tool_port = 0;
  std::string tool_key_fingerprint;
};

struct InstalledFile {
  std::string path;           // '\' separated below the root
  bool present = false;
  uint64_t size = 0;
  std::string sha256;         // "" when it could not be hashed
  uint64_t expected_size = 0;
  std::string expected_sha256;
  bool matches = false;
  std::string why;            // why it does not match
};

// A release the update host offers on a channel now.
struct OfferedRelease {
  std::string channel;
  std::string release;
  uint64_t sequence = 0;
  std::vector<UpdateFileEntry> files;
};

struct DomainFound {
  UpdateDomain domain = UpdateDomain::Legacy;
  bool state_directory = false;  // _update or _update\v2 is there
  std::string journal = "none";  // "none", "PENDING", "COMMITTED", "unreadable"
  std::string journal_why;       // why unreadable
  std::string journal_release;
  uint64_t journal_sequence = 0;
  std::vector<std::pair<bool, std::string>> journal_items;  // existed, path
  uint64_t sequence = 0;         // highest-sequence.txt, 0 without
  std::string sequence_why;      // why unreadable
  std::string installed_release; // V2: from the installed envelope; legacy: as the host's envelope names it
  uint64_t installed_sequence = 0;
  std::string installed_channel;
  std::string envelope_why;      // V2: why the installed envelope was not accepted
  bool whole = true;             // InstalledSetIsWhole
  std::string next_start;        // "update", "finish", "rollback", "blocked"
  std::string next_start_text;   // one sentence
  std::vector<OfferedRelease> offered;  // what the host serves, when asked
  std::string host_why;                 // why the host told nothing, "" when it was asked
  std::vector<InstalledFile> files;
  std::string files_unchecked;   // why the installed files were not checked, "" when they were
  std::string log_why;           // why the log was not read, "" when it was
  std::vector<LogRun> runs;      // newest first
};

struct Leftover {
  std::string domain;  // "legacy", "v2", "" for the game's own folders
  std::string kind;    // "staging", "partial", "partial-record", "backup", "tmp", "aside", "bundle", "unknown"
  std::string path;
  uint64_t size = 0;
  std::string next_start;  // what the updater's next start does with it
};

struct LongName {
  std::string domain;
  std::string release;
  std::string path;         // the longest path the updater would form
  size_t units = 0;
  size_t longest_root = 0;  // the longest root this release id allows
};

struct FolderFound {
  std::vector<std::string> read_only;
  std::vector<std::string> links;
  std::vector<std::string> unlisted;
  std::vector<LongName> too_long;
  size_t root_units = 0;
  bool free_known = false;
  uint64_t free_bytes = 0;
};

struct DoctorFindings {
  std::string root_shown;
  UpdaterFound updater;
  std::vector<DomainFound> domains;  // legacy, then V2
  std::vector<Leftover> leftovers;
  FolderFound folder;
  std::vector<std::string> antivirus;  // signs of an antivirus at work
  std::string verdict;
};

// Reads the folder and judges it. Never writes.
DoctorFindings ExamineGameFolder(const DoctorRequest& request);

}  // namespace release
