// Test builds of the updater read crash and fault points from the
// environment, so that a sweep can end the real program, started as the
// launcher starts it, before any one of its mutating calls:
//
//   RUDU_TEST_CRASH_AT=N       the process ends before mutating call N with
//                              exit code 86, as a crash would: nothing is
//                              cleaned up or flushed
//   RUDU_TEST_FAIL_AT=N        mutating call N reports a failure instead of
//                              being made (ERROR_GEN_FAILURE); N,M,... fails
//                              each call of the list
//   RUDU_TEST_FAIL_FROM=N      mutating call N and every one after it fail,
//                              as on a full disk or a drive pulled out
//   RUDU_TEST_FAIL_CODE=E      the error code of those failures (default
//                              ERROR_GEN_FAILURE; 112 ERROR_DISK_FULL,
//                              32 ERROR_SHARING_VIOLATION)
//   RUDU_TEST_QUARANTINE=1    a move that fails by RUDU_TEST_FAIL_AT or
//                              _FROM finds its source deleted first, as an
//                              antivirus program quarantines a staged file
//                              between its check and its move (with
//                              RUDU_TEST_FAIL_CODE=225 or 226)
//   RUDU_TEST_HELD=PATH        another program holds PATH: every mutating
//                              call that names it fails with
//                              ERROR_SHARING_VIOLATION
//   RUDU_TEST_RUNNING=PATH     PATH is a running program's file: it may be
//                              renamed, but deleting, replacing or appending
//                              to it, under any of its names (its hard links
//                              too), fails with ERROR_ACCESS_DENIED
//   RUDU_TEST_CALL_LOG=FILE    each mutating call is appended to FILE as
//                              "N description" before it is made
//   RUDU_TEST_WINDOWS_RULES=1  deleting, replacing or appending to a
//                              read-only file is refused with
//                              ERROR_ACCESS_DENIED, as Windows refuses it
//                              (Wine and POSIX as root do not)
//   RUDU_TEST_NO_HARD_LINKS=1  hard links are refused, as on a FAT or exFAT
//                              volume
//   RUDU_TEST_DELETE_PENDING=PATH
//                              another program holds each file that is ever
//                              at PATH (`*`: every file the run deletes) with
//                              delete sharing for the whole run: its deletion
//                              leaves the name delete-pending, which refuses
//                              every open, query and call with
//                              ERROR_ACCESS_DENIED (DeletePendingHolder)
//   RUDU_TEST_HANG_BEFORE=TEXT  the thread that makes the first mutating call
//                              whose call-log description holds TEXT stops
//                              before it, as a hung update would: the rest of
//                              the process (the guard's heartbeat) runs on.
//                              It writes RUDU_TEST_HANG_FILE, then goes on once
//                              that name with ".go" added exists
//
// A release build contains none of this.
#pragma once

namespace test {

void InstallProgramFaultsFromEnvironment();

}  // namespace test
