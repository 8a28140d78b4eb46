// What the gauge asks of the system besides SimBus and the panel: its debug
// output, the folder its DLL was loaded from, a file's bytes and time stamp,
// and a clock. The DLLs use the Windows functions (gauge_platform_win.cpp);
// the unit tests give their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvo::platform {

// One line of debug output, as given (the caller adds the tag).
void DebugLine(std::string_view line);

// The full path of a file in the folder this module was loaded from; empty
// when the folder cannot be found.
std::wstring BesideModule(const wchar_t* file_name);

// A path as text for a person to read.
std::string Display(const std::wstring& path);

struct FileStamp {
  bool Exists = false;
  std::uint64_t WriteTime = 0;
  std::uint64_t Size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp StampOf(const std::wstring& path);

enum class ReadResult { Read, Missing, TooLarge, Failed };
// The whole file into `bytes`, if it holds at most `limit` bytes.
ReadResult ReadWholeFile(const std::wstring& path, std::size_t limit, std::string& bytes);

// Milliseconds of a clock that never goes back.
std::uint64_t MonotonicMs();

}  // namespace kvo::platform
