// The seam's wide text (wchar_t, UTF-32 here) to and from the UTF-8 that
// POSIX calls take.
#pragma once

#include <string>

namespace simbus::os::posix {

std::string ToUtf8(const wchar_t* text);
std::wstring FromUtf8(const char* text);

}  // namespace simbus::os::posix
