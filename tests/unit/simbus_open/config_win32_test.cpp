// The Win32 backend's two services for what the client tells a user about
// its configuration, under Wine: the first bytes of a file (to tell a
// SimBus.cfg that is not text) and the system's text for an error number.
// Files are made in the test's own working directory in the build tree.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "simbus/error_text.h"
#include "simbus/os/os_seam.h"

namespace {

// A file of these bytes, named for the test, gone again at the end.
class TestFile {
 public:
  TestFile(const std::wstring& name, const std::vector<std::uint8_t>& bytes) {
    wchar_t folder[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, static_cast<DWORD>(MAX_PATH));
    path_ = std::wstring(folder) + L"\\" + name;
    const HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!bytes.empty()) {
      EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    CloseHandle(file);
  }
  ~TestFile() { DeleteFileW(path_.c_str()); }
  const wchar_t* Path() const { return path_.c_str(); }

 private:
  std::wstring path_;
};

TEST(ConfigWin32Test, ReadsTheFirstBytesOfAFile) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const TestFile file(L"config_win32_head.bin", bytes);
  std::uint8_t head[512] = {};
  std::uint32_t read = 0;
  ASSERT_EQ(simbus::os::ReadFileHead(file.Path(), head, sizeof head, &read), 0u);
  ASSERT_EQ(read, sizeof head);
  EXPECT_EQ(std::vector<std::uint8_t>(head, head + read), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 512));
}

TEST(ConfigWin32Test, ReadsAFileAnEditorHoldsOpen) {
  const TestFile file(L"config_win32_open.cfg", {'[', 'S', ']'});
  const HANDLE held = CreateFileW(file.Path(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::uint8_t head[16];
  std::uint32_t read = 0;
  EXPECT_EQ(simbus::os::ReadFileHead(file.Path(), head, sizeof head, &read), 0u);
  EXPECT_EQ(read, 3u);
  CloseHandle(held);
}

TEST(ConfigWin32Test, AnEmptyFileReadsNothing) {
  const TestFile file(L"config_win32_empty.cfg", {});
  std::uint8_t head[16];
  std::uint32_t read = 7;
  EXPECT_EQ(simbus::os::ReadFileHead(file.Path(), head, sizeof head, &read), 0u);
  EXPECT_EQ(read, 0u);
}

TEST(ConfigWin32Test, AMissingFileAnswersTheSystemsError) {
  wchar_t folder[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  std::uint8_t head[16];
  std::uint32_t read = 7;
  const std::wstring missing = std::wstring(folder) + L"\\config_win32_no_such_file.cfg";
  EXPECT_EQ(simbus::os::ReadFileHead(missing.c_str(), head, sizeof head, &read), 2u);
  EXPECT_EQ(read, 0u);
  const std::wstring noFolder = std::wstring(folder) + L"\\config_win32_no_such_folder\\SimBus.cfg";
  EXPECT_EQ(simbus::os::ReadFileHead(noFolder.c_str(), head, sizeof head, &read), 3u);
}

TEST(ConfigWin32Test, TheSystemHasTextForErrorsOutsideTheTable) {
  // ERROR_INVALID_FUNCTION is no error the client meets, so it is not in the table.
  ASSERT_EQ(simbus::KnownErrorName(1), nullptr);
  char text[simbus::kErrorTextCapacity];
  const std::string shown = simbus::ErrorText(1, text);
  EXPECT_EQ(shown.rfind("1 (", 0), 0u) << shown;
  EXPECT_EQ(shown.back(), ')') << shown;
  for (char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << shown;
  char buffer[8];
  EXPECT_EQ(simbus::os::FormatMessageA(1, buffer, sizeof buffer), 0u) << "a text longer than the buffer is none";
  EXPECT_EQ(buffer[0], 0);
  EXPECT_STREQ(simbus::ErrorText(0xE0001234u, text), "3758101044");
}

}  // namespace
