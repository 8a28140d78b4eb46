// Where the link configuration comes from on this platform. The core reads
// three slots, later ones winning: the public documents folder (none here),
// the documents folder (here the user's configuration folder,
// $XDG_CONFIG_HOME/simbus, or ~/.config/simbus when that is unset or not an
// absolute path), and the current directory, read last so that its file
// wins as on Windows. There is no registry: the simulator's port comes from
// SIMBUS_PORT, answered for both of the registry's port values.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"
#include "simbus/os/posix/profile_file.h"
#include "simbus/os/posix/wide_text.h"
#include "simbus/os/profile_text.h"

namespace simbus::os {
namespace {

// Answers the Win32 calls for folders, profile files, plain file reads and the registry from
// environment variables and POSIX calls. Path text crosses between UTF-8 and wide characters at
// the system calls. The two profile readers ask ReadProfileFile again on each call, gather what
// was asked for and leave fitting it into the caller's buffer to CopyList or CopyValue. The
// registry functions share one fixed handle: opening hands it out when SIMBUS_PORT is set, and the
// query reads the variable again.
constexpr std::int32_t kHresultNotFound = static_cast<std::int32_t>(0x80070002);  // no such folder
// Counts the terminator, so PathCombineW accepts at most 259 characters.
constexpr std::uint32_t kPathCapacity = 260;
constexpr OsHandle kPortKey = 0x5B0;  // the one key there is
constexpr std::uint32_t kRegSz = 1;

// A relative XDG_CONFIG_HOME is passed over in favour of HOME. An empty result means that neither
// holds an absolute path, and the caller takes it as no such folder.
std::wstring UserConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return posix::FromUtf8(xdg) + L"/simbus";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return posix::FromUtf8(home) + L"/.config/simbus";
  return {};
}

}  // namespace

std::int32_t SHGetKnownFolderPath(KnownFolder folder, wchar_t** path) {
  *path = nullptr;
  if (folder != KnownFolder::Documents) return kHresultNotFound;
  const std::wstring found = UserConfigFolder();
  if (found.empty()) return kHresultNotFound;
  // The caller owns this block and gives it back through CoTaskMemFree, so the two must keep using
  // the same allocator.
  auto* copy = static_cast<wchar_t*>(std::malloc((found.size() + 1) * sizeof(wchar_t)));
  if (!copy) return static_cast<std::int32_t>(0x8007000E);  // E_OUTOFMEMORY
  std::wmemcpy(copy, found.c_str(), found.size() + 1);
  *path = copy;
  return 0;
}

void CoTaskMemFree(void* memory) { std::free(memory); }

const char* KnownFolderName(KnownFolder folder) {
  return folder == KnownFolder::Documents ? "user configuration folder" : nullptr;
}

// Returns the length without the terminator on success, but the size with it when the buffer is
// too small. For /tmp a buffer of 4 gives 5 and writes nothing, while a buffer of 5 gives 4.
std::uint32_t GetCurrentDirectoryW(std::uint32_t bufferLength, wchar_t* buffer) {
  std::string folder(256, '\0');
  // ERANGE only means that the path is longer than the guess, so the buffer doubles (256, 512,
  // 1024) until it fits; other errors end the call with 0.
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) {
      posix::SetLastError(posix::FileErrorOf(errno));
      return 0;
    }
    folder.resize(folder.size() * 2);
  }
  // Converted through c_str so that the unused zero bytes after the path are left out.
  const std::wstring wide = posix::FromUtf8(folder.c_str());
  // The size needed, terminator included, when it does not fit.
  if (wide.size() + 1 > bufferLength) return static_cast<std::uint32_t>(wide.size() + 1);
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  return static_cast<std::uint32_t>(wide.size());
}

// Joins with exactly one added slash where the directory lacks it: /a and b.ini give /a/b.ini, and
// so do /a/ and b.ini. Either part may be null.
wchar_t* PathCombineW(wchar_t* destination, const wchar_t* directory, const wchar_t* file) {
  std::wstring joined;
  // An absolute file name replaces the directory altogether.
  if (file && file[0] == L'/') {
    joined = file;
  } else {
    joined = directory ? directory : L"";
    if (!joined.empty() && joined.back() != L'/') joined += L'/';
    if (file) joined += file;
  }
  // The caller's buffer must hold 260 characters, since no length is passed in. A longer result
  // leaves an empty string there and returns null.
  if (joined.size() + 1 > kPathCapacity) {
    destination[0] = 0;
    return nullptr;
  }
  std::wmemcpy(destination, joined.c_str(), joined.size() + 1);
  return destination;
}

