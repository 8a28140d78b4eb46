// How a profile reader answers, shared by every definition of the seam's
// profile calls (the POSIX backend's reader of SimBus.cfg and the scripted
// fake): names matched without regard to case, a value cut to the caller's
// buffer and always terminated, a list of names ending in a second
// terminator and cut as the system cuts it. Portable; no OS call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simbus::os::profile {

// lstrcmpiW's order: <0, 0, >0, case folded.
int CompareNoCase(const wchar_t* left, const wchar_t* right);
bool SameNoCase(const wchar_t* left, std::size_t leftLength, const wchar_t* right, std::size_t rightLength);

// A value: at most capacity - 1 characters and a terminator; answers the
// characters copied (0 when capacity is 0).
std::uint32_t CopyValue(const wchar_t* text, std::size_t length, wchar_t* out, std::uint32_t capacity);

// A list of terminated entries, given as they are joined (each with its
// terminator): copied and ended with a second terminator; cut to fit, it
// answers capacity - 2. Capacity below 2 copies nothing.
std::uint32_t CopyList(const wchar_t* joined, std::size_t length, wchar_t* out, std::uint32_t capacity);

}  // namespace simbus::os::profile
