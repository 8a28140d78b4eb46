// Win32 backend of the seam: where the link configuration comes from (known
// folders, the current directory, profile files and the first bytes of one,
// the current user's registry).
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

// The caller gives the string back through CoTaskMemFree. Any folder other than PublicDocuments
// selects the user's own documents.
std::int32_t SHGetKnownFolderPath(KnownFolder folder, wchar_t** path) {
  const KNOWNFOLDERID& id =
      folder == KnownFolder::PublicDocuments ? FOLDERID_PublicDocuments : FOLDERID_Documents;
  PWSTR found = nullptr;
  // The null token asks for the folder of the user this process runs as; on failure found is null,
  // and so is the caller's path.
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &found);
  *path = found;
  return hr;
}

void CoTaskMemFree(void* memory) { ::CoTaskMemFree(memory); }

const char* KnownFolderName(KnownFolder folder) {
  return folder == KnownFolder::PublicDocuments ? "public documents folder" : "documents folder";
}

// Answers the length without the terminator when the path fits, but the size needed with the
// terminator when it does not, so a result above bufferLength means there is no path in the
// buffer.
std::uint32_t GetCurrentDirectoryW(std::uint32_t bufferLength, wchar_t* buffer) {
  return ::GetCurrentDirectoryW(bufferLength, buffer);
}

// The system call is not told the buffer's size: destination must have room for MAX_PATH
// characters.
wchar_t* PathCombineW(wchar_t* destination, const wchar_t* directory, const wchar_t* file) {
  return ::PathCombineW(destination, directory, file);
}

// A value that is cut answers bufferLength - 1, so that result can mean truncation.
std::uint32_t GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                                       const wchar_t* defaultValue, wchar_t* buffer,
                                       std::uint32_t bufferLength, const wchar_t* fileName) {
  return ::GetPrivateProfileStringW(section, key, defaultValue, buffer, bufferLength, fileName);
}

std::uint32_t GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer,
                                        std::uint32_t bufferLength, const wchar_t* fileName) {
  return ::GetPrivateProfileSectionW(section, buffer, bufferLength, fileName);
}

int lstrcmpiW(const wchar_t* left, const wchar_t* right) { return ::lstrcmpiW(left, right); }

// Answers a Win32 error number, ERROR_SUCCESS when the read worked. A file shorter than capacity
// is no error: bytesRead tells how much of the buffer is filled, 0 for an empty file.
std::uint32_t ReadFileHead(const wchar_t* path, void* buffer, std::uint32_t capacity,
                           std::uint32_t* bytesRead) {
  *bytesRead = 0;
  // Sharing all three ways lets the open succeed while another program has the file open for
  // writing, and does not block a rename or delete meanwhile.
  const HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  DWORD read = 0;
  const BOOL ok = ::ReadFile(file, buffer, capacity, &read, nullptr);
  // Taken before CloseHandle, which may change the last error.
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(file);
  *bytesRead = ok ? read : 0;
  return error;
}

// The root argument is not read: the key is opened under HKEY_CURRENT_USER. The result is the
// error number itself, not a flag with the last error set.
std::int32_t RegOpenKeyExW(RegistryRoot, const wchar_t* subKey, std::uint32_t options,
                           std::uint32_t access, OsHandle* key) {
  HKEY opened = nullptr;
  const LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, subKey, options, access, &opened);
  *key = rc == ERROR_SUCCESS ? reinterpret_cast<OsHandle>(opened) : kInvalidHandle;
  return rc;
}

// On entry dataLength is the buffer's size in bytes, on return the value's. With null data it only
// asks for the size; a buffer too small gives ERROR_MORE_DATA and the size needed. Text read this
// way may lack a terminator, so the caller must not rely on one.
std::int32_t RegQueryValueExW(OsHandle key, const wchar_t* valueName, std::uint32_t* type,
                              void* data, std::uint32_t* dataLength) {
  DWORD kind = 0;
  DWORD length = dataLength ? *dataLength : 0;
  const LONG rc = ::RegQueryValueExW(reinterpret_cast<HKEY>(key), valueName, nullptr, &kind,
                                     static_cast<BYTE*>(data), dataLength ? &length : nullptr);
  if (type) *type = kind;
  // Written back on failure as well, since the size needed comes with an error.
  if (dataLength) *dataLength = length;
  return rc;
}

std::int32_t RegCloseKey(OsHandle key) { return ::RegCloseKey(reinterpret_cast<HKEY>(key)); }

}  // namespace simbus::os
