// The updater's two small state files of a domain, their formats, readers and
// writers. Each is replaced whole: written as <name>.tmp, flushed and moved
// over the old one durably, so that a crash or power cut leaves the whole old
// or the whole new text, never a mix.
//
//   highest-sequence.txt    "<sequence>\r\n"
//   transaction-state.txt   "VARN1\t<PENDING|COMMITTED>\t<sequence>\t<release id>\r\n",
//                           then one "<existed 0|1>\t<item path>\r\n" per item,
//                           in commit order
//
// A PENDING journal means files may be half moved; COMMITTED means every new
// file is in place and only settling remains.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_paths.h"

// One journalled file. Only `existed` and `path` are stored; the rest is
// rebuilt from the path, the release id and the state directory.
struct JournalItem : PendingUpdate {
  bool existed = false;  // the target was a regular file: its old content goes to backup_path
};

// The journal in memory: PENDING (files may be half moved) or COMMITTED
// (every file in place; sequence, backups and the journal remain to settle).
struct JournalState {
  bool committed = false;
  uint64_t sequence = 0;
  std::string release_id;
  std::vector<JournalItem> items;  // commit order
};

// Replaces `path` so that it always holds its whole old or whole new text:
// path.tmp is written as a NewFile below `root`, flushed and moved over it
// durably.
bool AtomicWriteText(const std::u16string& root, const std::u16string& path, const std::string& text,
                     std::u16string& error);

// The highest installed sequence from state\highest-sequence.txt: 0 when the
// file is missing; one decimal number, not 0, followed by nothing but white
// space, else "Installed update sequence state is malformed.".
bool ReadInstalledSequence(const UpdatePaths& paths, uint64_t& installed, std::u16string& error);

// state\highest-sequence.txt := "<sequence>\r\n".
bool WriteHighestSequence(const UpdatePaths& paths, uint64_t sequence, std::u16string& error);

// Writes the journal file from `state` (nothing is validated here).
bool WriteJournal(const UpdatePaths& paths, const JournalState& state, std::u16string& error);

// Reads and validates the journal file; rebuilds every item's paths. On false
// `state` holds partial data and must be ignored.
bool ReadJournal(const UpdatePaths& paths, JournalState& state, std::u16string& error);

// Deletes the journal file, which must exist as a regular file.
bool DeleteJournalFile(const UpdatePaths& paths, std::u16string& error);
