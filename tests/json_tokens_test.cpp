/*
 * Tests the JSON tokenizer and the accessors built on its tokens. TokenizeJson is checked for its
 * exact error messages, for what it accepts without checking, for the offsets, sizes and parents
 * it records, and for its 8192-token cap. FindJsonObjectValue is checked to match only unescaped
 * keys of the given object, with the first equal key winning. GetJsonString, GetJsonUInt64 and
 * GetJsonBool are checked to accept only plain forms and to leave their output untouched on
 * failure. One table of lookups is also compared against Python's json module where python3 can
 * run.
 */
#include <gtest/gtest.h>

#include "json_tokens.h"
#include "test_support.h"

namespace {

// Returns "" on success and the error message on failure. A success must leave `error` untouched,
// which the sentinel value checks.
std::u16string TokenizeError(const std::string& text) {
  std::vector<JsonToken> tokens;
  std::u16string error = u"untouched";
  if (TokenizeJson(text, tokens, error)) {
    EXPECT_EQ(error, u"untouched");
    return u"";
  }
  return error;
}

// Expects tokenizing to succeed and returns the tokens. On failure the test records the text and
// the message.
std::vector<JsonToken> Tokens(const std::string& text) {
  std::vector<JsonToken> tokens;
  std::u16string error;
  EXPECT_TRUE(TokenizeJson(text, tokens, error)) << text << ": " << test::Narrow(error);
  return tokens;
}

// Each input must fail with exactly the given message.
TEST(TokenizeJson, ReportsEachLexicalFault) {
  const std::u16string kIncomplete = u"JSON document is incomplete.";
  const std::u16string kClosing = u"JSON closing delimiter does not match.";
  const std::u16string kPrimitive = u"JSON primitive is invalid.";
  const struct {
    std::string text;
    std::u16string message;
  } cases[] = {
      {"", kIncomplete},
      {" \t\r\n,:", kIncomplete},
      {"{\"a\":1", kIncomplete},
      {"[[]", kIncomplete},
      {"]", kClosing},
      {"}", kClosing},
      {"{]", kClosing},
      {"[}", kClosing},
      {"{}}", kClosing},
      {"{\"k\":\"x\\u00zz\"}", u"JSON unicode escape is invalid."},
      {"\"\\u004", u"JSON unicode escape is truncated."},
      {"\"\\u0041", u"JSON string is not terminated."},  // four digits are all the escape needs
      {"\"ab", u"JSON string is not terminated."},
      {"\"", u"JSON string is not terminated."},
      {"\"\\\"", u"JSON string is not terminated."},
      {"\"a\tb\"", u"JSON string contains a control character."},
      {std::string("\"a\0b\"", 5), u"JSON string contains a control character."},
      {"\"a\\x\"", u"JSON string escape is invalid."},
      {"\"a\\", u"JSON string escape is invalid."},
      {"{\"a\":tr:ue}", kPrimitive},
      {"[1:2]", kPrimitive},
      {"[ab\"c]", kPrimitive},
      {"[a{]", kPrimitive},
      {"[a\x01]", kPrimitive},
      {std::string("[\0]", 3), u"JSON primitive is empty."},
  };
  // The failure message shows the input in hex, because several inputs hold tabs, zero bytes or
  // control bytes.
  for (const auto& c : cases)
    EXPECT_EQ(TokenizeError(c.text), c.message) << test::ToHex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
}

TEST(TokenizeJson, AcceptsWhatItDoesNotCheck) {
  for (const char* text : {"1 2", "{} []", "{\"a\" \"b\"}", "{\"a\",1}", "[1 : 2]", "tru", "0x1", "\"\xC3\xA9\"",
                           "[a\\b]", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\\uAbC9x\""})
    EXPECT_EQ(TokenizeError(text), u"") << text;
  // The zero byte belongs to the escape set, as it ends the set's C string.
  EXPECT_EQ(TokenizeError(std::string("\"a\\\0\"", 5)), u"");
  // Each of the two top-level values has no parent.
  const auto two = Tokens("{} []");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].parent, -1);
  EXPECT_EQ(two[1].parent, -1);
}

