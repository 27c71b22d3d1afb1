// A bounded, non-recursive JSON tokenizer over untrusted UTF-8 bytes, with
// strict accessors. Tokens are byte ranges into the caller's text; nothing is
// unescaped. Keys and values are not told apart: an object's direct children
// are key, value, key, value, ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class JsonTokenType : uint32_t { Object = 1, Array = 2, String = 3, Primitive = 4 };

struct JsonToken {
  JsonTokenType type;
  int32_t start;   // container: its bracket; string: after the quote; primitive: first byte
  int32_t end;     // one past the token (string: its closing quote); -1 while a container is open
  int32_t size;    // direct children
  int32_t parent;  // innermost enclosing container, -1 at top level
};

constexpr size_t kMaxJsonTokens = 8192;

// Checks lexical form only (separators are skipped, not placed). On false
// `error` holds one fixed sentence and `tokens` must not be used.
bool TokenizeJson(const std::string& text, std::vector<JsonToken>& tokens, std::u16string& error);

// The token's raw bytes; empty when its range is not inside `text`.
std::string GetJsonTokenText(const std::string& text, const JsonToken& token);

// Index of the value of the first member `key` (raw, unescaped key bytes) of
// the object at `object`, or -1. Only keys are compared: the 1st, 3rd, 5th ...
// direct child, each followed by its value; a string value equal to `key` is
// never taken for it. The first of equal keys wins, a key written with an
// escape never matches, and a container value is found as its container token.
int FindJsonObjectValue(const std::string& text, const std::vector<JsonToken>& tokens, int object, const char* key);

// Strict readers; each fails for an index out of range (-1 included) or a
// token of the wrong kind. Strings with any escape, numbers other than bare
// decimal digits, and booleans other than the exact words are refused.
bool GetJsonString(const std::string& text, const std::vector<JsonToken>& tokens, int index, std::string& value);
bool GetJsonUInt64(const std::string& text, const std::vector<JsonToken>& tokens, int index, uint64_t& value);
bool GetJsonBool(const std::string& text, const std::vector<JsonToken>& tokens, int index, bool& value);
