// SendBatch: the request buffer inside every connection. A request reserves
// zero-filled space, is encoded in place (no allocation), and the flush turns
// everything reserved into one MessageBlock, one write. With the in-process
// link, requests go into buffers of the host instead.
#pragma once

#include <cstdint>

namespace simbus {

class ClientConnection;

inline constexpr std::uint32_t kSendBatchCapacity = 41088;

struct SendBatch {
  SendBatch() : Base(Storage), Write(Storage) {}
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  std::uint32_t Capacity = kSendBatchCapacity;
  // Zero from Write to the end, always: reserved records start all zero.
  alignas(8) std::uint8_t Storage[kSendBatchCapacity]{};
  std::uint8_t* const Base;
  std::uint8_t* Write;
  std::uint32_t LastSendNumber = 0;
};

// A host buffer that holds a reserved request not yet handed to HostSend.
struct HostBuffer {
  void* Buffer;
  std::uint32_t Length;
};

// The ordered list of HostBuffer entries, on the client's heap.
class HostBufferList {
 public:
  HostBufferList() = default;
  HostBufferList(const HostBufferList&) = delete;
  HostBufferList& operator=(const HostBufferList&) = delete;
  ~HostBufferList() { FreeStorage(); }

  bool Append(void* buffer, std::uint32_t length);  // false without memory
  void RemoveAt(std::uint32_t index);               // keeps the others' order
  void Clear() { Count = 0; }
  void FreeStorage();

  HostBuffer* Items = nullptr;
  std::uint32_t Count = 0;
  std::uint32_t Capacity = 0;
};

enum class ReserveResult : std::uint32_t { Reserved = 0, Refused = 1, Broken = 2 };

// All four run under ClientLock (taken here).
ReserveResult ReserveRecord(ClientConnection* connection, std::uint32_t size, std::uint8_t** record);
int ReturnRecord(ClientConnection* connection, std::uint8_t* record, std::uint32_t size);
int FlushBatch(ClientConnection* connection);
int FlushIfAuto(ClientConnection* connection);

}  // namespace simbus
