// Wire records of the SimBus protocol: little-endian, 32-bit fields, no gaps.
// Each is a plain struct written in place, its layout checked here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace simbus {

static_assert(std::endian::native == std::endian::little, "wire records are little-endian");

inline constexpr std::uint32_t kRequestVersion = 28;
inline constexpr std::uint32_t kRecordIdOpen = 0xF0000001;
inline constexpr std::uint32_t kRecordIdMapClientEvent = 0xF0000004;
inline constexpr std::uint32_t kRecordIdAddToGroup = 0xF0000007;
inline constexpr std::uint32_t kRecordIdSetGroupPriority = 0xF0000009;
inline constexpr std::size_t kWireNameSize = 256;

// At the start of every request.
struct RequestHeader {
  std::uint32_t Size;
  std::uint32_t Version;
  std::uint32_t RecordId;
  std::uint32_t SendNumber;  // written by ReserveRecord
};
static_assert(sizeof(RequestHeader) == 16);
static_assert(offsetof(RequestHeader, Size) == 0 && offsetof(RequestHeader, Version) == 4 &&
              offsetof(RequestHeader, RecordId) == 8 && offsetof(RequestHeader, SendNumber) == 12);

struct OpenRecord {
  RequestHeader Header;
  char ApplicationName[kWireNameSize];
  std::uint32_t Reserved;
  std::uint32_t FamilyTag;  // 0x50334400
  std::uint32_t Version[4];
};
static_assert(sizeof(OpenRecord) == 296);
static_assert(offsetof(OpenRecord, ApplicationName) == 16 && offsetof(OpenRecord, Reserved) == 272 &&
              offsetof(OpenRecord, FamilyTag) == 276 && offsetof(OpenRecord, Version) == 280);

struct MapClientEventRecord {
  RequestHeader Header;
  std::uint32_t ClientEventId;
  char SimEventName[kWireNameSize];
};
static_assert(sizeof(MapClientEventRecord) == 276);
static_assert(offsetof(MapClientEventRecord, ClientEventId) == 16 &&
              offsetof(MapClientEventRecord, SimEventName) == 20);

struct AddToGroupRecord {
  RequestHeader Header;
  std::uint32_t GroupId;
  std::uint32_t ClientEventId;
  std::int32_t Maskable;
};
static_assert(sizeof(AddToGroupRecord) == 28);
static_assert(offsetof(AddToGroupRecord, GroupId) == 16 && offsetof(AddToGroupRecord, ClientEventId) == 20 &&
              offsetof(AddToGroupRecord, Maskable) == 24);

struct SetGroupPriorityRecord {
  RequestHeader Header;
  std::uint32_t GroupId;
  std::uint32_t Priority;
};
static_assert(sizeof(SetGroupPriorityRecord) == 24);
static_assert(offsetof(SetGroupPriorityRecord, GroupId) == 16 && offsetof(SetGroupPriorityRecord, Priority) == 20);

// At the start of every record the simulator sends.
struct ReceivedRecordHeader {
  std::uint32_t Size;
  std::uint32_t Version;
  std::uint32_t Kind;
};
static_assert(sizeof(ReceivedRecordHeader) == 12);
static_assert(offsetof(ReceivedRecordHeader, Kind) == 8);

// Copies a name into a wire name field that is already zero: at most 255
// characters and the terminator. False (nothing copied) when the name has
// 256 characters or more; a null name leaves the field zero.
bool CopyWireName(char (&field)[kWireNameSize], const char* name);

}  // namespace simbus
