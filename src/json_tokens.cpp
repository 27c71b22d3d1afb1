/*
 * Splits untrusted JSON bytes into a flat token list in one pass, keeping a stack of open
 * containers instead of recursing, then reads values back from that list. TokenizeJson records
 * each token's byte range and the index of its innermost open container, and raises that
 * container's child count. FindJsonObjectValue relies on those parent and size fields to walk an
 * object's direct children as key, value pairs. The Get readers take an index such as
 * FindJsonObjectValue returns, so its -1 fails their range check instead of being read.
 */
#include "json_tokens.h"

#include <cstring>

namespace {

// Every token starts with end -1: strings and primitives get theirs right after this call, a
// container when its closer arrives. Only the innermost open container's size grows, so size
// counts direct children.
void AddToken(std::vector<JsonToken>& tokens, JsonTokenType type, int start, int parent) {
  tokens.push_back(JsonToken{type, start, -1, 0, parent});
  if (parent >= 0) tokens[static_cast<size_t>(parent)].size += 1;
}

bool InZeroTerminatedSet(const char* set, unsigned char c) {
  // The terminating zero counts as a member, as strchr finds it.
  return std::strchr(set, c) != nullptr;
}

bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool ValidIndex(const std::vector<JsonToken>& tokens, int index) {
  return index >= 0 && static_cast<size_t>(index) < tokens.size();
}

}  // namespace

bool TokenizeJson(const std::string& text, std::vector<JsonToken>& tokens, std::u16string& error) {
  tokens.clear();
  if (text.empty()) {
    error = u"JSON document is incomplete.";
    return false;
  }
  if (text.size() > 0x7FFFFFFF) {
    // Offsets are 32-bit; callers bound the text far below this.
    error = u"JSON token limit exceeded.";
    return false;
  }
  // Indices into `tokens` of containers still open, innermost last; the top is each new token's
  // parent.
  std::vector<int> open;
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    const int parent = open.empty() ? -1 : open.back();
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      // Commas and colons are skipped like white space, so '[1 2]' and '{"a" "b"}' tokenize as
      // well.
      case ',':
      case ':':
        ++i;
        break;
      case '{':
      case '[':
        AddToken(tokens, c == '{' ? JsonTokenType::Object : JsonTokenType::Array, static_cast<int>(i), parent);
        open.push_back(static_cast<int>(tokens.size() - 1));
        ++i;
        break;
      case '}':
      case ']': {
        const JsonTokenType want = c == '}' ? JsonTokenType::Object : JsonTokenType::Array;
        // A closer must match the innermost open container: in '[}' the top is an Array while '}'
        // wants an Object, so it fails.
        if (open.empty() || tokens[static_cast<size_t>(open.back())].type != want) {
          error = u"JSON closing delimiter does not match.";
          return false;
        }
        // One past the bracket, so the container's range includes both brackets.
        tokens[static_cast<size_t>(open.back())].end = static_cast<int>(i + 1);
        open.pop_back();
        ++i;
        break;
      }
      case '"': {
        size_t j = i + 1;
        for (;;) {
          if (j >= length) {
            error = u"JSON string is not terminated.";
            return false;
          }
          const unsigned char s = static_cast<unsigned char>(text[j]);
          if (s == '"') break;
          if (s < 0x20) {
            error = u"JSON string contains a control character.";
            return false;
          }
          if (s == '\\') {
            if (j + 1 >= length || !InZeroTerminatedSet("\"\\/bfnrtu", static_cast<unsigned char>(text[j + 1]))) {
              error = u"JSON string escape is invalid.";
              return false;
            }
            if (text[j + 1] == 'u') {
              // The four hex digits sit at j+2 through j+5, so j+5 must be inside the text; a text
              // ending in a backslash, 'u' and two digits is refused here.
              if (j + 5 >= length) {
                error = u"JSON unicode escape is truncated.";
                return false;
              }
              for (size_t k = j + 2; k <= j + 5; ++k) {
                if (!IsHexDigit(static_cast<unsigned char>(text[k]))) {
                  error = u"JSON unicode escape is invalid.";
                  return false;
                }
              }
              j += 6;
            } else {
              j += 2;
            }
            continue;
          }
          ++j;
        }
        // The range excludes both quotes: for "ab" at i = 0, start is 1 and end is 3, the closing
        // quote's index.
        AddToken(tokens, JsonTokenType::String, static_cast<int>(i + 1), parent);
        tokens.back().end = static_cast<int>(j);
        i = j + 1;
        break;
      }
      // Any other byte starts a primitive that runs to a delimiter; whether it is a number or a
      // literal is left to the Get readers.
      default: {
        size_t j = i;
        while (j < length) {
          const unsigned char p = static_cast<unsigned char>(text[j]);
          // A zero byte matches the set's terminator and ends the primitive; the next pass then
          // sees it as an empty primitive and fails.
          if (InZeroTerminatedSet(" \t\r\n,]}", p)) break;
          if (p < 0x20 || p == ':' || p == '[' || p == '{' || p == '"') {
            error = u"JSON primitive is invalid.";
            return false;
          }
          ++j;
        }
        if (j == i) {
          error = u"JSON primitive is empty.";
          return false;
        }
        AddToken(tokens, JsonTokenType::Primitive, static_cast<int>(i), parent);
        tokens.back().end = static_cast<int>(j);
        i = j;
        break;
      }
    }
    // Each pass adds at most one token, so the count stops at kMaxJsonTokens + 1.
    if (tokens.size() > kMaxJsonTokens) {
      error = u"JSON token limit exceeded.";
      return false;
    }
  }
  // No tokens means the text held only white space and separators.
  if (!open.empty() || tokens.empty()) {
    error = u"JSON document is incomplete.";
    return false;
  }
  return true;
}

