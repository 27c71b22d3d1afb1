/*
 * Converts text strictly between UTF-8 and UTF-16, makes nested directories that must stay plain,
 * joins path pieces with a backslash, and writes error sentences that name a path relative to the
 * root. EnsureUpdateDirectory makes parents first and checks each level with IsPlainDirectory.
 * WithSystemError shortens its path through PathBelowRoot.
 */
#include "text_and_paths.h"

bool IsPlainDirectory(uint32_t attributes) {
  // Only the directory bit may be set among the three, so directory|reparse masks to more than the
  // directory bit and is refused.
  const uint32_t mask = platform::kAttrDirectory | platform::kAttrSparse | platform::kAttrReparsePoint;
  return attributes != platform::kInvalidAttributes && (attributes & mask) == platform::kAttrDirectory;
}

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string out;
  // An empty result means either empty input or a failed conversion.
  if (text.empty() || !platform::Utf8ToUtf16(text, out)) return std::u16string();
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  if (text.empty() || !platform::Utf16ToUtf8(text, out)) return std::string();
  return out;
}

bool EnsureUpdateDirectory(const std::u16string& path, DirectoryFailure* failure) {
  if (path.empty()) return false;
  const auto fail = [&](uint32_t error) {
    if (failure) *failure = DirectoryFailure{error, path};
    return false;
  };
  uint32_t error = 0;
  const uint32_t attributes = platform::ReadAttributes(path, error);
  // A name that already stands counts only as a plain directory; anything else is reported as
  // already existing.
  if (attributes != platform::kInvalidAttributes)
    return IsPlainDirectory(attributes) || fail(platform::kErrorAlreadyExists);

  const size_t sep = path.find_last_of(u"\\/");
  // Parents are made first, and the recursion stops at the root's length, so a drive root is never
  // created.
  if (sep != std::u16string::npos && sep >= platform::kRootLength) {
    if (!EnsureUpdateDirectory(path.substr(0, sep), failure)) return false;
  }
  if (platform::MakeDirectory(path, error)) return true;
  // Another creator may have made the name after the first read, so it is read again and must be a
  // plain directory.
  if (error != platform::kErrorAlreadyExists) return fail(error);
  return IsPlainDirectory(platform::ReadAttributes(path, error)) || fail(platform::kErrorAlreadyExists);
}

std::u16string CombineUpdatePath(const std::u16string& first, const std::u16string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  if (first.back() == u'\\') return first + second;
  return first + u'\\' + second;
}

std::u16string WithSystemError(const char16_t* sentence, uint32_t error, const std::u16string& root,
                               const std::u16string& path) {
  std::u16string text = sentence;
  if (error == platform::kErrorSuccess) return text;
  text += u" (error " + platform::DescribeSystemError(error) + u": " + PathBelowRoot(root, path) + u")";
  return text;
}

std::u16string Decimal(uint64_t value) { return Utf8ToWide(std::to_string(value)); }

std::u16string PathBelowRoot(const std::u16string& root, const std::u16string& path) {
  // A drive's root ends in its separator already.
  const size_t skip = !root.empty() && (root.back() == u'\\' || root.back() == u'/') ? root.size() : root.size() + 1;
  const bool below = !root.empty() && path.size() > skip && platform::PathStartsWith(path, root) &&
                     (path[skip - 1] == u'\\' || path[skip - 1] == u'/');
  return below ? path.substr(skip) : path;
}

std::u16string WithSystemError(const char16_t* sentence, const std::u16string& root, const DirectoryFailure& failure) {
  return WithSystemError(sentence, failure.error, root, failure.path);
}

bool FromHex(const std::string& hex, uint8_t* out, size_t size) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A bad digit returns false after the earlier bytes were already written to out.
  if (hex.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    const int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}
