#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/platform.h"
#include "test_support.h"
#include "text_and_paths.h"

namespace {

TEST(TextConversion, Utf8ToWideIsStrictAndKeepsZeros) {
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(Utf8ToWide("abc"), u"abc");
  EXPECT_EQ(Utf8ToWide("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf8ToWide(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  const char* invalid[] = {"\x80", ("a\x80" "b"), "\xC3", "ab\xE2\x82", "\xC0\xAF", "\xE0\x80\xAF",
                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xFE"};
  for (const char* text : invalid) EXPECT_EQ(Utf8ToWide(text), u"") << test::ToHex(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

TEST(TextConversion, WideToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideToUtf8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::u16string{u'a', char16_t(0xDC00), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideToUtf8(std::u16string(u"x\0y", 3)), std::string("x\0y", 3));
}

TEST(CombineUpdatePath, JoinsWithOneBackslashAndNothingElse) {
  const struct {
    std::u16string a, b, joined;
  } cases[] = {
      {u"", u"rel\\x", u"rel\\x"}, {u"C:\\a", u"", u"C:\\a"},       {u"C:\\a\\", u"b", u"C:\\a\\b"},
      {u"C:\\a", u"b", u"C:\\a\\b"}, {u"C:\\a/", u"\\b", u"C:\\a/\\\\b"}, {u"", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CombineUpdatePath(c.a, c.b), c.joined);
}

TEST(EnsureUpdateDirectory, CreatesMissingParents) {
  test::TempDir dir;
  EXPECT_TRUE(EnsureUpdateDirectory(dir / u"a\\b\\c"));
  EXPECT_TRUE(test::Exists(dir / u"a\\b\\c"));
  EXPECT_TRUE(EnsureUpdateDirectory(dir / u"a\\b\\c"));  // already there
  EXPECT_TRUE(EnsureUpdateDirectory(dir / u"d/e\\"));    // both separators; trailing one
  EXPECT_TRUE(test::Exists(dir / u"d\\e"));
  EXPECT_FALSE(EnsureUpdateDirectory(u""));
}

TEST(EnsureUpdateDirectory, RefusesFilesAndLinks) {
  test::TempDir dir;
  test::WriteFile(dir / u"file", "x");
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"file"));
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"file\\sub\\deeper"));
  EXPECT_FALSE(test::Exists(dir / u"file\\sub"));

  test::MakeDir(dir / u"target");
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"link", dir / u"target", why)) << why;
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"link"));
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"link\\"));  // a trailing separator does not look through it
  // A link in the middle: the link itself is refused, nothing is made through it.
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"link\\made"));
  EXPECT_FALSE(test::Exists(dir / u"target\\made"));
}

}  // namespace

// The system error after a sentence comes from the failed call itself: real
// failures of the platform layer, described as the log gives them.
TEST(SystemErrorInTheLog, RealFailuresAreNamedWithTheirPathBelowTheRoot) {
  test::TempDir dir;
  test::MakeDir(dir / u"full");
  test::WriteFile(dir / u"full\\file", "x");
  const struct {
    const char* what;
    std::function<bool(uint32_t&)> call;
    const char16_t* path;
    const char16_t* windows;
    const char16_t* posix;
  } cases[] = {
      {"delete a missing file", [&](uint32_t& e) { return platform::RemoveFile(dir / u"missing", e); }, u"missing",
       u"2 ERROR_FILE_NOT_FOUND", u"2 ENOENT"},
      {"a directory below a missing one",
       [&](uint32_t& e) { return platform::MakeDirectory(dir / u"no\\sub", e); }, u"no\\sub",
       u"3 ERROR_PATH_NOT_FOUND", u"2 ENOENT"},
      {"a directory that exists", [&](uint32_t& e) { return platform::MakeDirectory(dir / u"full", e); }, u"full",
       u"183 ERROR_ALREADY_EXISTS", u"17 EEXIST"},
      {"remove a directory that holds a file",
       [&](uint32_t& e) { return platform::DeleteDirectory(dir / u"full", e); }, u"full", u"145 ERROR_DIR_NOT_EMPTY",
       u"39 ENOTEMPTY"},
  };
  for (const auto& c : cases) {
    uint32_t error = 0;
    ASSERT_FALSE(c.call(error)) << c.what;
#ifdef _WIN32
    const std::u16string described = c.windows;
#else
    const std::u16string described = c.posix;
#endif
    EXPECT_EQ(platform::DescribeSystemError(error), described) << c.what;
    EXPECT_EQ(WithSystemError(u"Cannot do it.", error, dir.path(), dir / c.path),
              u"Cannot do it. (error " + described + u": " + c.path + u")")
        << c.what;
  }
  // Without a system error the sentence stands alone; a path outside the
  // root is given in full; a code no errno stands behind, as Windows names it.
  EXPECT_EQ(WithSystemError(u"Cannot do it.", 0, dir.path(), dir / u"x"), u"Cannot do it.");
  EXPECT_EQ(WithSystemError(u"Cannot do it.", platform::kErrorTooManyLinks, dir / u"full", dir / u"x"),
            u"Cannot do it. (error 1142 ERROR_TOO_MANY_LINKS: " + dir / u"x" + u")");
  EXPECT_EQ(platform::DescribeSystemError(987654), u"987654");
  // A root at a drive's root ends in its separator: the path below it is
  // named from the first letter of its first name on.
  const std::u16string drive = dir.path().substr(0, platform::kRootLength);
  EXPECT_EQ(WithSystemError(u"Cannot do it.", platform::kErrorTooManyLinks, drive, drive + u"_update\\x"),
            u"Cannot do it. (error 1142 ERROR_TOO_MANY_LINKS: _update\\x)");
}