TEST(TokenizeJson, RecordsOffsetsSizesAndParents) {
  // Starts are inclusive and ends exclusive: the root spans 0 to 28, the full length. A string
  // starts after its opening quote, so "a" is 2 to 3. An object's size counts its keys and values
  // together: the root has 2 keys and 2 values, giving 4.
  const std::string text = "{\"a\":[1,\"x\"],\"b\":{\"c\":true}}";
  const auto t = Tokens(text);
  ASSERT_EQ(t.size(), 9u);
  const struct {
    JsonTokenType type;
    int start, end, size, parent;
  } expected[] = {
      {JsonTokenType::Object, 0, 28, 4, -1},   {JsonTokenType::String, 2, 3, 0, 0},
      {JsonTokenType::Array, 5, 12, 2, 0},     {JsonTokenType::Primitive, 6, 7, 0, 2},
      {JsonTokenType::String, 9, 10, 0, 2},    {JsonTokenType::String, 14, 15, 0, 0},
      {JsonTokenType::Object, 17, 27, 2, 0},   {JsonTokenType::String, 19, 20, 0, 6},
      {JsonTokenType::Primitive, 22, 26, 0, 6},
  };
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].type, expected[i].type) << i;
    EXPECT_EQ(t[i].start, expected[i].start) << i;
    EXPECT_EQ(t[i].end, expected[i].end) << i;
    EXPECT_EQ(t[i].size, expected[i].size) << i;
    EXPECT_EQ(t[i].parent, expected[i].parent) << i;
  }
  EXPECT_EQ(GetJsonTokenText(text, t[2]), "[1,\"x\"]");
  EXPECT_EQ(GetJsonTokenText(text, t[4]), "x");
  // A start past the end, a negative start and an end past the text's 28 bytes all give an empty
  // text.
  EXPECT_EQ(GetJsonTokenText(text, JsonToken{JsonTokenType::String, 5, 4, 0, -1}), "");
  EXPECT_EQ(GetJsonTokenText(text, JsonToken{JsonTokenType::String, -1, 2, 0, -1}), "");
  EXPECT_EQ(GetJsonTokenText(text, JsonToken{JsonTokenType::String, 0, 29, 0, -1}), "");
}

TEST(TokenizeJson, CapsTheTokenCountAt8192) {
  auto array_of = [](size_t elements) {
    std::string text = "[";
    for (size_t i = 0; i < elements; ++i) text += "1,";
    return text + "]";
  };
  // 8191 primitives plus the array give exactly 8192 tokens; the trailing comma is not checked.
  EXPECT_EQ(TokenizeError(array_of(8191)), u"");  // 8192 tokens with the array
  EXPECT_EQ(TokenizeError(array_of(8192)), u"JSON token limit exceeded.");
  // Deep nesting is bounded by the same cap, without recursion.
  EXPECT_EQ(TokenizeError(std::string(9000, '[') + std::string(9000, ']')), u"JSON token limit exceeded.");
  // 8192 nested arrays are 8192 tokens, at the cap; the 9000 above exceed it.
  EXPECT_EQ(TokenizeError(std::string(8192, '[') + std::string(8192, ']')), u"");
}

TEST(JsonAccessors, FindMembersStrictly) {
  const std::string dup = "{\"a\":1,\"a\":2}";
  const auto t = Tokens(dup);
  // Token 1 is the first key and token 2 its value, so 2 shows that the first occurrence is taken.
  EXPECT_EQ(FindJsonObjectValue(dup, t, 0, "a"), 2);  // the first occurrence wins
  EXPECT_EQ(FindJsonObjectValue(dup, t, 0, "b"), -1);
  EXPECT_EQ(FindJsonObjectValue(dup, t, 1, "a"), -1);  // not an object
  EXPECT_EQ(FindJsonObjectValue(dup, t, -1, "a"), -1);
  // Index 5 is one past the five tokens.
  EXPECT_EQ(FindJsonObjectValue(dup, t, 5, "a"), -1);

  // Keys are compared as raw text, so an escaped spelling of "files" is not found.
  const std::string escaped = "{\"fil\\u0065s\":[]}";
  EXPECT_EQ(FindJsonObjectValue(escaped, Tokens(escaped), 0, "files"), -1);

  const std::string nested = "{\"x\":{\"files\":1},\"files\":[2]}";
  const auto n = Tokens(nested);
  const int files = FindJsonObjectValue(nested, n, 0, "files");
  ASSERT_GE(files, 0);
  EXPECT_EQ(n[static_cast<size_t>(files)].type, JsonTokenType::Array);  // the nested member is not the root's

  const std::string last = "{\"a\"}";  // a key with no value
  EXPECT_EQ(FindJsonObjectValue(last, Tokens(last), 0, "a"), -1);
  const std::string prefix = "{\"ab\":1}";
  // The whole key must match; "a" is only a prefix of "ab".
  EXPECT_EQ(FindJsonObjectValue(prefix, Tokens(prefix), 0, "a"), -1);
}

