// The Windows programs as Explorer, support and the loader read them: the
// version resource through Windows' own version API (GetFileVersionInfoW, the
// Details tab's source), the application manifest as the loader finds it.
// The release build's programs are read once more by an independent PE reader
// (tests/e2e/check_program_resources.py) in the publishing walkthrough.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater_run.h"

namespace {

// The cast relies on wchar_t being 16 bits on Windows, as char16_t is, so the path's code units
// reach the wide API unchanged.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Each code unit below 0x80 is kept as a byte and any other becomes '?', so "Café" reads "Caf?"; a
// null pointer gives "".
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// block keeps the whole raw resource so that StringValue can query its string tables after
// ReadVersionInfo returns; ok is true only when the fixed part was found with its signature.
struct VersionInfo {
  std::vector<char> block;
  VS_FIXEDFILEINFO fixed{};
  bool ok = false;
};

// The steps run in order: size query, full read, then the root query for the fixed part. The first
// step that fails returns with ok false, so the test's assertion prints GetLastError from that
// step.
VersionInfo ReadVersionInfo(const std::u16string& program) {
  VersionInfo info;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(W(program), &ignored);
  if (size == 0) return info;
  info.block.resize(size);
  if (!GetFileVersionInfoW(W(program), 0, size, info.block.data())) return info;
  void* fixed = nullptr;
  UINT length = 0;
  // The length check makes sure the root block is at least as large as VS_FIXEDFILEINFO before the
  // copy below.
  if (!VerQueryValueW(info.block.data(), L"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) return info;
  info.fixed = *static_cast<VS_FIXEDFILEINFO*>(fixed);
  info.ok = info.fixed.dwSignature == 0xFEEF04BD;
  return info;
}

std::string StringValue(VersionInfo& info, const wchar_t* name) {
  // Only the string table under this one language and code-page key is read, so a resource whose
  // strings sit under another key yields "" for every name.
  std::wstring key = L"\\StringFileInfo\\040904b0\\";
  key += name;
  void* value = nullptr;
  UINT length = 0;
  // A missing value or a zero length gives "", which then fails the EXPECT_EQ against the expected
  // text.
  if (!VerQueryValueW(info.block.data(), key.c_str(), &value, &length) || length == 0) return {};
  return Narrow(static_cast<const wchar_t*>(value));
}

std::string Manifest(const std::u16string& program) {
  // Mapped as a data file and image resource, the program's code never runs and its imports are
  // not resolved; only its resources are read.
  HMODULE module = LoadLibraryExW(W(program), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return {};
  std::string text;
  // Resource id 1 is the manifest of a program (CREATEPROCESS_MANIFEST_RESOURCE_ID).
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      const char* bytes = static_cast<const char*>(LockResource(loaded));
      // Resource data has no terminator, so the exact resource size is copied, and the copy is
      // made before the module is freed.
      if (bytes) text.assign(bytes, SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

struct Program {
  const char* name;
  const char* description;
};

class ProgramResources : public testing::TestWithParam<Program> {
 protected:
  // Any name other than the updater's is placed in the updater's folder: the path is kept up to
  // and including its last backslash, so ...\bin\RuduVodadur.exe with "rudu-release" gives
  // ...\bin\rudu-release.exe. The name is widened byte by byte, so only ASCII names map correctly.
  std::u16string Path() const {
    const std::string name = GetParam().name;
    if (name == "RuduVodadur") return test::UpdaterProgram();
    return test::UpdaterProgram().substr(0, test::UpdaterProgram().rfind(u'\\') + 1) +
           std::u16string(name.begin(), name.end()) + u".exe";
  }
};

TEST_P(ProgramResources, CarryTheVersionTheBuildWasGiven) {
  VersionInfo info = ReadVersionInfo(Path());
  ASSERT_TRUE(info.ok) << "no version resource in " << GetParam().name << ".exe (error " << GetLastError() << ")";
  // FileVersion is the updater's own, ProductVersion the studio's release.
  EXPECT_EQ(info.fixed.dwFileVersionMS, (RUDU_EXPECT_FILE_MAJOR << 16) | RUDU_EXPECT_FILE_MINOR);
  EXPECT_EQ(info.fixed.dwFileVersionLS, static_cast<DWORD>(RUDU_EXPECT_FILE_PATCH << 16));
  EXPECT_EQ(info.fixed.dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(StringValue(info, L"FileDescription"), GetParam().description);
  EXPECT_EQ(StringValue(info, L"ProductName"), "RuduVodadur");
  EXPECT_EQ(StringValue(info, L"FileVersion"), RUDU_EXPECT_FILE_VERSION);
  EXPECT_EQ(StringValue(info, L"ProductVersion"), RUDU_EXPECT_PRODUCT_VERSION);
  EXPECT_EQ(StringValue(info, L"CompanyName"), RUDU_EXPECT_COMPANY);
  EXPECT_EQ(StringValue(info, L"LegalCopyright"), RUDU_EXPECT_COPYRIGHT);
  EXPECT_EQ(StringValue(info, L"OriginalFilename"), std::string(GetParam().name) + ".exe");
}

TEST_P(ProgramResources, CarryAManifestThatNeverAsksForElevation) {
  const std::string manifest = Manifest(Path());
  ASSERT_FALSE(manifest.empty()) << "no application manifest in " << GetParam().name << ".exe";
  // These are plain substring searches, so only this exact quoting and spacing passes.
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  // Windows 7, 8, 8.1, and 10/11.
  for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + os + "\"/>"), std::string::npos) << os;
  }
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shipped, ProgramResources,
                         testing::Values(Program{"RuduVodadur", "RuduVodadur game updater"},
                                         Program{"rudu-release", "RuduVodadur release tool"}),
                         [](const testing::TestParamInfo<Program>& info) {
                           // Each program gets its own readable suffix in the test names.
                           return std::string(info.param.name) == "RuduVodadur" ? "Updater" : "ReleaseTool";
                         });

}  // namespace
