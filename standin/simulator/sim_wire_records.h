// The wire records the simulator stand-in reads and writes: requests as the
// client sends them, and the records the simulator sends back. Every record
// is little-endian, 32-bit fields, no gaps, and starts with its own length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simstandin {

// Request identifiers (RecordId), all 0xF0000000 plus a small number.
inline constexpr std::uint32_t kRecordIdOpen = 0xF0000001;
inline constexpr std::uint32_t kRecordIdMapClientEvent = 0xF0000004;
inline constexpr std::uint32_t kRecordIdAddToGroup = 0xF0000007;
inline constexpr std::uint32_t kRecordIdSetGroupPriority = 0xF0000009;

// Kinds of the records the simulator sends (the field at offset 8).
inline constexpr std::uint32_t kRecordKindException = 1;
inline constexpr std::uint32_t kRecordKindOpenReply = 2;
inline constexpr std::uint32_t kRecordKindEvent = 4;

// What this simulator writes into the version field of its own records; the
// client never reads it.
inline constexpr std::uint32_t kReplyVersion = 4;

// The priority at which a group's maskable events are taken away from the
// simulator instead of being applied.
inline constexpr std::uint32_t kMaskingPriority = 10000000;

inline constexpr std::size_t kNameFieldSize = 256;

#pragma pack(push, 1)

// The first 16 bytes of every request record.
struct RequestHeader {
  std::uint32_t Size;        // whole record, header included
  std::uint32_t Version;     // 28 from this client
  std::uint32_t RecordId;
  std::uint32_t SendNumber;  // per connection, 1, 2, ...
};
static_assert(sizeof(RequestHeader) == 16);
static_assert(offsetof(RequestHeader, Size) == 0);
static_assert(offsetof(RequestHeader, Version) == 4);
static_assert(offsetof(RequestHeader, RecordId) == 8);
static_assert(offsetof(RequestHeader, SendNumber) == 12);

// Open: the first request of every connection.
struct OpenRequest {
  RequestHeader Header;                     // 296, 28, 0xF0000001
  char ApplicationName[kNameFieldSize];     // zero-terminated
  std::uint32_t Reserved;                   // 0
  std::uint32_t SimulatorTag;               // 0x50334400
  std::uint32_t ClientVersion[4];           // 4, 2, 0, 0
};
static_assert(sizeof(OpenRequest) == 296);
static_assert(offsetof(OpenRequest, ApplicationName) == 16);
static_assert(offsetof(OpenRequest, Reserved) == 272);
static_assert(offsetof(OpenRequest, SimulatorTag) == 276);
static_assert(offsetof(OpenRequest, ClientVersion) == 280);

// Map a client event id to a simulator event name.
struct MapClientEventRequest {
  RequestHeader Header;                     // 276, 28, 0xF0000004
  std::uint32_t ClientEventId;
  char SimEventName[kNameFieldSize];        // zero-terminated, or all zero
};
static_assert(sizeof(MapClientEventRequest) == 276);
static_assert(offsetof(MapClientEventRequest, ClientEventId) == 16);
static_assert(offsetof(MapClientEventRequest, SimEventName) == 20);

// Add a client event to a notification group.
struct AddToGroupRequest {
  RequestHeader Header;                     // 28, 28, 0xF0000007
  std::uint32_t GroupId;
  std::uint32_t ClientEventId;
  std::uint32_t Maskable;                   // non-zero: the group may take the event away
};
static_assert(sizeof(AddToGroupRequest) == 28);
static_assert(offsetof(AddToGroupRequest, GroupId) == 16);
static_assert(offsetof(AddToGroupRequest, ClientEventId) == 20);
static_assert(offsetof(AddToGroupRequest, Maskable) == 24);

// Set a notification group's priority.
struct SetGroupPriorityRequest {
  RequestHeader Header;                     // 24, 28, 0xF0000009
  std::uint32_t GroupId;
  std::uint32_t Priority;
};
static_assert(sizeof(SetGroupPriorityRequest) == 24);
static_assert(offsetof(SetGroupPriorityRequest, GroupId) == 16);
static_assert(offsetof(SetGroupPriorityRequest, Priority) == 20);

// The first 12 bytes of every record the simulator sends.
struct ReplyHeader {
  std::uint32_t Size;
  std::uint32_t Version;
  std::uint32_t Kind;
};
static_assert(sizeof(ReplyHeader) == 12);
static_assert(offsetof(ReplyHeader, Kind) == 8);

// The answer to Open. The client reads its kind, its exact length and the link
// id; the rest describes this simulator.
struct OpenReply {
  ReplyHeader Header;                       // 308, kReplyVersion, 2
  char ApplicationName[kNameFieldSize];     // the simulator's name
  std::uint32_t ApplicationVersion[4];
  std::uint32_t InterfaceVersion[4];
  std::uint32_t LinkId;                     // 0: no in-process link offered
  std::uint32_t Reserved;
};
static_assert(sizeof(OpenReply) == 308);
static_assert(offsetof(OpenReply, ApplicationName) == 12);
static_assert(offsetof(OpenReply, ApplicationVersion) == 268);
static_assert(offsetof(OpenReply, InterfaceVersion) == 284);
static_assert(offsetof(OpenReply, LinkId) == 300);

// A notification: an event of a group the client asked for.
struct EventRecord {
  ReplyHeader Header;                       // 24, kReplyVersion, 4
  std::uint32_t GroupId;
  std::uint32_t ClientEventId;
  std::int32_t Data;
};
static_assert(sizeof(EventRecord) == 24);
static_assert(offsetof(EventRecord, GroupId) == 12);
static_assert(offsetof(EventRecord, ClientEventId) == 16);
static_assert(offsetof(EventRecord, Data) == 20);

#pragma pack(pop)

}  // namespace simstandin
