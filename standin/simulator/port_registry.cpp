/*
 * Stores the two port values under the per-user key or removes them, with one helper choosing
 * write or delete for each value. Both values are attempted even when the first fails, and success
 * needs both.
 */
#include "port_registry.h"

#include <windows.h>

#include <string>

namespace simstandin {
namespace {

bool SetOrDelete(HKEY key, const wchar_t* name, std::optional<std::uint16_t> port) {
  if (!port) {
    const LONG r = RegDeleteValueW(key, name);
    // An absent value counts as deleted, so a repeated removal succeeds.
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }
  const std::wstring text = std::to_wstring(*port);
  // The size is in bytes and includes the terminating null: port 5000 gives (4 + 1) * 2 = 10.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

bool PublishPorts(std::optional<std::uint16_t> ipv4, std::optional<std::uint16_t> ipv6) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kPortRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok4 = SetOrDelete(key, kPortValueIPv4, ipv4);
  const bool ok6 = SetOrDelete(key, kPortValueIPv6, ipv6);
  RegCloseKey(key);
  return ok4 && ok6;
}

bool UnpublishPorts() {
  HKEY key;
  const LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, kPortRegistryKey, 0, KEY_SET_VALUE, &key);
  // No key means no values, which is already the wanted state.
  if (r == ERROR_FILE_NOT_FOUND) return true;
  if (r != ERROR_SUCCESS) return false;
  const bool ok4 = SetOrDelete(key, kPortValueIPv4, std::nullopt);
  const bool ok6 = SetOrDelete(key, kPortValueIPv6, std::nullopt);
  RegCloseKey(key);
  return ok4 && ok6;
}

}  // namespace simstandin
