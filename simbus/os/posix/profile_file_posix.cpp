/*
 * Turns a configuration file into sections and entries held in memory. ReadProfileFile loads the
 * bytes and hands them to ParseProfile, which decodes them to wide text, cuts that into trimmed
 * lines and files each entry under the section opened last. The two Find methods then search in
 * file order, so the first match wins. They return pointers into the vectors, which hold only
 * while the ProfileFile lives unchanged.
 */
#include "simbus/os/posix/profile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>

#include "simbus/os/posix/wide_text.h"
#include "simbus/os/profile_text.h"

namespace simbus::os::posix {
namespace {

bool Blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring Trim(const std::wstring& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && Blank(text[begin])) ++begin;
  while (end > begin && Blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The leading mark picks the encoding: FF FE is little-endian UTF-16, FE FF big-endian, and
// anything else goes through FromUtf8, less an EF BB BF in front.
std::wstring Decode(const std::string& bytes) {
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size >= 2 && ((raw[0] == 0xFF && raw[1] == 0xFE) || (raw[0] == 0xFE && raw[1] == 0xFF))) {
    const bool little = raw[0] == 0xFF;
    std::wstring out;
    for (std::size_t at = 2; at + 1 < size; at += 2) {
      std::uint32_t unit = little ? raw[at] | raw[at + 1] << 8 : raw[at] << 8 | raw[at + 1];
      // A high and a low surrogate join into one character: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. An unpaired one is kept as it stands.
      if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < size) {
        const std::uint32_t low = little ? raw[at + 2] | raw[at + 3] << 8 : raw[at + 2] << 8 | raw[at + 3];
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          at += 2;
        }
      }
      out += static_cast<wchar_t>(unit);
    }
    return out;
  }
  std::size_t skip = size >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF ? 3 : 0;
  // Text stops at a NUL, as the reader's strings do.
  return FromUtf8(bytes.c_str() + skip);
}

}  // namespace

const ProfileEntry* ProfileSection::Find(const wchar_t* key) const {
  const std::size_t length = std::wcslen(key);
  for (const ProfileEntry& entry : Entries)
    if (entry.HasValue && profile::SameNoCase(entry.Key.data(), entry.Key.size(), key, length)) return &entry;
  return nullptr;
}

const ProfileSection* ProfileFile::Find(const wchar_t* section) const {
  const std::size_t length = std::wcslen(section);
  for (const ProfileSection& found : Sections)
    if (profile::SameNoCase(found.Name.data(), found.Name.size(), section, length)) return &found;
  return nullptr;
}

ProfileFile ParseProfile(const std::string& bytes) {
  ProfileFile file;
  const std::wstring text = Decode(bytes);
  ProfileSection* current = nullptr;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = Trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      const std::size_t close = line.find(L']');
      // For "[Net]" close is 4, so three characters are taken; without a closing bracket the rest
      // of the line is the name.
      const std::wstring name = Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
      // A second section of a name adds to the first.
      current = nullptr;
      for (ProfileSection& found : file.Sections)
        if (profile::SameNoCase(found.Name.data(), found.Name.size(), name.data(), name.size())) current = &found;
      if (!current) {
        file.Sections.push_back({name, {}});
        // push_back may move the sections, so the pointer is taken afresh from the vector.
        current = &file.Sections.back();
      }
      continue;
    }
    if (!current) continue;  // lines before the first section belong to none
    ProfileEntry entry;
    // Only the first equals sign splits: a=b=c is key a with value b=c.
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring::npos) {
      // HasValue stays false here, so Find passes the entry over; only a walk over Entries sees
      // it.
      entry.Key = line;
      entry.Line = line;
    } else {
      entry.Key = Trim(line.substr(0, equals));
      std::wstring value = Trim(line.substr(equals + 1));
      // Trimming came first, so blanks inside the quotes survive; the size test keeps a lone quote
      // from pairing with itself.
      if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      entry.Value = value;
      entry.Line = entry.Key + L"=" + value;
      entry.HasValue = true;
    }
    current->Entries.push_back(std::move(entry));
  }
  return file;
}

ProfileFile ReadProfileFile(const wchar_t* path) {
  if (!path) return {};
  const std::string name = ToUtf8(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The size test follows the append, so up to 4096 bytes beyond 1 MiB can still be kept.
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Far beyond any configuration; what lies past it is not read.
    if (bytes.size() > (1u << 20)) break;
  }
  ::close(fd);
  return ParseProfile(bytes);
}

}  // namespace simbus::os::posix
