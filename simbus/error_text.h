// Names for the system errors the client meets on its way to the simulator,
// for the debug lines only: a user reads "error 10061 (connection refused)"
// where a bare number would send them to a search engine. Results and
// statuses the client answers are never affected.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simbus {

inline constexpr std::size_t kErrorTextCapacity = 160;

// The short name of a Win32 or WinSock error the client meets (pipes, name
// resolution, connects, profile files); null for one outside the table.
const char* KnownErrorName(std::uint32_t error);

// "10061 (connection refused)": the number with the table's name, or with
// the system's own text for an error outside the table, or the bare number
// when the system has none either. Always terminated; answers `out`.
const char* ErrorText(std::uint32_t error, char (&out)[kErrorTextCapacity]);

}  // namespace simbus
