// The tokenizer and every accessor on arbitrary bytes. Seeds named valid-*
// must be accepted when replayed with RUDU_FUZZ_MUST_ACCEPT=1 (build_origin.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "build_origin.h"
#include "json_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<JsonToken> tokens;
  std::u16string error;
  if (!TokenizeJson(text, tokens, error)) {
    if (fuzz::MustAccept()) __builtin_trap();
    return 0;
  }
  const int count = static_cast<int>(tokens.size());
  // Indices run from -1 to count inclusive, so the three accessors also get one index below and
  // one past the tokens; their results are ignored, and only a crash counts.
  for (int i = -1; i <= count; ++i) {
    std::string s;
    uint64_t u = 0;
    bool b = false;
    GetJsonString(text, tokens, i, s);
    GetJsonUInt64(text, tokens, i, u);
    GetJsonBool(text, tokens, i, b);
    if (i >= 0 && i < count) {
      const JsonToken& t = tokens[static_cast<size_t>(i)];
      // A parent must come before its token (the root's -1 does), an end must not pass the input,
      // and an end that is set must not precede the start.
      if (t.parent >= i || t.end > static_cast<int>(size) || (t.end >= 0 && t.end < t.start)) __builtin_trap();
      GetJsonTokenText(text, t);
      for (const char* key : {"schema", "files", "path", "a", ""}) {
        const int v = FindJsonObjectValue(text, tokens, i, key);
        // A found value must lie after its object's token and inside the list; -1 means no match.
        if (v != -1 && (v <= i || v >= count)) __builtin_trap();
      }
    }
  }
  return 0;
}