// A null section lists the section names, a null key lists the keys of one section, and otherwise
// a single value is looked up.
std::uint32_t GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                       wchar_t* buffer, std::uint32_t bufferLength, const wchar_t* fileName) {
  const posix::ProfileFile file = posix::ReadProfileFile(fileName);
  if (section == nullptr) {
    std::wstring all;
    for (const auto& found : file.Sections) {
      // Each name is followed by its own terminator; CopyList receives the whole run with its
      // length, because the text contains zeros.
      all += found.Name;
      all += L'\0';
    }
    return profile::CopyList(all.data(), all.size(), buffer, bufferLength);
  }
  const posix::ProfileSection* found = file.Find(section);
  if (key == nullptr) {
    std::wstring all;
    if (found)
      for (const auto& entry : found->Entries) {
        // Lines without a value are left out of the key list, though GetPrivateProfileSectionW
        // still returns them.
        if (!entry.HasValue) continue;
        all += entry.Key;
        all += L'\0';
      }
    return profile::CopyList(all.data(), all.size(), buffer, bufferLength);
  }
  if (found)
    if (const posix::ProfileEntry* entry = found->Find(key))
      return profile::CopyValue(entry->Value.data(), entry->Value.size(), buffer, bufferLength);
  // Reached when either the section or the key is absent; a null default counts as empty text.
  const wchar_t* fallback = defaultValue ? defaultValue : L"";
  return profile::CopyValue(fallback, std::wcslen(fallback), buffer, bufferLength);
}

std::uint32_t GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer, std::uint32_t bufferLength,
                                        const wchar_t* fileName) {
  const posix::ProfileFile file = posix::ReadProfileFile(fileName);
  std::wstring all;
  if (const posix::ProfileSection* found = file.Find(section))
    for (const auto& entry : found->Entries) {
      all += entry.Line;
      all += L'\0';
    }
  return profile::CopyList(all.data(), all.size(), buffer, bufferLength);
}

int lstrcmpiW(const wchar_t* left, const wchar_t* right) { return profile::CompareNoCase(left, right); }

// Reads at most capacity bytes from the start of the file and returns 0 or a Win32 error number. A
// file shorter than that is no error: bytesRead tells how much arrived.
std::uint32_t ReadFileHead(const wchar_t* path, void* buffer, std::uint32_t capacity, std::uint32_t* bytesRead) {
  *bytesRead = 0;
  const std::string name = posix::ToUtf8(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return posix::FileErrorOf(errno);
  std::uint32_t total = 0;
  std::uint32_t error = 0;
  while (total < capacity) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer) + total, capacity - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close can change errno. After a failure part-way bytesRead is 0, even if the
      // buffer already holds some bytes.
      error = posix::FileErrorOf(errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint32_t>(n);
  }
  ::close(fd);
  *bytesRead = error == 0 ? total : 0;
  return error;
}

std::int32_t RegOpenKeyExW(RegistryRoot, const wchar_t*, std::uint32_t, std::uint32_t, OsHandle* key) {
  const char* port = std::getenv("SIMBUS_PORT");
  if (!port || port[0] == 0) {
    *key = kInvalidHandle;
    return static_cast<std::int32_t>(kErrorFileNotFound);
  }
  *key = kPortKey;
  return 0;
}

// Both port values (IPv4 and IPv6) answer SIMBUS_PORT, as text with its
// terminator.
std::int32_t RegQueryValueExW(OsHandle key, const wchar_t*, std::uint32_t* type, void* data,
                              std::uint32_t* dataLength) {
  if (key != kPortKey) return static_cast<std::int32_t>(kErrorInvalidHandle);
  // Read again, since the variable may have changed after the key was opened.
  const char* port = std::getenv("SIMBUS_PORT");
  if (!port || port[0] == 0) return static_cast<std::int32_t>(kErrorFileNotFound);
  const std::wstring text = posix::FromUtf8(port);
  // A size in bytes, terminator included: the text 9000 takes (4 + 1) * 4 = 20 where wchar_t has
  // four bytes.
  const auto bytes = static_cast<std::uint32_t>((text.size() + 1) * sizeof(wchar_t));
  if (type) *type = kRegSz;
  if (!dataLength) return data ? static_cast<std::int32_t>(posix::kErrorInvalidParameter) : 0;
  // The caller's room is saved before the needed size overwrites it, so a size query with null
  // data and a kErrorMoreData answer both report the bytes to allocate.
  const std::uint32_t room = *dataLength;
  *dataLength = bytes;
  if (!data) return 0;
  if (bytes > room) return static_cast<std::int32_t>(kErrorMoreData);
  std::memcpy(data, text.c_str(), bytes);
  return 0;
}

std::int32_t RegCloseKey(OsHandle key) {
  return key == kPortKey ? 0 : static_cast<std::int32_t>(kErrorInvalidHandle);
}

}  // namespace simbus::os
