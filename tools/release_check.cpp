/*
 * Checks what the update host serves by fetching it the way a fresh installation would. RunCheck
 * makes a temporary directory of its own and runs one Checker over every requested domain and
 * channel. Each check downloads and verifies the envelope, fetches every listed file through
 * StageRemoteUpdate into that directory and deletes it again, and tries one ranged request. Given
 * a game root, it also works out what would be downloaded there. Faults at the host count as
 * problems, while faults on this machine set a separate flag. Headers seen during downloads become
 * warnings about cache lifetime and content encoding, and RunCheck turns the outcome into exit
 * code 0, 1 or 2.
 */
#include "release_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "release_lib.h"
#include "release_output.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_http.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "update_staging.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

namespace release {
namespace {

// An envelope that caches may keep longer than this withholds the next
// release from players for that long.
constexpr int64_t kLongestCacheSeconds = 60;

// The order of these names in a header_names list sets the index of each value in header_values.
const char kCacheControl[] = "Cache-Control";
const char kExpires[] = "Expires";
const char kDate[] = "Date";
const char kContentEncoding[] = "Content-Encoding";

// Strips only spaces and tabs, the whitespace that HTTP header values use.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Delta-seconds: digits only; values beyond any real lifetime are capped.
bool ParseSeconds(const std::string& text, int64_t& seconds) {
  // Capping at 2^40 on each step keeps seconds * 10 from overflowing. Twenty nines give 2^40
  // rather than a wrapped value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  seconds = 0;
  for (char c : text) seconds = std::min<int64_t>(seconds * 10 + (c - '0'), int64_t{1} << 40);
  return true;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar. Years are counted from March, so a
// leap day ends its year. For 1970-01-01 the code traces era 4 and day of era 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::string Slashed(const std::u16string& path) {
  std::string text = WideToUtf8(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// "12.3 MiB" and the like, for the progress line.
std::string Amount(double bytes) {
  char text[32];
  // From 1 MiB up, one decimal place of mebibytes, else whole kibibytes: 1572864 gives "1.5 MiB",
  // and 512000 gives "500 KiB".
  if (bytes >= 1024.0 * 1024.0)
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  else
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
  return text;
}

void Line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, so report lines and the progress line on standard error stay in order.
  std::fflush(stdout);
}

// Bytes and rate of a download on standard error, drawn over itself, once it
// has run for a second; nothing at all unless standard error is a terminal.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void Begin(const std::string& label, uint64_t total) {
    // A long label keeps its last 37 characters after "...", 40 in all, so the file name's end
    // stays visible.
    label_ = label.size() > 40 ? "..." + label.substr(label.size() - 37) : label;
    total_ = total;
    start_ = last_ = platform::TickCount();
  }
  void Bytes(uint64_t received) {
    if (!enabled_) return;
    const uint32_t now = platform::TickCount();
    // Unsigned subtraction keeps the intervals right across a wrap of the tick counter. Nothing is
    // drawn in the first second, and after that at most once every 200 ms.
    if (now - start_ < 1000 || (width_ > 0 && now - last_ < 200)) return;
    last_ = now;
    // At least one second has passed here, so the rate below never divides by zero.
    const double seconds = (now - start_) / 1000.0;
    std::string text = "  " + label_ + "  " + Amount(static_cast<double>(received));
    if (total_ > 0) text += " of " + Amount(static_cast<double>(total_));
    text += "  " + Amount(received / seconds) + "/s";
    const size_t width = text.size();
    // Padding to the widest line drawn so far blanks what a longer earlier line left after the
    // carriage return.
    if (text.size() < width_) text.append(width_ - text.size(), ' ');
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    width_ = std::max(width_, width);
  }
  // Erases the line, so that the report continues on a clean one.
  void End() {
    // width_ stays 0 when progress is disabled or nothing was drawn, so End then prints nothing.
    if (width_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    std::fflush(stderr);
    width_ = 0;
  }

 private:
  bool enabled_;
  std::string label_;
  uint64_t total_ = 0;
  uint32_t start_ = 0, last_ = 0;
  size_t width_ = 0;
};

// The messages of a download that fails on this machine rather than at the
// host: the temporary file could not be made or written.
bool IsLocalFailure(const std::u16string& message) {
  // Exact messages plus two prefixes; rfind at position 0 is a starts-with test. A match makes the
  // failure a local error rather than a problem at the host.
  return message == u"Cannot create update staging directory." || message == u"Cannot create update staging file." ||
         message == u"Cannot write update staging file." || message.rfind(u"Update target", 0) == 0 ||
         message.rfind(u"Update root", 0) == 0;
}

std::string StatusNote(uint32_t status) {
  // Status 0 (no response) and 200 add nothing.
  return status != 0 && status != 200 ? " (status " + Number(status) + ")" : "";
}

// The updater's message, the URL, and what the host or the system said:
// the status, or why no response came (a certificate problem, for one).
std::string Failure(const std::u16string& message, const std::u16string& url, const DownloadWatch& watch) {
  return DownloadFailureText(message) + " " + WideToUtf8(url) + StatusNote(watch.status) +
         (watch.failure.empty() ? "" : " (" + watch.failure + ")");
}

std::string RetryWarning(const std::string& what, const std::vector<std::u16string>& retried) {
  // retried holds the failure of each earlier attempt. With one entry the text reads "arrived on
  // attempt 2 of 3; attempt 1: ...".
  std::string text = what + " arrived on attempt " + Number(retried.size() + 1) + " of 3";
  for (size_t i = 0; i < retried.size(); ++i) text += "; attempt " + Number(i + 1) + ": " + DownloadFailureText(retried[i]);
  return text + "; an updater that meets this on every attempt fails";
}

std::string EncodingWarning(const std::string& what, const std::string& encoding) {
  return what + " is sent with Content-Encoding: " + encoding +
         "; the updater never decodes, so it gets other bytes than were published";
}

class Checker {
 public:
  Checker(const CheckRequest& request, const std::u16string& temporary)
      : request_(request), temporary_(temporary), progress_(request.show_progress) {}

