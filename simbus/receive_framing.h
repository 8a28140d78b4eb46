// Receive framing: cuts whole length-prefixed records out of a byte stream
// that arrives in arbitrary pieces. The receive buffer and CutRecord are a
// unit of their own, embedded in StreamChannel; nothing here takes a lock,
// because only the thread handling a receive completion uses it.
#pragma once

#include <cstdint>

namespace simbus {

// The record being cut; its array is handed on whole (OnRecord takes it).
struct RecordHolder {
  std::int32_t Length = 0;
  std::uint32_t Capacity = 0;
  std::uint8_t* Data = nullptr;
};

enum class CutResult : std::uint32_t {
  RecordReady = 0,  // the holder is to be delivered (or a run of zero bytes was skipped)
  NeedMore = 1,     // no whole record is buffered
  TooLarge = 2,     // the next record's length exceeds what can be accepted
  BadLength = 3,    // the next record's length is 1, 2 or 3
  NoMemory = 4,     // no array could be obtained
};

inline constexpr std::int32_t kReceiveBufferStep = 2048;
inline constexpr std::int32_t kReceiveBufferLimit = 0x100000;  // 1,048,576 bytes
inline constexpr std::uint32_t kDefaultMaxReceiveSize = 1024;

struct ReceiveFraming {
  // RecvBuffer <= RecvRead <= RecvWrite <= RecvBuffer + RecvCapacity.
  std::uint8_t* RecvBuffer = nullptr;
  std::uint8_t* RecvWrite = nullptr;
  std::uint8_t* RecvRead = nullptr;
  std::int32_t RecvCapacity = 0;
  std::uint32_t MaxReceiveSize = kDefaultMaxReceiveSize;

  // A fresh 2048-byte buffer (any earlier one is freed); false without memory.
  bool AllocateBuffer();
  void FreeBuffer();
  // Drops whatever is buffered; the buffer keeps its size.
  void Discard() { RecvRead = RecvWrite = RecvBuffer; }
  std::uint32_t FreeTail() const {
    return static_cast<std::uint32_t>(RecvCapacity - (RecvWrite - RecvBuffer));
  }

  // Finds the next whole record and copies it, length field included, into
  // the holder's own array: the one copy a received record ever gets.
  CutResult CutRecord(RecordHolder& holder);

 private:
  CutResult Upkeep(CutResult result);
};

}  // namespace simbus
