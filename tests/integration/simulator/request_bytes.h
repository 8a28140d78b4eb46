// Request records built byte by byte as the client puts them on the wire,
// independent of the stand-in's own record structs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 308, which is 0x134, becomes 34 01 00 00.
inline void PutWord(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `at` throws on a record that is too short. Each byte is widened before its shift, so a high top
// byte does not land in the sign of an int.
inline std::uint32_t WordAt(const Bytes& b, std::size_t offset) {
  return std::uint32_t{b.at(offset)} | std::uint32_t{b.at(offset + 1)} << 8 |
         std::uint32_t{b.at(offset + 2)} << 16 | std::uint32_t{b.at(offset + 3)} << 24;
}

// The field is always 256 bytes. A shorter name is padded with zeros; one of 256 or more fills it
// and leaves no terminator.
inline void PutName(Bytes& b, const std::string& name) {
  for (std::size_t i = 0; i < 256; ++i) b.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}

// `size` counts the whole record with these 16 bytes, and nothing here checks it against the body
// added later.
inline Bytes Header(std::uint32_t size, std::uint32_t id, std::uint32_t send) {
  Bytes b;
  PutWord(b, size);
  PutWord(b, 28);
  PutWord(b, id);
  PutWord(b, send);
  return b;
}

// 296 is 16 of header, 256 of name and six words of 4.
inline Bytes OpenRequest(const std::string& name, std::uint32_t send = 1) {
  Bytes b = Header(296, 0xF0000001, send);
  PutName(b, name);
  for (std::uint32_t w : {0u, 0x50334400u, 4u, 2u, 0u, 0u}) PutWord(b, w);
  return b;
}

// 276 is 16 + 4 + 256.
inline Bytes MapRequest(std::uint32_t event, const std::string& name, std::uint32_t send) {
  Bytes b = Header(276, 0xF0000004, send);
  PutWord(b, event);
  PutName(b, name);
  return b;
}

// 28 is 16 and three words.
inline Bytes GroupRequest(std::uint32_t group, std::uint32_t event, std::uint32_t maskable,
                          std::uint32_t send) {
  Bytes b = Header(28, 0xF0000007, send);
  PutWord(b, group);
  PutWord(b, event);
  PutWord(b, maskable);
  return b;
}

inline Bytes PriorityRequest(std::uint32_t group, std::uint32_t priority, std::uint32_t send) {
  Bytes b = Header(24, 0xF0000009, send);
  PutWord(b, group);
  PutWord(b, priority);
  return b;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace simtest
