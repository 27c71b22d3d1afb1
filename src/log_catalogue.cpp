/*
 * Keeps a fixed table of the sentences the updater writes to update.log or to standard error, and
 * finds which of them a logged message contains. Each row gives a kind, the text itself, what it
 * means, what to do about it, and an actor: nobody, the player or the studio. LogCatalogue hands
 * out the table as it stands, and MatchLogMessage reads it for one message. Line rows are opening
 * words, matched only at the message's start, and the longest match wins. Detail rows are whole
 * sentences, matched anywhere a word begins. The table is const, so pointers to its rows stay
 * valid for the program's life.
 */
#include "log_catalogue.h"

#include <algorithm>
#include <cstring>

namespace {

// These are short aliases, so each of the many rows fits on a few lines. The actor always closes a
// row, after the fix text.
constexpr LogActor kNobody = LogActor::Nobody;
// Some kPlayer rows have fix text that begins with "Support:". The actor therefore cannot be read
// off the first word of the fix text.
constexpr LogActor kPlayer = LogActor::Player;
// kStudio also marks rows whose fix text says the case cannot happen with a verified manifest.
// MatchLogMessage reads only the kind and the text, so the actor never affects matching.
constexpr LogActor kStudio = LogActor::Studio;
// A Line row's text is the opening words of a log line. MatchLogMessage compares it only at offset
// 0 of a message, never further in.
constexpr LogSentenceKind kLine = LogSentenceKind::Line;
// A Detail row's text is a whole sentence that may appear anywhere in a message, including after
// the opening words. It matches only where no letter, digit or underscore comes right before it.
constexpr LogSentenceKind kDetail = LogSentenceKind::Detail;

// What the command line's sentences share: the log has no place before the
// command line is accepted, so they reach standard error only.
#define RUDU_STANDARD_ERROR_ONLY "Standard error only, never in update.log: "
// Both macros are bare string literals. Adjacent-literal concatenation joins them with the row's
// own text, so RUDU_STANDARD_ERROR_ONLY followed by "an unknown option, ..." compiles into one
// string that starts with the shared prefix. The matcher reads only the second field and never
// sees the macros' meaning text on its own. Both macros are undefined right after the table, so
// they do not reach the functions below.
#define RUDU_BAD_COMMAND_LINE_FIX                                                                              \
  "Studio: fix how the launcher starts the updater (docs/integration.md); a launcher built with the kit starts " \
  "the game without an update meanwhile."

// Grouped as docs/operations.md groups them; the order is the page's order.
const std::vector<LogSentence> kCatalogue = {
    // ---- Lines: what a run writes, each line's opening words.
    {kLine, "update check started domain=", "The locks were taken; a check of the named domain and channel begins.",
     "Nothing.", kNobody},
    {kLine, "update completed release=",
     "The release is installed now: \"(N files installed)\" were replaced or added (in V2 the envelope counts as "
     "one), or \"(already in place)\": only the sequence was recorded.",
     "Nothing.", kNobody},
    {kLine, "update check failed: ",
     "The signed envelope could not be fetched from the update host; the game starts with \"failed\".",
     "Player: check the connection, proxy and the PC's clock (certificates). Studio: `rudu-release check` against "
     "the host.",
     kPlayer},
    {kLine, "update check failed: the update lock is unavailable. ",
     "The per-root lock or the guard `_update\\update.lock` could not be taken: a link at it or at `_update`, a "
     "folder the player cannot write, a full disk; the sentence after it says which.",
     "Player: remove the link, make the game folder writable, free disk space, or install the game per user "
     "(docs/integration.md).",
     kPlayer},
    {kLine, "update check skipped: another update is still running.",
     "Another updater of this session held the lock for this game folder for 60 s, its work moving; that updater "
     "starts the game.",
     "Nothing: it is at work and starts the game when done.", kNobody},
    {kLine, "update check skipped: the session's update lock was held for ",
     "Another updater of this session holds the lock, but its work has not moved for 60 s: a hung updater, which "
     "may never start the game. The game starts with \"failed\" over a whole release.",
     "Player: if it recurs, end the hung RuduVodadur.exe in Task Manager and send the log.", kPlayer},
    {kLine, "update check skipped: the guard _update\\update.lock was held for ",
     "A program that is no updater at work held the guard for the bound (a reader of a shared folder), or an "
     "updater whose work has not moved for 60 s.",
     "Player: a shared folder: find the holder (Resource Monitor, CPU tab, \"Associated Handles\", search "
     "update.lock) or install the game per user.",
     kPlayer},
    {kLine, "update manifest rejected: ",
     "The envelope is not signed with the key built into this updater, or a field or path breaks the rules; the "
     "installation is unchanged and the game starts with \"failed\".",
     "Studio: `rudu-release check` names the reason; publish again with `rudu-release publish` from the release "
     "build.",
     kStudio},
    {kLine, "update failed; current version retained: ",
     "Downloading, proving or installing the offered release failed; everything was rolled back and the game "
     "starts with \"failed\".",
     "Player: usually the next start succeeds; see the sentence after it.", kPlayer},
    {kLine, "update installed release=",
     "The release is installed (every new file is in place, the COMMITTED journal written), but recording the "
     "sequence or deleting the backups or journal failed, and so did one retry.",
     "Nothing: the next start finishes it. If it recurs: free disk space, exclude the game folder from the "
     "antivirus.",
     kNobody},
    {kLine, "update recovery finished an interrupted update: ",
     "A run ended after its COMMITTED journal (a crash, a power cut, a failed settling); this start recorded the "
     "release's sequence and deleted its backups and journal.",
     "Nothing.", kNobody},
    {kLine, "update recovery rolled back an interrupted update: ",
     "A run ended before its COMMITTED journal and left the release half installed; this start put every file "
     "back as it was.",
     "Nothing; if it recurs, find what ends the updater (the PC switched off during updates, an antivirus ending "
     "it).",
     kNobody},
    {kLine, "update recovery failed: ",
     "An interrupted update's journal could not be finished or undone at the start. Over files that are not one "
     "whole release the launcher is not started (exit 4).",
     "Player: close every program using the game's files, free disk space, start the launcher again; never delete "
     "transaction-state.txt.",
     kPlayer},
    {kLine, "secondary update recovery failed; launcher restart blocked: ",
     "An update failed and its rollback left a journal a second recovery could not clear, over files that are not "
     "one whole release; the launcher is not started (exit 4).",
     "Player: close every program using the game's files, free disk space, start the launcher again; never delete "
     "transaction-state.txt.",
     kPlayer},
    {kLine, "secondary update recovery failed: ",
     "An update failed and its rollback left a journal a second recovery could not clear, but the files it names "
     "are one whole release; the game starts with \"failed\".",
     "Player: close every program using the game's files and start again; the next start retries.", kPlayer},
    {kLine, "update progress failed: ",
     "Bridge mode: the progress window or its worker could not be started; the check did not run (exit 4).",
     "Player: start the launcher again. Support: report it with the Windows version.", kPlayer},
    {kLine, "launcher restart blocked because update recovery is incomplete.",
     "Follows a blocking line: a journal is left over files that are not one whole release, so the game must not "
     "start (exit 4).",
     "Player: start the launcher again; the next updater recovers first.", kPlayer},
    {kLine, "RuduVodadur: bad command line: ",
     RUDU_STANDARD_ERROR_ONLY "the updater refused its command line (exit 2) and wrote nothing else.",
     RUDU_BAD_COMMAND_LINE_FIX, kStudio},

    // ---- The command line (standard error only).
    {kDetail, "Updater command line is incomplete.",
     RUDU_STANDARD_ERROR_ONLY "--root, --launcher or --parent-pid is missing (or the pid is 0), or --channel "
     "is neither stable nor test.",
     RUDU_BAD_COMMAND_LINE_FIX, kStudio},
    {kDetail, "Updater command line is invalid.",
     RUDU_STANDARD_ERROR_ONLY "an unknown option, or an option without its value.",
     RUDU_BAD_COMMAND_LINE_FIX, kStudio},
    {kDetail, "Updater domain is invalid.", RUDU_STANDARD_ERROR_ONLY "--domain is neither legacy nor v2.",
     RUDU_BAD_COMMAND_LINE_FIX, kStudio},
    {kDetail, "Updater launch mode is invalid.", RUDU_STANDARD_ERROR_ONLY "--launch-mode is neither latest nor bridge.",
     RUDU_BAD_COMMAND_LINE_FIX, kStudio},
    {kDetail, "Updater launcher must be an EXE directly inside the game root.",
     RUDU_STANDARD_ERROR_ONLY "--launcher names no .exe directly in the game root, or names the updater itself.",
     RUDU_BAD_COMMAND_LINE_FIX, kStudio},
    {kDetail, "Updater path resolution failed.",
     RUDU_STANDARD_ERROR_ONLY "the root or the launcher's full path could not be formed; usually the game's folder "
     "is so long that the launcher's full path reaches 260 units.",
     "Player: move the game to a shorter folder (reinstall it there).", kPlayer},
    {kDetail, "Updater root or launcher uses a forbidden file type.",
     RUDU_STANDARD_ERROR_ONLY "the game root or the launcher is missing (the system error follows), or is no "
     "plain directory or file: a link, junction or device.",
     "Support: start the game from its real folder, not through a link; repair the installation with the "
     "installer, which puts the launcher back.",
     kPlayer},

    // ---- The network.
    {kDetail, "HTTPS request failed.",
     "No connection: DNS, refused, TLS handshake or certificate not trusted, time-out (15 s to connect, 15 s "
     "without data).",
     "Player: network, proxy, the PC's clock. Studio: host up, certificate valid for the exact name.", kPlayer},
    {kDetail, "HTTPS response status is not 200.",
     "The host answered another status: 404 (not uploaded), a redirect (never followed), 5xx.",
     "Studio: upload every file, no redirects; `rudu-release check` shows the status.", kStudio},
    {kDetail, "HTTPS response read failed.",
     "The connection broke or stalled for 15 s during the body; retried three times.",
     "Player: nothing, the next start retries. If it persists, studio: the host or a proxy.", kPlayer},
    {kDetail, "HTTPS response exceeds the declared size limit.",
     "The envelope is over 1 MiB (a release file longer than its manifest size shows as a failed SHA-256 "
     "validation).",
     "Studio: the upload is not what was published; `rudu-release check`.", kStudio},
    {kDetail, "HTTPS response size does not match the manifest.",
     "A release file's length on the host differs from its manifest size.",
     "Studio: upload every file before the envelope; `rudu-release check`.", kStudio},
    {kDetail, "HTTPS response range does not continue the staged file.",
     "A partial download was continued with a Range request and the host answered other bytes or another size; "
     "nothing of that answer is kept, and the next attempt fetches the whole file.",
     "Studio: a host or CDN that answers ranges wrongly; `rudu-release check` warns of it.", kStudio},
    {kDetail, "Update URL is invalid.", "A URL off the build's host, port or domain tree.",
     "Studio: cannot happen with a tool built with the same constants; publish with the release build's tool.",
     kStudio},
    {kDetail, "InternetOpen failed.", "Windows: WinINet could not start.",
     "Player: repair Windows' Internet settings.", kPlayer},
    {kDetail, "Cannot download the signed update envelope.",
     "The envelope download failed every attempt without a more specific message.",
     "Player: network, proxy, the PC's clock. Studio: host up, certificate valid for the exact name.", kPlayer},
    {kDetail, "Update download is too slow to finish in this start.",
     "The player's line brought less than 4096 bytes a second over the last 30 s, or at its rate the bytes still "
     "to come would take more than 10 minutes; not tried again in this start. The bytes that came are kept.",
     "Player: nothing is lost; the next start goes on. If it recurs on every start: a faster line, or a proxy or "
     "VPN that throttles. Studio: a host or CDN that serves slowly.",
     kPlayer},

    // ---- The envelope and its manifest.
    {kDetail, "Update manifest signature verification failed.",
     "The envelope is not signed with the key built into this updater (another key, a changed byte).",
     "Studio: publish again with the right key and the release build's tool.", kStudio},
    {kDetail, "Signed envelope size is invalid.", "The envelope is empty, or over 1 MiB.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed envelope is not a JSON object.",
     "Not an envelope `rudu-release` writes.", "Studio: `rudu-release check`; publish again with `rudu-release publish`.",
     kStudio},
    {kDetail, "Signed envelope fields are invalid.", "Not an envelope `rudu-release` writes, or the wrong keyId.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed envelope Base64 is invalid.", "Not an envelope `rudu-release` writes.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest is not a JSON object.", "The signed manifest is not a JSON object.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest header is invalid.",
     "Schema, release id, sequence (1 or more), channel or baseUrl missing or wrong.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest channel does not match the requested channel.", "Published for the other channel.",
     "Studio: publish for the channel the launcher asks for.", kStudio},
    {kDetail, "Signed manifest domain is invalid.", "Published for the other domain.",
     "Studio: publish for the domain the launcher asks for.", kStudio},
    {kDetail, "Legacy signed manifest must not declare a V2 domain.", "Published for the other domain.",
     "Studio: publish for the domain the launcher asks for.", kStudio},
    {kDetail, "Signed manifest baseUrl is not allowed.", "Published with a tool built for another host or port.",
     "Studio: publish with the release build's tool.", kStudio},
    {kDetail, "Signed manifest files array is missing.", "A manifest without files.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest file entry is invalid.", "An empty or over-128-MiB file, or a bad hash.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest restart value is invalid.", "A file entry's restart value is not a boolean.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest file count is invalid.", "No files, or over 64.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "Signed manifest contains a forbidden path.", "A file outside the domain's list (docs/publishing.md).",
     "Studio: publish only the domain's files.", kStudio},
    {kDetail, "Signed manifest contains a duplicate path.", "A file named twice (also in another case).",
     "Studio: publish each file once.", kStudio},
    {kDetail, "V2 manifest does not describe the complete target state.", "A V2 release that is not the complete state.",
     "Studio: publish the whole V2 file set.", kStudio},
    {kDetail, "V2 manifest is missing a required fixed runtime file.", "A V2 release that is not the complete state.",
     "Studio: publish the whole V2 file set.", kStudio},
    {kDetail, "V2 manifest contains an invalid FileClient path.", "A V2 release that is not the complete state.",
     "Studio: publish the whole V2 file set.", kStudio},
    {kDetail, "V2 manifest mixes FileClient bundle identities.", "A V2 release that is not the complete state.",
     "Studio: publish the whole V2 file set.", kStudio},
    {kDetail, "V2 manifest is missing a FileClient bundle member.", "A V2 release that is not the complete state.",
     "Studio: publish the whole V2 file set.", kStudio},
    {kDetail, "JSON document is incomplete.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON token limit exceeded.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON string is not terminated.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON string escape is invalid.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON unicode escape is invalid.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON unicode escape is truncated.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON string contains a control character.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON primitive is empty.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON primitive is invalid.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},
    {kDetail, "JSON closing delimiter does not match.", "Malformed JSON in the envelope or manifest.",
     "Studio: `rudu-release check`; publish again with `rudu-release publish`.", kStudio},

    // ---- Download, proof and the transaction.
    {kDetail, "Downloaded update file failed SHA-256 validation.",
     "The bytes served are not the published ones (a reused release id, a cache serving old bytes, a proxy "
     "changing them), or the file is longer than its manifest size.",
     "Studio: never reuse a release id; purge the CDN; `rudu-release check`.", kStudio},
    {kDetail, "Signed manifest sequence is older than the installed sequence.",
     "The host serves a release whose sequence is below the highest installed in this domain.",
     "Studio: publish with a higher sequence (docs/publishing.md).", kStudio},
    {kDetail, "Cannot commit staged update file.",
     "Replacing an installed file failed: 32 a program holds it (an antivirus, the game still running), 5 access "
     "denied, 112/28 disk full; the path is the file of the call that failed. The update was rolled back.",
     "Player: close the game and other programs, let the antivirus finish, free disk space; start again.", kPlayer},
    {kDetail, "Likely cause: an antivirus program quarantined or refused the staged file; restore it from the "
              "quarantine or exclude the game folder.",
     "The staged file, proven when it was downloaded, vanished before its move into the game (quarantined) or the "
     "antivirus refused it (225, 226): the most common cause of a failed update on Windows.",
     "Player: restore the file from the antivirus quarantine or exclude the game folder, start again. Studio: "
     "report the false positive to the antivirus vendor.",
     kPlayer},
    {kDetail, "Missing: ",
     "Follows \"Cannot commit staged update file.\": the staged file it names was gone when it was to be moved, "
     "with no system error (quarantined).",
     "Player: restore the file from the antivirus quarantine or exclude the game folder, start again.", kPlayer},
    {kDetail, "Cannot move current file to update backup.",
     "The backup (a hard link or copy) of an installed file could not be made; the path is the backup, its .tmp "
     "copy or its folder. 32 with the installed file's path: another program held that file.",
     "Player: free disk space, check the folder's permissions; 32: close the program that holds the named file, "
     "let the antivirus finish; start again.",
     kPlayer},
    {kDetail, "Cannot create update target or backup directory.",
     "A folder of the update could not be made or made durable; the path names the level that failed: 5 access "
     "denied, 112/28 disk full, 183/17 a file or link where the folder belongs.",
     "Player: free disk space, check permissions, remove what stands at the named path; start again.", kPlayer},
    {kDetail, "Cannot create update state directory.",
     "The state folder `_update` could not be made: no write access (a game under Program Files), a full disk, a "
     "file or link where the folder belongs.",
     "Player: free disk space, check permissions (docs/integration.md), remove what stands at the named path.",
     kPlayer},
    {kDetail, "Cannot create update transaction directory.",
     "A folder of the transaction could not be made: no write access, a full disk, a file or link where it "
     "belongs.",
     "Player: free disk space, check permissions, remove what stands at the named path.", kPlayer},
    {kDetail, "Cannot create the update directory.",
     "The folder `_update` could not be made for the guard: no write access, a full disk, a file or link where it "
     "belongs.",
     "Player: free disk space, make the game folder writable or install per user, remove what stands at the "
     "named path.",
     kPlayer},
    {kDetail, "The guard across sessions cannot be taken.",
     "The guard `_update\\update.lock` could not be opened: a folder the player cannot write (5 / EACCES), a full "
     "disk.",
     "Player: make the game folder writable or install the game per user (docs/integration.md); free disk space.",
     kPlayer},
    {kDetail, "The session's lock cannot be created.",
     "The per-root lock (Windows: the named mutex; Linux: its lock file or the private directory "
     "/tmp/rudu-vodadur-<uid>) could not be created.",
     "Player: Windows, error 6: another program uses the name; sign out and in again. Linux: $XDG_RUNTIME_DIR or "
     "/tmp/rudu-vodadur-<uid> must be the user's own, mode 0700.",
     kPlayer},
    {kDetail, "Cannot create update transaction state.",
     "The journal or the sequence file could not be written; nothing was changed yet, or the update was rolled "
     "back.",
     "Player: free disk space, check permissions; start again.", kPlayer},
    {kDetail, "Cannot persist update transaction state.",
     "The journal or the sequence file could not be made durable; nothing was changed yet, or the update was "
     "rolled back.",
     "Player: free disk space, check permissions; start again.", kPlayer},
    {kDetail, "Cannot create update staging directory.",
     "A download folder below `_update\\staging` could not be made: no write access, a full disk.",
     "Player: free disk space, check permissions; start again.", kPlayer},
    {kDetail, "Cannot create update staging file.",
     "A download could not be stored: disk full, permissions, or 206 a path too long.",
     "Player: free disk space, check permissions; 206: move the game to a shorter folder.", kPlayer},
    {kDetail, "Cannot write update staging file.",
     "A download could not be written: disk full, or an antivirus refused it.",
     "Player: free disk space, let the antivirus finish; start again.", kPlayer},
    {kDetail, "Cannot create internal update staging directory.",
     "The folder for the V2 envelope's staged copy could not be made.",
     "Player: free disk space, check permissions; start again.", kPlayer},
    {kDetail, "Cannot create internal update staging file.", "The V2 envelope could not be stored for the transaction.",
     "Player: free disk space, check permissions; start again.", kPlayer},
    {kDetail, "Cannot persist verified update manifest staging file.",
     "The V2 envelope could not be stored durably for the transaction.",
     "Player: free disk space, check permissions; start again.", kPlayer},
    {kDetail, "Update target escapes the game root.",
     "A link or junction in the game folder leads a path of the update outside it; the updater never writes "
     "through one.",
     "Support: remove the link; repair the installation with the installer.", kPlayer},
    {kDetail, "Update target parent is not a directory.", "A file stands where a folder of the game should be.",
     "Support: remove it; repair the installation with the installer.", kPlayer},
    {kDetail, "Update target uses a forbidden file type.",
     "A link, junction, device or odd file where an installed file should be.",
     "Support: remove the link; repair the installation with the installer.", kPlayer},
    {kDetail, "Update root uses a forbidden file type.",
     "The game folder itself, or `_update`, is a link, junction or odd file.",
     "Support: start the game from its real folder; remove the link.", kPlayer},
    {kDetail, "Update transaction path uses a forbidden file type.",
     "A link or odd file where a staged file or a backup of the transaction should be.",
     "Support: remove the link; repair the installation with the installer.", kPlayer},
    {kDetail, "Update transaction state uses a forbidden file type.",
     "A link or odd file where the journal or the sequence file should be, or the folder changed by hand during "
     "an unfinished update.",
     "Support: remove it; if the launcher stays blocked, reinstall the game.", kPlayer},
    {kDetail, "Cannot inspect update path state.", "A path of the update could not be examined (a disk error, no "
     "access).",
     "Support: check the disk and the folder's permissions.", kPlayer},
    {kDetail, "Required update target is missing.",
     "A file the transaction must find is gone (changed by hand or by another program during the update).",
     "Player: close other programs and start again; else repair the installation with the installer.", kPlayer},
    {kDetail, "Update target path is too long.",
     "The game's folder is too long for this release: a path below it would need 260 UTF-16 units or more; "
     "nothing was staged or changed. The longest folder every release fits: docs/integration.md.",
     "Player: move the game to a shorter folder (reinstall it there). Studio: the installer refuses longer "
     "folders.",
     kPlayer},
    {kDetail, "Update target path resolution failed.",
     "A path below the game root could not be formed at all, though it is not too long (a name Windows cannot "
     "take).",
     "Support: repair the installation with the installer; if it recurs, the studio looks at the release's "
     "paths.",
     kStudio},
    {kDetail, "Cannot lock the complete installed update set.",
     "Another program held the game's files while the update ran.", "Player: close it and start again.", kPlayer},
    {kDetail, "Cannot lock the installed V2 manifest envelope.",
     "Another program held the installed envelope while the update ran.", "Player: close it and start again.",
     kPlayer},
    {kDetail, "Complete installed update set failed validation.",
     "Another program changed the game's files while the update ran.", "Player: close it and start again.", kPlayer},
    {kDetail, "Complete staged update set failed validation.",
     "Another program changed the staged files while the update ran.", "Player: close it and start again.",
     kPlayer},
    {kDetail, "Update transaction paths changed before commit.",
     "Another program, a link or a junction changed the game's files between staging and commit.",
     "Player: close other programs, remove the link, start again.", kPlayer},
    {kDetail, "Installed update sequence state is invalid.",
     "The sequence file highest-sequence.txt is damaged (by the disk or by hand).",
     "Support: see \"Resetting an installation safely\" in docs/operations.md.", kPlayer},
    {kDetail, "Installed update sequence state is malformed.",
     "The sequence file highest-sequence.txt is damaged (by the disk or by hand).",
     "Support: see \"Resetting an installation safely\" in docs/operations.md.", kPlayer},
    {kDetail, "Cannot read installed update sequence state.", "The sequence file could not be read.",
     "Support: check the disk; see \"Resetting an installation safely\" in docs/operations.md.", kPlayer},
    {kDetail, "Installed V2 manifest envelope failed validation.",
     "The installed envelope current.signed.json is damaged (by the disk or by hand).",
     "Support: see \"Resetting an installation safely\" in docs/operations.md.", kPlayer},
    {kDetail, "Staged V2 manifest envelope failed validation.", "The staged copy of the V2 envelope is damaged.",
     "Support: see \"Resetting an installation safely\" in docs/operations.md.", kPlayer},
    {kDetail, "Verified V2 manifest envelope is unavailable.", "The verified V2 envelope was not at hand to install.",
     "Support: see \"Resetting an installation safely\" in docs/operations.md.", kPlayer},
    {kDetail, "Cannot open file for SHA-256.",
     "An installed or staged file could not be opened to be hashed (held by another program, a disk error).",
     "Player: close other programs; check the disk.", kPlayer},
    {kDetail, "Cannot query file size.", "An installed or staged file's size could not be read.",
     "Player: close other programs; check the disk.", kPlayer},
    {kDetail, "File read failed during SHA-256.", "An installed or staged file could not be read to be hashed.",
     "Player: close other programs; check the disk.", kPlayer},
    {kDetail, "Cannot hash a missing or forbidden file type.", "A file to hash is gone or is a link or device.",
     "Player: close other programs; check the disk.", kPlayer},
    {kDetail, "SHA-256 provider is unavailable.", "Windows' CryptoAPI could not give a SHA-256 provider.",
     "Player: repair Windows.", kPlayer},
    {kDetail, "SHA-256 input is invalid.", "Hashing was refused its input.", "Player: check the disk.", kPlayer},
    {kDetail, "SHA-256 update failed.", "Hashing failed midway.", "Player: check the disk.", kPlayer},
    {kDetail, "SHA-256 finalization failed.", "Hashing failed at its end.", "Player: check the disk.", kPlayer},
    {kDetail, "Update file size is invalid.", "A size out of range for a download.",
     "Nothing: cannot happen with a verified manifest; report it.", kStudio},
    {kDetail, "Update size limit is invalid.", "A size limit out of range for a download.",
     "Nothing: cannot happen with a verified manifest; report it.", kStudio},
    {kDetail, "Internal update state size is invalid.", "The verified envelope was staged with another size than verified.",
     "Nothing: cannot happen with a verified manifest; report it.", kStudio},
    {kDetail, "Cannot create the update progress window.",
     "Bridge mode: the progress window could not be created; the check did not run.",
     "Player: start the launcher again. Support: report it with the Windows version.", kPlayer},
    {kDetail, "Cannot start the update worker.",
     "Bridge mode: the worker thread could not be started; the check did not run.",
     "Player: start the launcher again. Support: report it with the Windows version.", kPlayer},
    {kDetail, "Failed to restart the launcher executable.",
     "The check ended but the launcher could not be started, three tries: 225 quarantined, 740 the launcher asks "
     "for administrator rights, 32 held, 2 gone (exit 3).",
     "Player: start the game again; 225: restore ZodiDizorOri.exe from the antivirus quarantine. Studio, 740: the "
     "launcher must not ask for elevation.",
     kPlayer},

    // ---- Recovery.
    {kDetail, "Update transaction state is invalid.",
     "The journal cannot be read (a disk error, an edit by hand). Ending \"(legacy journal: …)\" or \"(v2 journal: "
     "…)\": the other domain's journal blocks.",
     "Player: start again; if it keeps failing, copy _update for the studio and reinstall the game. Never delete "
     "transaction-state.txt.",
     kPlayer},
    {kDetail, "Update transaction metadata is invalid.", "The journal cannot be read (a disk error, an edit by hand).",
     "Player: start again; if it keeps failing, copy _update for the studio and reinstall the game. Never delete "
     "transaction-state.txt.",
     kPlayer},
    {kDetail, "Update transaction file list is invalid.", "The journal cannot be read (a disk error, an edit by hand).",
     "Player: start again; if it keeps failing, copy _update for the studio and reinstall the game. Never delete "
     "transaction-state.txt.",
     kPlayer},
    {kDetail, "Update transaction file metadata is invalid.",
     "The journal cannot be read (a disk error, an edit by hand).",
     "Player: start again; if it keeps failing, copy _update for the studio and reinstall the game. Never delete "
     "transaction-state.txt.",
     kPlayer},
    {kDetail, "Cannot open update transaction state.", "The journal cannot be opened (held, a disk error).",
     "Player: close other programs and start again. Never delete transaction-state.txt.", kPlayer},
    {kDetail, "Cannot restore an interrupted update backup.",
     "A file of the transaction is held (the game is running, an antivirus) or on read-only media; the path is "
     "the file of the call that failed.",
     "Player: close the game and every program using its files; the next start retries.", kPlayer},
    {kDetail, "Cannot restore an interrupted update.", "A rollback could not restore an item and named no reason.",
     "Player: close the game and every program using its files; the next start retries.", kPlayer},
    {kDetail, "Cannot remove an interrupted new update file.",
     "Recovery could not take out a new file a crashed update had placed (held, read-only media).",
     "Player: close programs holding it; the next start retries.", kPlayer},
    {kDetail, "Cannot clear an interrupted new update file.",
     "Recovery could not move or delete one of its own files (held, read-only media).",
     "Player: close programs holding it; the next start retries.", kPlayer},
    {kDetail, "Cannot remove a completed update backup.",
     "A backup of a finished update could not be deleted (a launcher that runs again holds its backup).",
     "Player: close the game; the next start retries.", kPlayer},
    {kDetail, "Not restored: ",
     "A rollback restores every item it can; this names the item the first failure concerns.",
     "Player: close the game and every program using its files; the next start finishes the rest.", kPlayer},
    {kDetail, "Also not restored: ", "The other items the rollback could not restore.",
     "Player: close the game and every program using its files; the next start finishes the rest.", kPlayer},
    {kDetail, "Rollback failed: ", "A failed update's rollback failed too; the sentence after it says why.",
     "Player: close the game and every program using its files; the next start retries.", kPlayer},
    {kDetail, "Secondary recovery failed: ",
     "Never in the log: the run's own error after a failed second recovery, whose line says the same.",
     "As for the line it follows.", kPlayer},
    {kDetail, "Cannot clear committed update transaction state.", "The journal could not be deleted.",
     "Player: close programs, check permissions; the next start retries.", kPlayer},
    {kDetail, "Cannot clear completed update transaction state.", "The journal could not be deleted.",
     "Player: close programs, check permissions; the next start retries.", kPlayer},
    {kDetail, "Cannot clear rolled back update transaction state.", "The journal could not be deleted.",
     "Player: close programs, check permissions; the next start retries.", kPlayer},
    {kDetail, "Update transaction state remains after recovery.", "The journal could not be deleted.",
     "Player: close programs, check permissions; the next start retries.", kPlayer},
    {kDetail, "Interrupted new update file state is ambiguous.",
     "Files of the transaction were changed by hand or by another program after the interruption.",
     "Player: reinstall the game (the launcher stays blocked to protect a half-installed release).", kPlayer},
    {kDetail, "Interrupted update lost both its target and backup.",
     "Files of the transaction were changed by hand or by another program after the interruption.",
     "Player: reinstall the game (the launcher stays blocked to protect a half-installed release).", kPlayer},
};

#undef RUDU_STANDARD_ERROR_ONLY
#undef RUDU_BAD_COMMAND_LINE_FIX

// Only ASCII letters, digits and underscore count as word characters. Any byte at 0x80 or above,
// such as part of a UTF-8 character, falls outside every range whether char is signed or not. So a
// sentence directly after a non-ASCII byte, a space, a quote or punctuation still counts as
// starting a word.
bool IsWordCharacter(char c) {
  // In "XHTTPS request failed." the byte before "HTTPS" is 'X', so that occurrence is rejected. In
  // "(HTTPS request failed.)" the byte is '(', so it is accepted.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Returns the table itself, not a copy. Callers see the rows in their written order, grouped as
// the section comments show. They may keep the reference, and pointers to its rows, until the
// program ends.
const std::vector<LogSentence>& LogCatalogue() { return kCatalogue; }

// Returns the rows found in one message: at most one Line row first, then each Detail row once, in
// the order it first appears. Example: "update check failed: the update lock is unavailable. The
// guard across sessions cannot be taken." begins with both "update check failed: " (21 characters)
// and the longer lock sentence. The longer one wins, and the guard Detail row follows, giving two
// rows. An empty message, or one with no catalogued text, gives an empty vector.
std::vector<const LogSentence*> MatchLogMessage(const std::string& message) {
  // The result holds pointers into kCatalogue, never copies. Callers can therefore compare them by
  // address with rows reached through LogCatalogue.
  std::vector<const LogSentence*> found;
  // This is the best Line row so far. Every Line text is non-empty, so the first matching row
  // always replaces the null.
  const LogSentence* line = nullptr;
  // Stays zero until a Line row matches. A later row must be strictly longer than this to replace
  // the current one.
  size_t line_length = 0;
  // One place where a Detail sentence occurs: its byte offset, its text length and its row.
  // Offsets are kept so that overlaps are settled by position in the message after all rows are
  // scanned, not by table order.
  struct Hit {
    size_t at, length;
    // Points into kCatalogue, which is const and never resized, so the pointer outlives this call.
    const LogSentence* sentence;
  };
  // Every accepted occurrence of every Detail row, including repeats of one row at several
  // offsets. Repeats are removed only when the result is built.
  std::vector<Hit> hits;
  // One pass over the whole table, testing each row against the message on its own. Between two
  // equally long Line matches, the earlier row stays.
  for (const LogSentence& entry : kCatalogue) {
    // Computed afresh on each call from the row's C string. A hit covers exactly this many bytes
    // of the message when overlaps are settled.
    const size_t length = std::strlen(entry.text);
    // Line rows are only ever tried as a prefix. A Line text that appears later in a message is
    // never reported, and continue keeps these rows out of the Detail search.
    if (entry.kind == LogSentenceKind::Line) {
      // If the count runs past the message's end, compare uses the whole shorter message, which
      // then differs from the text. So a message shorter than a Line text never matches it, and
      // offset 0 never throws. Example: "update check skipped: another update is still running."
      // and "update check skipped: the session's ..." share 22 characters, then differ. A message
      // matches at most one of them.
      if (length > line_length && message.compare(0, length, entry.text) == 0) {
        // The match is replaced, not appended, which keeps at most one Line row in the result.
        line = &entry;
        // A longer match replaces a shorter one whatever its place in the table. The lock sentence
        // therefore beats "update check failed: " even when it comes later.
        line_length = length;
      }
      continue;
    }
    // A sentence starts a word: "HTTPS request failed." must not be found
    // inside another word's tail.
    for (size_t at = message.find(entry.text); at != std::string::npos; at = message.find(entry.text, at + 1))
      if (at == 0 || !IsWordCharacter(message[at - 1])) hits.push_back({at, length, &entry});
  }
  // Placed before any Detail row, so found[0] is a Line row exactly when the message opened with
  // catalogued words.
  if (line) found.push_back(line);
  // Where two sentences overlap the longer one holds; each entry once.
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return a.at != b.at ? a.at < b.at : a.length > b.length; });
  // End of the last kept hit. Hits are sorted by offset, the longer one first at the same offset.
  // Take hits (offset 10, length 40), (10, 20) and (25, 30): the first is kept and end becomes 50.
  // The other two start before 50 and are dropped, though the third would run on to 55. end starts
  // at 0, so Detail hits inside the Line row's opening words are not blocked by that Line.
  size_t end = 0;
  for (const Hit& hit : hits) {
    // A hit that starts inside the kept span is dropped whole, even if it ends later. A hit
    // starting exactly at end is adjacent, not overlapping, and is kept.
    if (hit.at < end) continue;
    // end moves only for hits that pass the test, so a dropped hit never widens the blocked span.
    end = hit.at + hit.length;
    // A row seen again at a later offset stays out of the result. That occurrence has already
    // moved end forward, though, so it still blocks hits that overlap it. The linear search runs
    // over at most one pointer per catalogue row.
    if (std::find(found.begin(), found.end(), hit.sentence) == found.end()) found.push_back(hit.sentence);
  }
  // Returned by value. The pointers inside point into the table, not into hits, so they stay valid
  // after hits is destroyed.
  return found;
}
