/*
 * Compares names by folding each character with towlower, and copies values and lists into a
 * caller's buffer, cutting what does not fit. The functions share no state, but the folding
 * follows the C locale in force.
 */
#include "simbus/os/profile_text.h"

#include <cwchar>
#include <cwctype>

namespace simbus::os::profile {

int CompareNoCase(const wchar_t* left, const wchar_t* right) {
  for (;; ++left, ++right) {
    const auto a = std::towlower(static_cast<std::wint_t>(*left));
    const auto b = std::towlower(static_cast<std::wint_t>(*right));
    if (a != b) return a < b ? -1 : 1;
    // Both are zero here; when only one string has ended, the line above has already put the
    // shorter first.
    if (a == 0) return 0;
  }
}

bool SameNoCase(const wchar_t* left, std::size_t leftLength, const wchar_t* right, std::size_t rightLength) {
  if (leftLength != rightLength) return false;
  for (std::size_t i = 0; i < leftLength; ++i)
    if (std::towlower(static_cast<std::wint_t>(left[i])) != std::towlower(static_cast<std::wint_t>(right[i])))
      return false;
  return true;
}

std::uint32_t CopyValue(const wchar_t* text, std::size_t length, wchar_t* out, std::uint32_t capacity) {
  // Without this, capacity - 1 would wrap and the copy would have no bound.
  if (capacity == 0) return 0;
  const std::size_t n = length < capacity - 1 ? length : capacity - 1;
  if (n != 0) std::wmemcpy(out, text, n);
  out[n] = 0;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t CopyList(const wchar_t* joined, std::size_t length, wchar_t* out, std::uint32_t capacity) {
  if (capacity < 2) return 0;
  // The cut may fall inside a name. With capacity 5, the four characters of a and b, each
  // terminated, give n = 3, and the two terminators written below complete the list intact.
  const std::size_t n = length < capacity - 2 ? length : capacity - 2;
  if (n != 0) std::wmemcpy(out, joined, n);
  out[n] = 0;
  out[n + 1] = 0;
  return static_cast<std::uint32_t>(n);
}

}  // namespace simbus::os::profile