std::string GetJsonTokenText(const std::string& text, const JsonToken& token) {
  // An open container's end of -1 fails the start > end test, giving an empty result.
  if (token.start < 0 || token.start > token.end || static_cast<size_t>(token.end) > text.size()) return std::string();
  return text.substr(static_cast<size_t>(token.start), static_cast<size_t>(token.end - token.start));
}

int FindJsonObjectValue(const std::string& text, const std::vector<JsonToken>& tokens, int object, const char* key) {
  // Fewer than three tokens from `object` on leaves no room for a key and its value.
  if (!ValidIndex(tokens, object) || tokens[static_cast<size_t>(object)].type != JsonTokenType::Object ||
      tokens.size() - static_cast<size_t>(object) < 3)
    return -1;
  const size_t key_length = std::strlen(key);
  // Only keys are candidates: the object's own children alternate key, value,
  // and a string value that spells a member's name must not stand for that
  // member. Descendants of a container value sit between its key and the next
  // key; their parent is not `object`, so they are passed over, not counted.
  const int32_t children = tokens[static_cast<size_t>(object)].size;
  int32_t position = 0;
  // k + 1 < size keeps tokens[k + 1] in range for the match test, and position ends the scan once
  // all direct children are seen.
  for (size_t k = static_cast<size_t>(object) + 1; k + 1 < tokens.size() && position < children; ++k) {
    const JsonToken& t = tokens[k];
    if (t.parent != object) continue;
    const bool at_key = position % 2 == 0;
    ++position;
    if (!at_key || t.type != JsonTokenType::String) continue;
    const std::string raw = GetJsonTokenText(text, t);
    // A string has no children, so the next token is this key's value exactly
    // when it is still the object's child.
    if (raw.size() == key_length && raw.compare(0, key_length, key) == 0 && tokens[k + 1].parent == object)
      return static_cast<int>(k + 1);
  }
  return -1;
}

bool GetJsonString(const std::string& text, const std::vector<JsonToken>& tokens, int index, std::string& value) {
  if (!ValidIndex(tokens, index) || tokens[static_cast<size_t>(index)].type != JsonTokenType::String) return false;
  std::string raw = GetJsonTokenText(text, tokens[static_cast<size_t>(index)]);
  // Raw bytes of an escaped string are not its value, so such strings are refused.
  if (raw.find('\\') != std::string::npos) return false;
  // On failure `value` is left untouched.
  value.swap(raw);
  return true;
}

bool GetJsonUInt64(const std::string& text, const std::vector<JsonToken>& tokens, int index, uint64_t& value) {
  if (!ValidIndex(tokens, index) || tokens[static_cast<size_t>(index)].type != JsonTokenType::Primitive) return false;
  const std::string raw = GetJsonTokenText(text, tokens[static_cast<size_t>(index)]);
  if (raw.empty()) return false;
  // Reading 18446744073709551616: before the last digit result is 1844674407370955161, above
  // (UINT64_MAX - 6) / 10 = 1844674407370955160, so it fails; ...615 passes. A sign or point fails
  // the digit test, while leading zeros are accepted.
  uint64_t result = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // A number that does not fit is refused rather than clamped.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool GetJsonBool(const std::string& text, const std::vector<JsonToken>& tokens, int index, bool& value) {
  if (!ValidIndex(tokens, index) || tokens[static_cast<size_t>(index)].type != JsonTokenType::Primitive) return false;
  const std::string raw = GetJsonTokenText(text, tokens[static_cast<size_t>(index)]);
  if (raw == "true") {
    value = true;
    return true;
  }
  if (raw == "false") {
    value = false;
    return true;
  }
  return false;
}
