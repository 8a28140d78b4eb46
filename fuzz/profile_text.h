// The harness's reader of a profile file's bytes, for the configuration
// target: the scripted fake OS serves profile files as parsed sections
// (fake::ProfileFile), so the bytes of a SimBus.cfg are parsed here the way
// the platform's profile reader parses them, and the client then reads them
// through the seam as it reads a real file:
// - the text is UTF-16LE or UTF-16BE after their byte-order marks, UTF-8
//   after its mark (a malformed sequence reads as U+FFFD), else one
//   character per byte (the ANSI page, taken as Latin-1);
// - lines end at LF, CR or CR LF; blanks (space, tab, VT, FF) around a line,
//   a section name, a key and a value do not count;
// - an empty line, and one whose first character is ';', is a comment;
// - '[' starts a section header, whose name runs to the first ']' (or the
//   end of the line); a header that repeats a name starts a second section
//   of that name, which a lookup never reaches (the first one wins);
// - any other line is an entry: its key runs to the first '=', its value
//   is the rest, without one matching pair of surrounding quotes ('' or
//   ""); a line without '=' is a key with an empty value; lines before the
//   first header belong to no section the client can name;
// - a key repeated in a section keeps its first value.
// NUL characters are kept as they are: the client, which reads C strings,
// sees a value only up to the first of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/fakes/fake_link_os.h"

namespace kvo_fuzz {

simbus::fake::ProfileFile ParseProfileText(const std::uint8_t* bytes, std::size_t size);

}  // namespace kvo_fuzz
