// The received SimBus record as the gauge reads it: the common header and the
// event record (little-endian, 32-bit fields).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvo {

struct SimBusRecordHeader {
  std::uint32_t size;
  std::uint32_t version;
  std::uint32_t kind;
};

struct SimBusEventRecord {
  SimBusRecordHeader header;
  std::uint32_t groupId;
  std::uint32_t eventId;
  std::int32_t data;
};

inline constexpr std::uint32_t kRecordKindException = 1;
inline constexpr std::uint32_t kRecordKindEvent = 4;

static_assert(sizeof(SimBusRecordHeader) == 12);
static_assert(offsetof(SimBusEventRecord, groupId) == 12);
static_assert(offsetof(SimBusEventRecord, eventId) == 16);
static_assert(offsetof(SimBusEventRecord, data) == 20);
static_assert(sizeof(SimBusEventRecord) == 24);

}  // namespace kvo