// A found value as compact JSON text ("-" for none), the form python's
// json.dumps(..., separators=(",", ":")) prints for the same member.
std::string Found(const std::string& text, const std::vector<JsonToken>& tokens, int index) {
  // Token text excludes a string's quotes, so they are put back to match Python's output. The
  // table holds no escaped values, so the raw text is enough.
  if (index < 0) return "-";
  const JsonToken& t = tokens[static_cast<size_t>(index)];
  const std::string raw = GetJsonTokenText(text, t);
  return t.type == JsonTokenType::String ? "\"" + raw + "\"" : raw;
}

// Plain JSON, read member by member: only keys are candidates, so a string
// value (at any depth) that spells a member's name never stands for it.
const struct {
  const char* text;
  const char* key;
  const char* value;
} kPlainLookups[] = {
    {R"({"note":"channel","stable":0,"channel":"test"})", "channel", R"("test")"},
    {R"({"note":"channel","stable":0,"channel":"test"})", "stable", "0"},
    {R"({"note":"channel","stable":0,"channel":"test"})", "note", R"("channel")"},
    {R"({"x":"path","Rc/ZONINFO.BIN":0,"path":"Rc/PICINFO.BIN","size":10})", "path", R"("Rc/PICINFO.BIN")"},
    {R"({"x":"path","Rc/ZONINFO.BIN":0,"path":"Rc/PICINFO.BIN","size":10})", "Rc/ZONINFO.BIN", "0"},
    {R"({"releaseId":"files","sequence":7,"files":[1]})", "files", "[1]"},
    {R"({"releaseId":"sequence","sequence":7})", "sequence", "7"},
    {R"({"p":"q","q":"r"})", "q", R"("r")"},
    {R"({"k":"k","k2":"k"})", "k", R"("k")"},
    {R"({"a":"b"})", "b", "-"},
    {R"({"a":"b","c":"d"})", "d", "-"},
    {R"({"a":["b","c"],"c":1})", "b", "-"},
    {R"({"a":["b","c"],"c":1})", "c", "1"},
    {R"({"a":{"b":"c","c":2},"c":3})", "c", "3"},
    {R"({"a":{"b":"c","c":2},"c":3})", "b", "-"},
    {R"({"a":[{"b":1}],"b":2})", "b", "2"},
    {R"({"a":[[["z"]]],"z":null})", "z", "null"},
    {R"({"a":[1,2,3],"b":"c","c":true})", "c", "true"},
    {R"({"a":{"x":[1,{"y":"a"}]},"b":false})", "a", R"({"x":[1,{"y":"a"}]})"},
    {R"({"a":{"x":[1,{"y":"a"}]},"b":false})", "b", "false"},
    {R"({"a":{},"b":[],"c":"a"})", "b", "[]"},
    {R"({"a":"","":5})", "", "5"},
    {R"({"":"a","a":"b"})", "a", R"("b")"},
};

// Several texts spell a member's name as an earlier string value; the lookup must still land on
// the key.
TEST(JsonAccessors, OnlyKeysAreCandidates) {
  for (const auto& c : kPlainLookups) {
    const std::string text = c.text;
    const auto t = Tokens(text);
    EXPECT_EQ(Found(text, t, FindJsonObjectValue(text, t, 0, c.key)), c.value) << text << " [" << c.key << "]";
  }
  // Nested objects are read the same way.
  const std::string nested = R"({"files":[{"x":"path","path":"a"},{"path":"b","x":"path"}]})";
  const auto n = Tokens(nested);
  // The indices: 0 is the root, 1 "files", 2 the array, 3 the first object, with members at 4 to
  // 7, and 8 the second object, with members at 9 to 12.
  ASSERT_EQ(n.size(), 13u);
  EXPECT_EQ(Found(nested, n, FindJsonObjectValue(nested, n, 3, "path")), "\"a\"");
  EXPECT_EQ(Found(nested, n, FindJsonObjectValue(nested, n, 8, "path")), "\"b\"");
  EXPECT_EQ(Found(nested, n, FindJsonObjectValue(nested, n, 8, "x")), "\"path\"");
  // Both "path" members belong to nested objects, so the root has none.
  EXPECT_EQ(Found(nested, n, FindJsonObjectValue(nested, n, 0, "path")), "-");
  // The rules that callers rely on hold among keys only: the first of equal
  // keys wins, and a key written with an escape never matches.
  const struct {
    const char* text;
    const char* value;
  } kept[] = {
      {R"({"x":"a","a":1,"a":2})", "1"},
      {R"({"a":[1],"x":"a","a":2})", "[1]"},
      {R"({"x":"a","\u0061":1,"a":2})", "2"},
      {R"({"a\u0000":1,"a":2})", "2"},
  };
  for (const auto& c : kept) {
    const auto t = Tokens(c.text);
    EXPECT_EQ(Found(c.text, t, FindJsonObjectValue(c.text, t, 0, "a")), c.value) << c.text;
  }
  // A key in the last position has no value, whatever precedes it.
  for (const char* text : {"{\"b\":\"a\",\"a\"}", "{\"x\":[\"a\"],\"a\"}", "{\"x\":{\"a\":1},\"a\"}"}) {
    // Each object ends with a key that has no value token, so the lookup fails even when "a"
    // appears earlier as a string value or as a nested key.
    const auto t = Tokens(text);
    EXPECT_EQ(FindJsonObjectValue(text, t, 0, "a"), -1) << text;
  }
}

