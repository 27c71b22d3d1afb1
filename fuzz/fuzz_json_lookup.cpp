// Member lookup against an independent reading: wherever the input is strict
// JSON, the tokens must be the reader's values and keys, and each lookup must
// return the value of the first key spelt exactly like the name asked for.
// Names asked for include every string value of the object, which is how a
// value could be mistaken for a key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_tokens.h"
#include "strict_json.h"

namespace {

JsonTokenType TokenTypeOf(strict_json::Kind kind) {
  switch (kind) {
    case strict_json::Kind::Object:
      return JsonTokenType::Object;
    case strict_json::Kind::Array:
      return JsonTokenType::Array;
    case strict_json::Kind::String:
      return JsonTokenType::String;
    default:
      return JsonTokenType::Primitive;
  }
}

std::string Raw(const std::string& text, const strict_json::Node& node) {
  return text.substr(node.begin, node.end - node.begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<strict_json::Node> nodes;
  if (!strict_json::Reader(text).Read(nodes)) return 0;

  std::vector<JsonToken> tokens;
  std::u16string error;
  if (!TokenizeJson(text, tokens, error)) {
    // Strict JSON is refused only for its size.
    if (error != u"JSON token limit exceeded." || nodes.size() <= kMaxJsonTokens) __builtin_trap();
    return 0;
  }

  // One token per value and key, in the same order, with the same offsets.
  if (tokens.size() != nodes.size()) __builtin_trap();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const strict_json::Node& n = nodes[i];
    const JsonToken& t = tokens[i];
    const size_t children = n.kind == strict_json::Kind::Object ? 2 * n.members.size() : n.elements.size();
    if (t.type != TokenTypeOf(n.kind) || t.start != static_cast<int32_t>(n.begin) ||
        t.end != static_cast<int32_t>(n.end) || t.parent != n.parent || t.size != static_cast<int32_t>(children))
      __builtin_trap();
  }

  // Lookups are linear in the tokens; a budget keeps large inputs quick.
  int budget = 4096;
  for (size_t o = 0; o < nodes.size() && budget > 0; ++o) {
    const strict_json::Node& object = nodes[o];
    if (object.kind != strict_json::Kind::Object) continue;
    std::vector<std::string> names = {"files", "path", "channel", ""};
    for (const auto& m : object.members) {
      names.push_back(Raw(text, nodes[static_cast<size_t>(m.first)]));
      const strict_json::Node& value = nodes[static_cast<size_t>(m.second)];
      if (value.kind == strict_json::Kind::String) names.push_back(Raw(text, value));
    }
    for (const std::string& name : names) {
      if (budget-- <= 0) break;
      // Names reach the lookup as C strings.
      if (name.find('\0') != std::string::npos) continue;
      int expected = -1;
      for (const auto& m : object.members) {
        if (Raw(text, nodes[static_cast<size_t>(m.first)]) == name) {
          expected = m.second;
          break;
        }
      }
      if (FindJsonObjectValue(text, tokens, static_cast<int>(o), name.c_str()) != expected) __builtin_trap();
    }
  }
  return 0;
}
