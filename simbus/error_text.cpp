/*
 * Turns a system error number into a short readable text for debug lines. A fixed table is asked
 * first; an error outside it gets the system's own message, trimmed and reduced to printable
 * ASCII, and the bare number stands alone when nothing is left of that. No state is shared: the
 * text is formed in the caller's buffer.
 */
#include "simbus/error_text.h"

#include <cstdio>

#include "simbus/os/os_seam.h"

namespace simbus {
namespace {

struct ErrorName {
  std::uint32_t Error;
  const char* Name;
};

// What a pipe open, a name resolution, a connect or a profile file can end
// with. The names are short and plain: they end a line a user reads.
constexpr ErrorName kErrorNames[] = {
    {2, "file not found"},
    {3, "path not found"},
    {5, "access denied"},
    {6, "invalid handle"},
    {8, "not enough memory"},
    {14, "out of memory"},
    {32, "in use by another process"},
    {53, "network path not found"},
    {64, "network name no longer available"},
    {67, "network name not found"},
    {87, "invalid parameter"},
    {109, "pipe ended"},
    {121, "timed out"},
    {123, "invalid name"},
    {161, "bad path name"},
    {206, "name too long"},
    {231, "all pipe instances busy"},
    {232, "pipe being closed"},
    {233, "no process at the other end of the pipe"},
    {234, "more data"},
    {535, "pipe connected"},
    {995, "aborted"},
    {997, "pending"},
    {1230, "network access denied"},
    {1231, "network location unreachable"},
    {1326, "user name or password incorrect"},
    {10004, "interrupted"},
    {10013, "permission denied"},
    {10014, "bad address"},
    {10022, "invalid argument"},
    {10024, "too many open sockets"},
    {10035, "would block"},
    {10036, "in progress"},
    {10037, "already in progress"},
    {10038, "not a socket"},
    {10043, "protocol not supported"},
    {10044, "socket type not supported"},
    {10047, "address family not supported"},
    {10048, "address in use"},
    {10049, "address not available"},
    {10050, "network down"},
    {10051, "network unreachable"},
    {10052, "network reset"},
    {10053, "connection aborted"},
    {10054, "connection reset"},
    {10055, "no buffer space"},
    {10056, "already connected"},
    {10057, "not connected"},
    {10058, "socket shut down"},
    {10060, "connection timed out"},
    {10061, "connection refused"},
    {10064, "host down"},
    {10065, "host unreachable"},
    {10067, "too many processes"},
    {10091, "network not ready"},
    {10092, "version not supported"},
    {10093, "network not started"},
    {10101, "shutting down"},
    {10109, "port or service not found"},
    {11001, "host not found"},
    {11002, "host not found, try again"},
    {11003, "name server failure"},
    {11004, "no address of that kind for the name"},
};

}  // namespace

// Scans from the top, so the table needs no particular order. The name is a string literal: it
// stays valid for the whole run and is not freed.
const char* KnownErrorName(std::uint32_t error) {
  for (const ErrorName& known : kErrorNames)
    if (known.Error == error) return known.Name;
  return nullptr;
}

const char* ErrorText(std::uint32_t error, char (&out)[kErrorTextCapacity]) {
  if (const char* name = KnownErrorName(error)) {
    std::snprintf(out, sizeof out, "%u (%s)", static_cast<unsigned>(error), name);
    return out;
  }
  // The 16 bytes kept back cover what surrounds the message: ten digits at most, a space, two
  // parentheses and the terminator make 14, so even a full 143-character message is not cut in
  // `out`.
  char system[kErrorTextCapacity - 16];
  std::uint32_t n = os::FormatMessageA(error, system, sizeof system);
  // The count serves as an index below; the terminator written at system[n] needs n to be 143 at
  // most.
  if (n >= sizeof system) n = sizeof system - 1;
  // The system ends its text with a full stop and line breaks; a debug line
  // ends itself, and a control character would cut it in a viewer.
  while (n > 0 && (static_cast<unsigned char>(system[n - 1]) <= ' ' || system[n - 1] == '.')) --n;
  system[n] = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(system[i]);
    if (c < 0x20 || c >= 0x7F) system[i] = '?';
  }
  // Also reached when the message held nothing but spaces, stops and line breaks; no empty
  // parentheses are printed then.
  if (n == 0)
    std::snprintf(out, sizeof out, "%u", static_cast<unsigned>(error));
  else
    std::snprintf(out, sizeof out, "%u (%s)", static_cast<unsigned>(error), system);
  return out;
}

}  // namespace simbus
