#include "release_update_log.h"

#include <algorithm>

namespace release {
namespace {

constexpr size_t kMaxLogBytes = 1024 * 1024;
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Valid UTF-8 is kept; every byte that does not start a well-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) becomes U+FFFD,
// and so does NUL, which the updater never writes (a power cut can leave a
// run of them).
std::string ValidUtf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t length = 0;
    uint32_t min = 0, code = 0;
    if (b == 0) {
      length = 0;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = b & 0x07;
    }
    bool ok = length != 0 && i + length <= n;
    for (size_t k = 1; ok && k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    ok = ok && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (!ok) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), length);
    i += length;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD hh:mm:ss " as the updater writes it.
bool HasStamp(const std::string& line) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i)
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) return false;
  return true;
}

// "(error N SYMBOL: PATH)" or "(error N: PATH)": the first system error and
// the path it names. The path runs to the ")" that closes the group: one
// followed by the message's end, a space or a full stop, since a path may
// hold "(x86)".
void ReadSystemError(const std::string& message, uint32_t& error, std::string& path) {
  static const std::string kOpen = "(error ";
  for (size_t at = message.find(kOpen); at != std::string::npos; at = message.find(kOpen, at + 1)) {
    size_t i = at + kOpen.size();
    // The updater writes no leading zero, and no code 0.
    if (i < message.size() && message[i] == '0') continue;
    uint64_t code = 0;
    size_t digits = 0;
    while (i < message.size() && IsDigit(message[i]) && digits < 10) {
      code = code * 10 + static_cast<uint64_t>(message[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0 || code > 0xFFFFFFFFu || (i < message.size() && IsDigit(message[i]))) continue;
    const size_t colon = message.find(": ", i);
    if (colon == std::string::npos) continue;
    // Between the code and the colon only the symbol: " ERROR_X" or " EACCES".
    bool symbol = true;
    for (size_t k = i; k < colon; ++k) {
      const char c = message[k];
      if (!(c == ' ' && k == i) && !(c == '_' || (c >= 'A' && c <= 'Z') || IsDigit(c))) symbol = false;
    }
    if (!symbol || (colon > i && message[i] != ' ')) continue;
    const size_t start = colon + 2;
    size_t end = std::string::npos;
    for (size_t close = message.find(')', start); close != std::string::npos; close = message.find(')', close + 1)) {
      if (close + 1 == message.size() || message[close + 1] == ' ' || message[close + 1] == '.') {
        end = close;
        break;
      }
    }
    if (end == std::string::npos) continue;
    error = static_cast<uint32_t>(code);
    path = message.substr(start, end - start);
    return;
  }
}

// A line the updater writes first in a run: the check's start, or a line of
// a run that never got so far (the lock or the guard was not taken).
bool OpensRun(const std::string& message) {
  static const char* const kOpeners[] = {"update check started", "update check skipped: ",
                                         "update check failed: the update lock is unavailable. "};
  for (const char* opener : kOpeners)
    if (message.compare(0, std::char_traits<char>::length(opener), opener) == 0) return true;
  return false;
}

}  // namespace

std::vector<LogRun> ReadUpdateLog(const std::vector<uint8_t>& bytes) {
  size_t begin = 0;
  if (bytes.size() > kMaxLogBytes) {
    // The tail only; its first line is likely cut, so it starts after the
    // first line break (unless there is none).
    begin = bytes.size() - kMaxLogBytes;
    const auto newline = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end(), '\n');
    if (newline != bytes.end()) begin = static_cast<size_t>(newline - bytes.begin()) + 1;
  }
  std::vector<LogRun> oldest_first;
  size_t at = begin;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    size_t stop = end;
    while (stop > at && bytes[stop - 1] == '\r') --stop;
    const size_t next = end + 1;
    std::string text = ValidUtf8(bytes.data() + at, stop - at);
    at = next;
    // A stray CR inside a line is no part of its words.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    if (text.empty()) continue;
    LogLine line;
    if (HasStamp(text)) {
      line.stamp = text.substr(0, 19);
      line.message = text.substr(20);
    } else {
      line.message = text;
    }
    line.sentences = MatchLogMessage(line.message);
    ReadSystemError(line.message, line.system_error, line.path);
    if (oldest_first.empty() || OpensRun(line.message)) oldest_first.emplace_back();
    oldest_first.back().lines.push_back(std::move(line));
  }
  std::reverse(oldest_first.begin(), oldest_first.end());
  return oldest_first;
}

}  // namespace release