  void Check(UpdateDomain domain, const std::u16string& channel);
  int problems() const { return problems_; }
  bool local_error() const { return local_error_; }
  int published() const { return published_; }

 private:
  void Warn(const std::string& text) { Line("  warning: " + text); }
  void CheckFiles(const UpdateManifest& manifest);
  void CheckGame(const UpdateManifest& manifest);
  void CheckRange(UpdateDomain domain, const UpdateFileEntry& entry);

  // Held by reference, so the request must outlive the Checker, as it does within RunCheck.
  const CheckRequest& request_;
  const std::u16string temporary_;
  Progress progress_;
  // Faults at the host; any nonzero count makes RunCheck fail with 1.
  int problems_ = 0;
  // Set when a download failed on this machine; RunCheck then returns 2.
  bool local_error_ = false;
  // Envelopes that arrived, verified or not; zero leads to the nothing-published verdict.
  int published_ = 0;
  // Numbers staging names across every domain and channel of one run, so no two files share a
  // name.
  unsigned next_file_ = 0;
  bool range_checked_ = false;
};

void Checker::Check(UpdateDomain domain, const std::u16string& channel) {
  const std::string label = WideToUtf8(UpdateDomainWord(domain)) + " " + WideToUtf8(channel);
  const std::u16string url = GetEnvelopeUrl(domain, channel);
  DownloadWatch watch;
  // The order must match header_values[0] to [3] as read below: Cache-Control, Expires, Date,
  // Content-Encoding.
  watch.header_names = {kCacheControl, kExpires, kDate, kContentEncoding};
  watch.on_bytes = [this](uint64_t received) { progress_.Bytes(received); };
  std::vector<uint8_t> envelope;
  std::u16string error;
  progress_.Begin(label + " envelope", 0);
  const bool fetched = DownloadEnvelopeWithRetry(domain, url, envelope, kMaxEnvelopeBytes, error, &watch);
  progress_.End();
  if (!fetched) {
    // 404 means nothing is published for this domain and channel. It is a problem only when the
    // request named the domain or the channel; otherwise it is just a note.
    if (watch.status == 404) {
      const bool named = request_.domain_named || request_.channel_named;
      if (named) ++problems_;
      Line(label + ": " + (named ? "FAILED: " : "") + "not published: " + Failure(error, url, watch));
    } else {
      ++problems_;
      Line(label + ": FAILED: " + Failure(error, url, watch));
    }
    return;
  }
  // Counted once the envelope arrives, even if verification then fails, so a bad envelope does not
  // also trigger the nothing-published verdict.
  ++published_;

  UpdateManifest manifest;
  error.clear();
  // A key given on the command line replaces the built-in one for this check.
  const bool verified =
      request_.has_public_key
          ? VerifyAndParseEnvelopeWithKey(envelope, request_.public_key, domain, channel, manifest, error)
          : VerifyAndParseEnvelope(envelope, domain, channel, manifest, error);
  if (verified) {
    uint64_t bytes = 0;
    for (const auto& entry : manifest.files) bytes += entry.size;
    Line(label + ": release " + manifest.release_id + ", sequence " + Number(manifest.sequence) + ", " +
         Number(manifest.files.size()) + (manifest.files.size() == 1 ? " file, " : " files, ") + Number(bytes) +
         " bytes");
  } else {
    ++problems_;
    Line(label + ": FAILED: " + WideToUtf8(error) + " " + WideToUtf8(url));
  }
  // Delivery warnings are printed even for an envelope that failed verification; only the file
  // checks below need a verified manifest.
  if (!watch.retried.empty()) Warn(RetryWarning("the envelope", watch.retried));
  const std::string cache = EnvelopeCacheWarning(watch.header_values[0], watch.header_values[1],
                                                 watch.header_values[2], static_cast<int64_t>(std::time(nullptr)));
  if (!cache.empty()) Warn(cache);
  if (!watch.header_values[3].empty()) Warn(EncodingWarning("the envelope", watch.header_values[3]));
  if (!verified) return;

  CheckFiles(manifest);
  if (!request_.game_root.empty()) CheckGame(manifest);
}

// Every file as a fresh installation would fetch it, each into a temporary
// file of its own that goes again once it is proven or refused.
void Checker::CheckFiles(const UpdateManifest& manifest) {
  UpdateArguments args;
  args.root = temporary_;
  args.domain = manifest.domain;
  args.channel = manifest.channel;
  for (const auto& entry : manifest.files) {
    const std::string path = Slashed(entry.path);
    PendingUpdate item;
    // Copies the entry into the PendingUpdate's UpdateFileEntry part, leaving the staging path to
    // be set next.
    static_cast<UpdateFileEntry&>(item) = entry;
    // Gives names file-0, file-1 and so on, numbered across every domain and channel in the run.
    item.staging_path = CombineUpdatePath(temporary_, Utf8ToWide("file-" + Number(next_file_++)));
    DownloadWatch watch;
    watch.header_names = {kContentEncoding};
    watch.on_bytes = [this](uint64_t received) { progress_.Bytes(received); };
    std::u16string error;
    progress_.Begin(path, entry.size);
    const bool proven = StageRemoteUpdate(args, item, error, &watch);
    progress_.End();
    // The staged copy and its partial-download record are removed whatever the outcome, so the
    // temporary tree holds nothing of this file when RunCheck removes it.
    DeleteOwnedFile(temporary_, item.staging_path);
    DeleteOwnedFile(temporary_, PartialRecordPath(item));
    const std::string what = path + " (" + Number(entry.size) + " bytes)";
    if (proven) {
      Line("  ok      " + what);
      // Range support is tried once per run, on the first proven file of at least 2 bytes, so the
      // requested start lies past byte 0.
      if (!range_checked_ && entry.size >= 2) CheckRange(manifest.domain, entry);
    } else if (IsLocalFailure(error)) {
      local_error_ = true;
      Line("  ERROR   " + what + ": " + WideToUtf8(error) + " (in " + WideToUtf8(temporary_) + ", on this machine)");
    } else {
      ++problems_;
      Line("  FAILED  " + what + ": " + Failure(error, entry.url, watch));
    }
    // Retries are warned about only for a proven file; a failed one already reported its last
    // error.
    if (!watch.retried.empty() && proven) Warn(RetryWarning(path, watch.retried));
    // Guards against an empty value list before reading the Content-Encoding value.
    if (!watch.header_values.empty() && !watch.header_values[0].empty())
      Warn(EncodingWarning(path, watch.header_values[0]));
  }
}

// Whether the host continues a file from its middle as the updater asks a
// partial download to go on: "Range: bytes=N-", answered with 206 and exactly
// that Content-Range. Once per check, with the first file proven; a host
// that does not is a warning, since the updater then fetches the whole.
void Checker::CheckRange(UpdateDomain domain, const UpdateFileEntry& entry) {
  // Set first, so a failed attempt is not repeated on later files.
  range_checked_ = true;
  // A 1000-byte file asks from byte 500 and expects the answer "bytes 500-999/1000".
  const uint64_t from = entry.size / 2;
  const std::string path = Slashed(entry.path);
  platform::HttpsRequest request;
  std::string range;
  // A URL not allowed for the domain is never opened. It ends in the warning, where status 0 is
  // reported as "nothing".
  const bool open = IsAllowedHttpsUrl(domain, entry.url) &&
                    platform::OpenHttpsGet(entry.url, request, from) == platform::HttpsOpenResult::Ok;
  if (open) platform::ReadHttpsHeader(request, "Content-Range", range);
  const std::string expected = "bytes " + Number(from) + "-" + Number(entry.size - 1) + "/" + Number(entry.size);
  if (open && request.status == 206 && range == expected) {
    Line("  range   " + path + " from byte " + Number(from) + ": 206, " + range +
         "; a partial download goes on where it stopped");
    return;
  }
  std::string answer = request.status ? "status " + Number(request.status) : "nothing";
  if (request.status == 206) answer += " with Content-Range \"" + range + "\"";
  Warn("the host does not honour Range: asked for " + path + " from byte " + Number(from) + ", it answered " +
       answer + "; a player whose download breaks off or is too slow for one start fetches the file again from "
       "byte 0 at the next");
}

// What an updater in the game root would do with this release, judged with
// its own rules and without writing anything there.
void Checker::CheckGame(const UpdateManifest& manifest) {
  UpdateArguments game;
  game.root = request_.game_root;
  game.domain = manifest.domain;
  game.channel = manifest.channel;
  const UpdatePaths paths(game);
  const std::string where = "  game " + request_.game_root_shown + ": ";
  uint64_t installed = 0;
  std::u16string error;
  // Without the installed sequence nothing can be judged, so the game check stops as a problem.
  if (!ReadInstalledSequence(paths, installed, error)) {
    ++problems_;
    Line(where + "FAILED: " + WideToUtf8(error));
    return;
  }
  const std::string sequence = "installed sequence " + Number(installed);
  // An equal sequence goes on, so the same release is judged file by file.
  if (manifest.sequence < installed) {
    ++problems_;
    Line(where + sequence + "; refused: a release older than the installed one is never installed");
    return;
  }
  std::vector<const UpdateFileEntry*> downloads;
  std::vector<std::string> staged;
  uint64_t bytes = 0;
  for (const auto& entry : manifest.files) {
    const PendingUpdate item = paths.Item(manifest.release_id, entry);
    const std::u16string& target = item.target_path;
    bool exists = false;
    // The first target that fails validation or the regular-file query stops the whole game check.
    if (!ValidateUpdateTargetPath(game.root, target, true, error) || !QueryRegularOrMissing(target, exists, error)) {
      ++problems_;
      Line(where + "FAILED: " + WideToUtf8(error) + " " + Slashed(entry.path));
      return;
    }
    std::u16string ignored;
    // A file that already holds the entry needs nothing; only otherwise is a staged copy
    // considered.
    if (exists && FileHoldsEntry(target, entry)) continue;
    // A copy that an earlier run left proven in the staging tree is kept.
    if (ValidateUpdateTargetPath(game.root, item.staging_path, true, ignored) && StagedUpdateMatches(item)) {
      staged.push_back(Slashed(entry.path));
      continue;
    }
    downloads.push_back(&entry);
    // Counts only files that would really be downloaded, not staged or present ones.
    bytes += entry.size;
  }
  if (downloads.empty()) {
    Line(where + sequence + "; an updater there would download nothing");
  } else {
    Line(where + sequence + "; an updater there would download " + Number(downloads.size()) +
         (downloads.size() == 1 ? " file, " : " files, ") + Number(bytes) + " bytes:");
    for (const UpdateFileEntry* entry : downloads)
      Line("    " + Slashed(entry->path) + " (" + Number(entry->size) + " bytes)");
  }
  if (!staged.empty()) {
    std::string list;
    for (const auto& path : staged) list += (list.empty() ? "" : ", ") + path;
    Line("    already staged there, not downloaded again: " + list);
  }
}

// A directory of the check's own, made new below `parent`. Its name need not
// be secret: a name that is taken, by anything, is never used. (libgcrypt's
// random gatherer would also write a notice on Windows' standard error.)
bool MakeTemporaryDirectory(const std::u16string& parent, std::u16string& made, std::string& error) {
  // A steady-clock reading, not a secret. Each attempt adds a fixed 64-bit step times the attempt
  // number, and the eight bytes of the sum, low byte first, become sixteen hex digits.
  const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (uint64_t attempt = 0; attempt < 16; ++attempt) {
    uint8_t name[8];
    for (int i = 0; i < 8; ++i) name[i] = static_cast<uint8_t>((clock + attempt * 0x9E3779B97F4A7C15ull) >> (8 * i));
    const std::u16string path = CombineUpdatePath(parent, Utf8ToWide("rudu-check-" + ToHex(name, sizeof name)));
    uint32_t code = 0;
    // Making the directory is the claim on the name. Only an already-exists error leads to another
    // attempt; any other error stops at once.
    if (platform::MakeDirectory(path, code)) {
      // The proof every temporary file gets: below a plain directory, no link.
      std::u16string refusal;
      // A probe path inside must pass the same validation the staging files get. If it does not,
      // the new directory is deleted again and the refusal reported.
      if (!ValidateUpdateTargetPath(path, CombineUpdatePath(path, u"probe"), true, refusal)) {
        platform::DeleteDirectory(path, code);
        error = WideToUtf8(refusal);
        return false;
      }
      made = path;
      return true;
    }
    if (code != platform::kErrorAlreadyExists) break;
  }
  error = "cannot make a temporary directory below " + WideToUtf8(parent);
  return false;
}

}  // namespace

// Accepts the three HTTP date forms in turn. Each must consume the whole trimmed text, checked
// through %n, and the first two require the zone GMT. Month names match case-sensitively. The
// first form's example date gives 9075 days, and 9075 * 86400 + 31777 = 784111777 seconds.
bool ParseHttpDate(const std::string& text, int64_t& seconds) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string t = Trim(text);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char month_name[4] = {}, zone[4] = {};
  const int size = static_cast<int>(t.size());
  bool read =
      // Sun, 06 Nov 1994 08:49:37 GMT
      (std::sscanf(t.c_str(), "%*[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", &day, month_name, &year, &hour,
                   &minute, &second, zone, &used) == 7 &&
       used == size && std::strcmp(zone, "GMT") == 0);
  if (!read) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    used = 0;
    read = std::sscanf(t.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", &day, month_name, &year,
                       &hour, &minute, &second, zone, &used) == 7 &&
           used == size && std::strcmp(zone, "GMT") == 0;
    // Two-digit years below 70 become 20xx and the others 19xx, so "94" is 1994.
    if (read) year += year < 70 ? 2000 : 1900;
  }
  if (!read) {
    // Sun Nov  6 08:49:37 1994
    used = 0;
    read = std::sscanf(t.c_str(), "%*[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", month_name, &day, &hour, &minute,
                       &second, &year, &used) == 6 &&
           used == size;
  }
  if (!read) return false;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month_name, kMonths[i]) == 0) month = i + 1;
  // Only ranges are checked, so day 31 of a 30-day month is not refused; second 60 allows a leap
  // second.
  if (month == 0 || day < 1 || day > 31 || year < 1900 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return false;
  seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

// Empty when no cache may keep the envelope longer than kLongestCacheSeconds, else one warning
// sentence.
std::string EnvelopeCacheWarning(const std::string& cache_control, const std::string& expires,
                                 const std::string& date, int64_t now) {
  bool uncached = false, has_lifetime = false;
  int64_t lifetime = 0;
  size_t start = 0;
  // Uses <= so that an empty header, or one ending in a comma, still yields one empty directive,
  // which matches nothing.
  while (start <= cache_control.size()) {
    size_t end = cache_control.find(',', start);
    if (end == std::string::npos) end = cache_control.size();
    const std::string directive = Trim(cache_control.substr(start, end - start));
    start = end + 1;
    const size_t equals = directive.find('=');
    const std::string name = Lower(Trim(directive.substr(0, equals)));
    std::string value = equals == std::string::npos ? "" : Trim(directive.substr(equals + 1));
    // Quoted values lose their quotes, so max-age="600" reads as 600.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    int64_t seconds = 0;
    // no-cache with a list of fields still lets the response itself be kept.
    if (name == "no-store" || (name == "no-cache" && equals == std::string::npos)) uncached = true;
    // max-age for every cache, s-maxage for shared ones (a CDN): the longer
    // of the two is how long some cache may keep it.
    if ((name == "max-age" || name == "s-maxage") && ParseSeconds(value, seconds)) {
      // The largest of all max-age and s-maxage values counts: "max-age=30, s-maxage=600" gives
      // 600 and a warning.
      lifetime = has_lifetime ? std::max(lifetime, seconds) : seconds;
      has_lifetime = true;
    }
  }
  // no-store or a bare no-cache silences the warning, whatever lifetime is also given.
  if (uncached) return "";
  const std::string advice = "; players would not see the next release for that long (serve it with "
                             "Cache-Control: no-cache, or max-age=60 or less)";
  if (has_lifetime) {
    if (lifetime <= kLongestCacheSeconds) return "";
    return "caches may keep the envelope for " + Number(static_cast<uint64_t>(lifetime)) +
           " s (Cache-Control: " + cache_control + ")" + advice;
  }
  // Without a max-age, Expires is measured from the response's Date when that parses, else from
  // now. Date 08:49:37 with Expires 08:59:37 gives 600 s and a warning.
  int64_t expiry = 0, reference = now, served = 0;
  // An Expires that cannot be read means already expired.
  if (expires.empty() || !ParseHttpDate(expires, expiry)) return "";
  if (ParseHttpDate(date, served)) reference = served;
  if (expiry - reference <= kLongestCacheSeconds) return "";
  return "caches may keep the envelope for " + Number(static_cast<uint64_t>(expiry - reference)) +
         " s (Expires: " + expires + ", no Cache-Control max-age)" + advice;
}

// Exit 2 when the check could not start or finish on this machine. Exit 1 for any problem at the
// host, or an empty host without --allow-empty. Exit 0 when everything passed.
int RunCheck(const CheckRequest& request) {
  std::u16string temporary;
  std::string error;
  if (!MakeTemporaryDirectory(request.temporary_parent, temporary, error)) {
    std::fprintf(stderr, "rudu-release: %s\n", error.c_str());
    return 2;
  }
  Line("checking " + WideToUtf8(RUDU_UPDATE_ORIGIN) + " with public key " +
       (request.has_public_key ? ToHex(request.public_key, 32) + " (given)"
                               : std::string(build_config::kPublicKeyHex) + " (built in)"));
  if (!request.trusted_ca.empty()) Line("trusting the certificate authorities in " + request.trusted_ca);
  Checker checker(request, temporary);
  for (UpdateDomain domain : request.domains)
    for (const auto& channel : request.channels) checker.Check(domain, channel);
  // Runs before the verdict, so every path past the directory's creation removes what is left of
  // it.
  RemoveEmptyDirectoryTree(temporary);

  // Checked before problems, so a local error returns 2 even when the host also had problems.
  if (checker.local_error()) {
    Line("ERROR: the check could not finish on this machine");
    return 2;
  }
  if (checker.problems() > 0) {
    Line("FAILED: " + Number(static_cast<uint64_t>(checker.problems())) +
         (checker.problems() == 1 ? " problem" : " problems") + "; an updater would refuse or fail");
    return 1;
  }
  if (checker.published() == 0) {
    // Nothing served where every release is expected is what an upload to
    // another bucket or prefix looks like from a player's side.
    if (!request.allow_empty) {
      Line("FAILED: nothing is published on " + WideToUtf8(RUDU_UPDATE_ORIGIN) +
           "; was the tree uploaded to another bucket or prefix? (--allow-empty when an empty host is expected)");
      return 1;
    }
    Line("passed: nothing is published, as --allow-empty expects");
    return 0;
  }
  Line("passed: every updater would accept and install what is served");
  return 0;
}

}  // namespace release
