// A profile file (SimBus.cfg) read as the system's profile reader reads
// one: "[section]" lines open sections, "key=value" lines are entries
// (key and value trimmed of blanks, one pair of enclosing quotes taken off
// the value), names matched without regard to case, the first of equal
// names counting; lines starting with ';' are comments. UTF-8 with or
// without its mark, or UTF-16 with its mark.
#pragma once

#include <string>
#include <vector>

namespace simbus::os::posix {

struct ProfileEntry {
  std::wstring Key;
  std::wstring Value;
  std::wstring Line;  // as the section call gives it: key=value
  bool HasValue = false;
};

struct ProfileSection {
  std::wstring Name;
  std::vector<ProfileEntry> Entries;
  const ProfileEntry* Find(const wchar_t* key) const;
};

struct ProfileFile {
  std::vector<ProfileSection> Sections;
  const ProfileSection* Find(const wchar_t* section) const;
};

// An unreadable or missing file has no sections.
ProfileFile ReadProfileFile(const wchar_t* path);
ProfileFile ParseProfile(const std::string& bytes);

}  // namespace simbus::os::posix
