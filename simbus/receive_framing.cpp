#include "simbus/receive_framing.h"

#include <cstring>

#include "simbus/allocation.h"

namespace simbus {

namespace {

std::uint32_t ReadLength(const std::uint8_t* at) {
  // Records are little-endian; so is every target of this client.
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

}  // namespace

bool ReceiveFraming::AllocateBuffer() {
  FreeBuffer();
  RecvBuffer = static_cast<std::uint8_t*>(Allocate(kReceiveBufferStep));
  if (!RecvBuffer) return false;
  RecvCapacity = kReceiveBufferStep;
  RecvRead = RecvWrite = RecvBuffer;
  return true;
}

void ReceiveFraming::FreeBuffer() {
  Free(RecvBuffer);
  RecvBuffer = RecvRead = RecvWrite = nullptr;
  RecvCapacity = 0;
}

CutResult ReceiveFraming::CutRecord(RecordHolder& holder) {
  const auto available = static_cast<std::uint32_t>(RecvWrite - RecvRead);
  if (available < 4) return Upkeep(CutResult::NeedMore);

  const std::uint32_t n = ReadLength(RecvRead);
  // A record longer than the buffer can ever grow would never become whole:
  // refuse it now, before anything is allocated for it.
  if (n > MaxReceiveSize || n > static_cast<std::uint32_t>(kReceiveBufferLimit))
    return CutResult::TooLarge;

  if (n < 4) {
    if (n != 0) return Upkeep(CutResult::BadLength);
    ++RecvRead;
    while (RecvRead < RecvWrite && *RecvRead == 0) ++RecvRead;
    if (RecvRead == RecvWrite) Discard();
    return Upkeep(CutResult::RecordReady);
  }

  if (n > holder.Capacity) {
    Free(holder.Data);
    holder.Data = static_cast<std::uint8_t*>(Allocate(n));
    holder.Capacity = holder.Data ? n : 0;
  }
  holder.Length = static_cast<std::int32_t>(n);
  if (!holder.Data) return Upkeep(CutResult::NoMemory);

  if (available < n) return Upkeep(CutResult::NeedMore);
  std::memcpy(holder.Data, RecvRead, n);
  RecvRead += n;
  if (RecvRead == RecvWrite) Discard();
  return Upkeep(CutResult::RecordReady);
}

CutResult ReceiveFraming::Upkeep(CutResult result) {
  const auto left = static_cast<std::uint32_t>(RecvWrite - RecvRead);
  if (result == CutResult::RecordReady && left >= 4 && ReadLength(RecvRead) <= left)
    return result;  // the next record is already whole
  if (RecvWrite - RecvBuffer < RecvCapacity) return result;

  if (RecvRead > RecvBuffer) {
    std::memmove(RecvBuffer, RecvRead, left);
    RecvRead = RecvBuffer;
    RecvWrite = RecvBuffer + left;
    return result;
  }

  // One unfinished record fills the whole buffer.
  if (RecvCapacity < kReceiveBufferLimit) {
    const std::int32_t grown = RecvCapacity + kReceiveBufferStep;
    auto* bigger = static_cast<std::uint8_t*>(Allocate(static_cast<std::size_t>(grown)));
    if (!bigger) return result == CutResult::NeedMore ? CutResult::NoMemory : result;
    std::memcpy(bigger, RecvBuffer, static_cast<std::size_t>(RecvCapacity));
    Free(RecvBuffer);
    RecvBuffer = RecvRead = bigger;
    RecvWrite = bigger + RecvCapacity;
    RecvCapacity = grown;
    return result;
  }
  // Unreachable while lengths above the limit are refused; never wait on a
  // record that cannot fit.
  return result == CutResult::NeedMore ? CutResult::TooLarge : result;
}

}  // namespace simbus
