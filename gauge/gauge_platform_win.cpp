/*
 * Answers the gauge's needs from Windows: debug output, files beside the DLL, their stamps and
 * contents, and a clock. A caller builds a path with BesideModule, watches it through StampOf and
 * takes the contents with ReadWholeFile. What cannot be had comes back as an empty path, a default
 * stamp or a ReadResult. No state is kept between calls.
 */
#include <windows.h>

#include "gauge/gauge_platform.h"

namespace kvo::platform {

void DebugLine(std::string_view line) {
  // The view need not end in a zero character, but OutputDebugStringA needs one, hence the copy.
  std::string text(line);
  OutputDebugStringA(text.c_str());
}

std::wstring BesideModule(const wchar_t* file_name) {
  HMODULE self = nullptr;
  // Any address inside this DLL names it, wherever the host loaded it from.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&BesideModule), &self)) {
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A return equal to the buffer size means the path was cut, so only a smaller one is the whole
    // path.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    // Sizes run 260, 520 and so on up to 33280, which is still tried once before giving up.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  path.resize(slash + 1);
  return path + file_name;
}

std::string Display(const std::wstring& path) {
  if (path.empty()) return {};
  // This call only measures. As the length is passed explicitly, n counts no terminator.
  const int n = WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr,
                                    nullptr);
  if (n <= 0) return "?";
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()), text.data(), n, nullptr, nullptr);
  return text;
}

FileStamp StampOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A folder of that name counts as no file.
  if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  FileStamp stamp;
  stamp.Exists = true;
  // Widened before the shift, since a 32-bit value cannot be shifted by 32.
  stamp.WriteTime = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  stamp.Size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return stamp;
}

ReadResult ReadWholeFile(const std::wstring& path, std::size_t limit, std::string& bytes) {
  bytes.clear();
  // Shared for writing too: an editor saving the file must never fail
  // because the gauge is reading it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::Missing
                                                                          : ReadResult::Failed;
  }
  ReadResult result = ReadResult::Read;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      result = ReadResult::Failed;
      break;
    }
    if (got == 0) break;
    // Counted on the bytes really read, so a file that grows meanwhile is caught too; exactly
    // `limit` bytes still pass.
    if (bytes.size() + got > limit) {
      result = ReadResult::TooLarge;
      break;
    }
    bytes.append(chunk, got);
  }
  CloseHandle(file);
  // The caller gets the whole file or nothing, not a part.
  if (result != ReadResult::Read) bytes.clear();
  return result;
}

std::uint64_t MonotonicMs() { return GetTickCount64(); }

}  // namespace kvo::platform
