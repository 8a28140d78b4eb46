// The bitmap, version and manifest resources of the built gauge DLLs, read
// back through the resource API.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gauge_variants.h"

namespace {

// Maps the DLL as data only: no gauge code runs and its imports are not resolved, so SimBus.dll is
// not needed here. The handle serves the resource functions, not GetProcAddress.
class GaugeResources : public ::testing::TestWithParam<GaugeUnderTest> {
 protected:
  void SetUp() override {
    const std::string path = std::string(KVO_TEST_DELIVERABLE_DIR) + "\\" + GetParam().dll;
    module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << path << " error " << GetLastError();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp has failed, so the handle may be null.
    if (module_) FreeLibrary(module_);
  }

  // Returns a copy of the raw bytes, or an empty string when no resource has this type, name and
  // language. The locked data belongs to the module and needs no release of its own.
  std::string Resource(LPCSTR type, LPCSTR name, WORD language) const {
    HRSRC r = FindResourceExA(module_, type, name, language);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(module_, r);
    const char* data = static_cast<const char*>(LockResource(g));
    return std::string(data, SizeofResource(module_, r));
  }

  HMODULE module_ = nullptr;
};

constexpr WORD kEnglishUs = 0x0409;

TEST_P(GaugeResources, Bitmap4096IsA32By32BlackImageWithA256EntryPalette) {
  const std::string dib = Resource(MAKEINTRESOURCEA(2) /* RT_BITMAP */, MAKEINTRESOURCEA(4096), kEnglishUs);
  // 40 header bytes, 1024 of palette and 1024 of pixels make 2088. Rows of 32 one-byte pixels are
  // already a multiple of four, so there is no padding, and a bitmap resource carries no file
  // header.
  ASSERT_EQ(dib.size(), sizeof(BITMAPINFOHEADER) + 256 * 4 + 32 * 32);
  BITMAPINFOHEADER h;
  std::memcpy(&h, dib.data(), sizeof h);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 32);
  EXPECT_EQ(h.biHeight, 32);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 8);
  EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_EQ(h.biClrUsed, 256u);
  EXPECT_EQ(dib.substr(40, 4), std::string(4, '\0')) << "palette entry 0 is black";
  // The pixels start after the header and the palette, at byte 1064.
  EXPECT_EQ(dib.substr(40 + 1024), std::string(1024, '\0')) << "every pixel is index 0";
}

TEST_P(GaugeResources, VersionIsTheProjectsWithUsEnglishUnicodeTranslation) {
  const std::string version = Resource(MAKEINTRESOURCEA(16) /* RT_VERSION */, MAKEINTRESOURCEA(1), kEnglishUs);
  ASSERT_FALSE(version.empty());
  std::string copy = version;  // VerQueryValue wants writable memory
  // VerQueryValue returns pointers into copy, so copy must outlive fixed, translation and text.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueA(copy.data(), "\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Major and minor share the first word pair, and patch takes the high half of the second: 1.2.3
  // would be 0x00010002 and 0x00030000.
  constexpr DWORD kMs = (KVO_TEST_VERSION_MAJOR << 16) | KVO_TEST_VERSION_MINOR;
  constexpr DWORD kLs = KVO_TEST_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, kMs);
  EXPECT_EQ(fixed->dwFileVersionLS, kLs);
  EXPECT_EQ(fixed->dwProductVersionMS, kMs);
  EXPECT_EQ(fixed->dwProductVersionLS, kLs);
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueA(copy.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &size));
  // Four bytes are exactly one language and code page pair. The same pair, written as 040904B0,
  // names the string block queried below.
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);
  char* text = nullptr;
  ASSERT_TRUE(VerQueryValueA(copy.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                             reinterpret_cast<void**>(&text), &size));
  EXPECT_STREQ(text, GetParam().dll);
  for (const char* key : {"\\StringFileInfo\\040904B0\\FileVersion", "\\StringFileInfo\\040904B0\\ProductVersion"}) {
    ASSERT_TRUE(VerQueryValueA(copy.data(), key, reinterpret_cast<void**>(&text), &size)) << key;
    EXPECT_STREQ(text, KVO_TEST_VERSION) << key;
  }
}

TEST_P(GaugeResources, ManifestRunsAsInvokerAndNamesTheSimBusAssemblyOnX86) {
  // Id 2 is the one Windows uses for a DLL's own manifest; an executable's has id 1.
  const std::string manifest = Resource(MAKEINTRESOURCEA(24) /* RT_MANIFEST */, MAKEINTRESOURCEA(2), kEnglishUs);
  ASSERT_FALSE(manifest.empty());
  EXPECT_NE(manifest.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
  const std::string dependency =
      "name=\"SimVendor.SimHost.SimBus\" version=\"10.0.61259.0\" processorArchitecture=\"x86\" "
      "publicKeyToken=\"" KVO_TEST_PUBLIC_KEY_TOKEN "\"";
  // The pointer size is that of the test itself, which stands for the gauges built with it. A
  // 64-bit build must name no dependency at all.
  if (sizeof(void*) == 4) {
    EXPECT_NE(manifest.find(dependency), std::string::npos) << manifest;
  } else {
    EXPECT_EQ(manifest.find("dependency"), std::string::npos) << manifest;
  }
}

INSTANTIATE_TEST_SUITE_P(Built, GaugeResources, ::testing::ValuesIn(kGaugesUnderTest),
                         [](const auto& info) { return GaugeTestName(info.param); });

}  // namespace
