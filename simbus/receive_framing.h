// Receive framing: cuts whole length-prefixed records out of a byte stream
// that arrives in arbitrary pieces. The one entry, Consume, is given the
// bytes a read brought, hands every whole record to a sink in order, says
// whether reading goes on or why the link must close, and keeps the buffer
// ready for the next read. Nothing here takes a lock: only the side that has
// a read outstanding, or is handling one, uses it.
#pragma once

#include <cstdint>
#include <cstring>

#include "simbus/channel_types.h"

namespace simbus {

// Records up to this length are cut as runs: whole records back to back,
// taken in one call, so that a read of many small records costs the reading
// thread one walk of their lengths and one copy.
inline constexpr std::uint32_t kRunRecordLimit = 1024;

// The length a record starts with. Records are little-endian; so is every
// target of this client.
inline std::uint32_t ReadRecordLength(const std::uint8_t* at) {
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

// Takes each record as it is cut; the bytes are valid only during the call.
class RecordSink {
 public:
  // False: the record could not be kept (no memory).
  virtual bool Take(const std::uint8_t* record, std::uint32_t length) = 0;
  // `records` whole records of 4 to kRunRecordLimit bytes each, back to back
  // in `length` bytes. False: not every one could be kept; those before the
  // first that could not were.
  virtual bool TakeRun(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t records);
  // About how many bytes of records the takes that follow bring at most.
  virtual void Expect(std::uint32_t /*bytes*/) {}
  // A place where a read may put `bytes` bytes so that the records it
  // brings stay where they landed: the start of a run's records in a block
  // of the sink's, with room for the run's entry before it. Null when the
  // sink has none; the read then goes to the framing's own buffer.
  virtual std::uint8_t* Landing(std::uint32_t /*bytes*/) { return nullptr; }
  // The first `length` bytes at the last Landing are `records` whole records
  // of 4 to kRunRecordLimit bytes each, kept as one run where they are.
  virtual void TakeLanded(std::uint32_t /*length*/, std::uint32_t /*records*/) {}

 protected:
  ~RecordSink() = default;
};

enum class FramingResult : std::uint32_t {
  NeedMore = 0,   // every whole record was taken; read again
  TooLarge = 1,   // the next record's length exceeds what is accepted
  BadLength = 2,  // the next record's length is 1, 2 or 3
  NoMemory = 3,   // a record could not be kept, or could not fit the buffer
};

// What the link closes with after a result other than NeedMore.
CloseCause CloseCauseOf(FramingResult result);

inline constexpr std::uint32_t kReceiveBufferInitial = 2048;
inline constexpr std::uint32_t kReceiveBufferLimit = 0x100000;  // 1,048,576 bytes
// A busy link reads this much at a time however small its records.
inline constexpr std::uint32_t kReceiveBufferBusy = 64 * 1024;
inline constexpr std::uint32_t kDefaultMaxReceiveSize = 1024;

class ReceiveFraming {
 public:
  ReceiveFraming() = default;
  ReceiveFraming(const ReceiveFraming&) = delete;
  ReceiveFraming& operator=(const ReceiveFraming&) = delete;
  ~ReceiveFraming() { FreeBuffer(); }

  // A fresh small buffer (any earlier one is freed); false without memory.
  bool AllocateBuffer(std::uint32_t maxReceiveSize);
  void FreeBuffer();
  // Drops whatever is buffered; the buffer keeps its size.
  void Discard() {
    read_ = write_ = 0;
    inZeroRun_ = false;
    landing_ = nullptr;
    carried_ = 0;
    landNext_ = false;
  }

  // Where the next read puts its bytes, and how many it may bring, in the
  // framing's own buffer.
  std::uint8_t* WriteAt() { return buffer_ + write_; }
  std::uint32_t FreeLength() const { return capacity_ - write_; }
  // Where the next read goes. While the stream brings small records, and
  // what is buffered is at most the start of one, in a place the sink gives
  // (what is buffered moved there first), so that its records need not be
  // copied again; otherwise WriteAt(). The same place until Consume.
  struct ReadTarget {
    std::uint8_t* At;
    std::uint32_t Length;
  };
  ReadTarget PrepareRead(RecordSink& sink);

  // The read put `bytes` at WriteAt(). Every whole record goes to the sink;
  // a run of zero bytes counts as one empty record. Then the unfinished rest
  // moves to the front, and the buffer doubles when the read filled it (up
  // to 64 KiB or the largest record accepted, whichever is more) or grows
  // to hold an unfinished record that does not fit.
  [[nodiscard]] FramingResult Consume(std::uint32_t bytes, RecordSink& sink);

  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t Buffered() const { return write_ - read_ + (landing_ ? carried_ : 0); }
  std::uint32_t MaxReceiveSize() const { return maxReceiveSize_; }
  bool HasBuffer() const { return buffer_ != nullptr; }

 private:
  bool Grow(std::uint32_t capacity);
  // How much a read brought of what it was given: all of it (the buffer
  // grows), or at least half (the link is busy).
  struct ReadSize {
    bool Filled;
    bool Busy;
  };
  // Cuts what is buffered after a read of that size came in.
  FramingResult Cut(ReadSize size, RecordSink& sink);
  // The same for a read that went to the sink's place.
  FramingResult CutLanded(std::uint32_t bytes, RecordSink& sink);
  std::uint32_t RunLimit() const { return maxReceiveSize_ < kRunRecordLimit ? maxReceiveSize_ : kRunRecordLimit; }

  std::uint8_t* buffer_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t read_ = 0;   // first byte not yet cut
  std::uint32_t write_ = 0;  // end of the bytes received
  std::uint32_t maxReceiveSize_ = kDefaultMaxReceiveSize;
  std::uint32_t growthLimit_ = kReceiveBufferBusy;
  // A run of zero bytes reached the end of what was buffered: the next read's
  // leading zeros belong to it. Without this a run cut by a read would leave
  // its last zeros to be taken for the start of a length, and the link would
  // close for a record too large (or wait for one that never comes) on bytes
  // that frame soundly when they arrive in one read: the stream must mean
  // the same however it was cut into reads.
  bool inZeroRun_ = false;
  // The read outstanding goes to the sink's place: its start, the bytes of
  // an unfinished record moved there, and what the read may bring.
  std::uint8_t* landing_ = nullptr;
  std::uint32_t carried_ = 0;
  std::uint32_t landingFree_ = 0;
  // Whether the next read goes to the sink's place: the last one brought at
  // least half of what it was given (the link is busy) and its records were
  // mostly runs.
  // Larger records are copied once from the framing's buffer either way, a
  // read of them that landed would be copied twice, and an idle link keeps
  // no block for a read that may not come for long.
  bool landNext_ = false;
  // What the last cut took from the framing's buffer, and of that in runs.
  std::uint32_t cut_ = 0;
  std::uint32_t cutInRuns_ = 0;
};

}  // namespace simbus