#ifndef _WIN32
// The table above is what python's json module reads from the same texts.
TEST(JsonAccessors, LookupTableAgreesWithPythonsJsonModule) {
  // The script reads the remaining arguments as text and key pairs, and prints each value in
  // compact form or "-" when the key is absent. It runs once over the whole table.
  std::vector<std::u16string> args = {
      u"python3", u"-c",
      u"import json, sys\n"
      u"a = sys.argv[1:]\n"
      u"for text, key in zip(a[0::2], a[1::2]):\n"
      u"    d = json.loads(text)\n"
      u"    print(json.dumps(d[key], separators=(',', ':')) if key in d else '-')\n"};
  std::string expected;
  for (const auto& c : kPlainLookups) {
    args.push_back(test::Widen(c.text));
    args.push_back(test::Widen(c.key));
    expected += std::string(c.value) + "\n";
  }
  std::string out, err;
  // env finds python3 on the PATH; a nonzero exit fails the test and shows stderr.
  ASSERT_EQ(test::RunProcess(u"\\usr\\bin\\env", args, &out, &err), 0) << "python3 is needed: " << err;
  EXPECT_EQ(out, expected);
}
#endif

TEST(JsonAccessors, ReadOnlyThePlainestForms) {
  // The token indices: 0 the array, 1 "ab", 2 the escaped string, 3 0, 4 007, 5 the largest
  // uint64_t, 6 one past it, 7 -1, 8 1.0, 9 1e3, 10 "5", 11 true, 12 false, 13 True, 14 "true", 15
  // 1, 16 "".
  const std::string text =
      "[\"ab\",\"a\\\"b\",0,007,18446744073709551615,18446744073709551616,-1,1.0,1e3,\"5\",true,false,True,\"true\",1,"
      "\"\"]";
  const auto t = Tokens(text);
  std::string s;
  uint64_t u = 99;
  bool b = false;
  EXPECT_TRUE(GetJsonString(text, t, 1, s));
  EXPECT_EQ(s, "ab");
  // A string with an escape is refused.
  EXPECT_FALSE(GetJsonString(text, t, 2, s));
  EXPECT_TRUE(GetJsonString(text, t, 16, s));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(GetJsonString(text, t, 3, s));  // a number is not a string

  // Leading zeros are accepted, so 007 reads as 7.
  EXPECT_TRUE(GetJsonUInt64(text, t, 3, u));
  EXPECT_EQ(u, 0u);
  EXPECT_TRUE(GetJsonUInt64(text, t, 4, u));
  EXPECT_EQ(u, 7u);
  EXPECT_TRUE(GetJsonUInt64(text, t, 5, u));
  EXPECT_EQ(u, 18446744073709551615ull);
  // The successful reads above overwrote u, so the sentinel is reset to show that the failures
  // below leave it alone.
  u = 99;
  for (int index : {6, 7, 8, 9, 10, 11, 1}) {
    EXPECT_FALSE(GetJsonUInt64(text, t, index, u)) << index;
    EXPECT_EQ(u, 99u);
  }

  EXPECT_TRUE(GetJsonBool(text, t, 11, b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(GetJsonBool(text, t, 12, b));
  EXPECT_FALSE(b);
  // True, the string "true" and the number 1 are not booleans, and b keeps its earlier value.
  for (int index : {13, 14, 15}) {
    b = true;
    EXPECT_FALSE(GetJsonBool(text, t, index, b)) << index;
    EXPECT_TRUE(b);
  }

  // Index 17 is one past the last token; it and -1 must both be rejected by each reader.
  const int past = static_cast<int>(t.size());
  EXPECT_FALSE(GetJsonString(text, t, -1, s));
  EXPECT_FALSE(GetJsonUInt64(text, t, -1, u));
  EXPECT_FALSE(GetJsonBool(text, t, -1, b));
  EXPECT_FALSE(GetJsonString(text, t, past, s));
  EXPECT_FALSE(GetJsonUInt64(text, t, past, u));
  EXPECT_FALSE(GetJsonBool(text, t, past, b));
}

}  // namespace
