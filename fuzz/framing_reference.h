// What the framing and channel targets check the receive side against: a
// parser of its own over the same bytes, the close each framing result maps
// to, and the records as dispatch must show them. Both targets read the same
// input header:
//   byte 0      largest record accepted (an index into kMaxSizes)
//   byte 1      0: no allocation fails; k: the k-th allocation after the
//               setup fails
//   byte 2      bits 0-3: number of read sizes, minus one
//               bit 5: channel: a socket (else a pipe)
//               bit 6: records are dispatched once, at the end (else after
//                      every read)
//               bit 7: channel: the peer closes after the stream (a read
//                      of no bytes); else the client closes
//   next bytes  the read sizes, one byte each (see ReadSize); they repeat
//               for the first kSizedReads reads, after which the rest of the
//               stream comes in reads as large as the buffer's free space.
//               Channel, pipe: a size of odd code completes as part of a
//               longer message (STATUS_BUFFER_OVERFLOW)
//   the rest    the byte stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "simbus/channel_types.h"
#include "simbus/receive_framing.h"
#include "simbus/wire_records.h"

namespace kvo_fuzz {

// The largest record accepted: nothing, tiny, the configured default, the
// size a busy link reads (where the growth limit stops depending on it),
// and more than the framing's own limit of 1 MiB ever lets through.
inline constexpr std::uint32_t kMaxSizes[] = {0, 4, 24, 1024, 4096, 41088, 0x10000, 0xFFFFFFFFu};
inline constexpr std::uint32_t kLimit = 0x100000;

// What the receive side keeps from one read to the next is a few words (the
// unfinished rest, a zero run, the capacity), so every way a cut can fall is
// reached within a few reads; a long tail of tiny reads would only slow the
// fuzzer down.
inline constexpr std::size_t kSizedReads = 32;

inline constexpr std::uint8_t kSocketFlag = 0x20;
inline constexpr std::uint8_t kDispatchAtEndFlag = 0x40;
inline constexpr std::uint8_t kPeerClosesFlag = 0x80;

// Small reads are the common case; a few large ones let records outgrow the
// buffer.
inline std::size_t ReadSize(std::uint8_t code) { return code < 192 ? code + 1u : (code - 191u) * 256u; }

struct StreamInput {
  std::uint32_t MaxReceiveSize;
  std::uint8_t FailNth;
  std::uint8_t Flags;
  const std::uint8_t* Sizes;
  std::size_t SizeCount;
  const std::uint8_t* Stream;
  std::size_t StreamSize;
};

// False when the input is too short to say anything.
inline bool ParseStreamInput(const std::uint8_t* data, std::size_t size, StreamInput& in) {
  if (size < 3) return false;
  in.MaxReceiveSize = kMaxSizes[data[0] % (sizeof kMaxSizes / sizeof kMaxSizes[0])];
  in.FailNth = data[1];
  in.Flags = data[2];
  in.SizeCount = (in.Flags & 0x0F) + 1u;
  if (size < 3 + in.SizeCount) return false;
  in.Sizes = data + 3;
  in.Stream = in.Sizes + in.SizeCount;
  in.StreamSize = size - 3 - in.SizeCount;
  return true;
}

// What the bytes received so far call for next, worked out from the stream
// itself. A length of zero starts a run of zero bytes that is one empty
// record; the run ends at the first byte that is not zero.
//
// A run that reaches the end of the bytes received so far goes on with the
// zeros that arrive next. That is a deliberate choice, and the one place
// where this reference is not the simplest reading of the stream: a cutter
// that stepped over a run only within one read would take the next read's
// leading zeros for the first bytes of a length, and then refuse a record
// too large (or wait for one that never comes) for bytes it frames soundly
// when they arrive in one read. Framing must not depend on where the reads
// split the stream, so the run is carried (kRunCarriedAcrossReads); with
// it, Next gives the same records in the same order for every split, and
// differs between splits only in when it says NeedMore.
inline constexpr bool kRunCarriedAcrossReads = true;

struct Expected {
  enum Kind { Record, NeedMore, TooLarge, BadLength } kind;
  std::size_t at = 0;        // a record: where it starts
  std::uint32_t length = 0;  // its length (0: the empty record of a zero run)
  std::size_t next = 0;      // where the one after it starts
  bool runOpen = false;      // a zero run that reached the end of the bytes received
};

class Reference {
 public:
  Reference(const std::uint8_t* stream, std::uint32_t maxReceiveSize) : stream_(stream), max_(maxReceiveSize) {}

  Expected Next(std::size_t received) {
    // The zeros that open this read still belong to the run the last one ended in.
    if (kRunCarriedAcrossReads && inRun_) {
      while (at_ < received && stream_[at_] == 0) ++at_;
      if (at_ == received) return {Expected::NeedMore};
      inRun_ = false;
    }
    const std::size_t available = received - at_;
    if (available < 4) return {Expected::NeedMore};
    const std::uint32_t n = U32(stream_ + at_);
    if (n > max_ || n > kLimit) return {Expected::TooLarge};
    if (n == 0) {
      std::size_t end = at_ + 4;
      while (end < received && stream_[end] == 0) ++end;
      return {Expected::Record, at_, 0, end, kRunCarriedAcrossReads && end == received};
    }
    if (n < 4) return {Expected::BadLength};
    if (available < n) return {Expected::NeedMore};
    return {Expected::Record, at_, n, at_ + n};
  }
  void Accept(const Expected& record) {
    at_ = record.next;
    inRun_ = record.runOpen;
  }
  std::size_t Position() const { return at_; }

 private:
  const std::uint8_t* stream_;
  std::uint32_t max_;
  std::size_t at_ = 0;
  bool inRun_ = false;
};

// The close that each end of reading maps to, as CloseCauseOf gives it.
inline void CheckCause(simbus::FramingResult result) {
  using simbus::FramingResult;
  const simbus::CloseCause cause = simbus::CloseCauseOf(result);
  switch (result) {
    case FramingResult::NeedMore:
      FUZZ_CHECK(cause.Reason == simbus::CloseReason::Orderly && cause.Status == 0);
      return;
    case FramingResult::TooLarge:
      FUZZ_CHECK(cause.Reason == simbus::CloseReason::RecordTooLarge && cause.Status == simbus::kStatusEAbort);
      return;
    case FramingResult::BadLength:
      FUZZ_CHECK(cause.Reason == simbus::CloseReason::BadRecordLength && cause.Status == simbus::kStatusEAbort);
      return;
    case FramingResult::NoMemory:
      FUZZ_CHECK(cause.Reason == simbus::CloseReason::OutOfMemory && cause.Status == simbus::kStatusEOutOfMemory);
      return;
  }
  FUZZ_CHECK(!"a result outside FramingResult");
}

// Records as dispatch would see them, checked against what was accepted. The
// storage is kept from one input to the next (cleared, never shrunk), so an
// input costs the harness no allocation of its own.
class Delivered {
 public:
  explicit Delivered(const std::uint8_t* stream) : stream_(stream), expected_(Storage()) { expected_.clear(); }
  ~Delivered() { expected_.clear(); }
  Delivered(const Delivered&) = delete;
  Delivered& operator=(const Delivered&) = delete;

  void Expect(const Expected& record) { expected_.push_back(record); }
  void Saw(const std::uint8_t* data, std::uint32_t length) {
    FUZZ_CHECK(front_ < expected_.size());
    const Expected& record = expected_[front_++];
    FUZZ_CHECK(length == record.length);
    FUZZ_CHECK((data == nullptr) == (length == 0));
    if (length != 0) FUZZ_CHECK(kvo_fuzz::SameBytes(data, stream_ + record.at, length));
  }
  std::size_t Outstanding() const { return expected_.size() - front_; }
  // Records the application never sees: dispatch hands out only those that
  // hold a header.
  void SkipUnseen() {
    while (front_ < expected_.size() && expected_[front_].length < sizeof(simbus::ReceivedRecordHeader)) ++front_;
  }
  bool NextIsSeen() const {
    return front_ < expected_.size() && expected_[front_].length >= sizeof(simbus::ReceivedRecordHeader);
  }

 private:
  // One per thread: libFuzzer runs one input at a time on a thread.
  static std::vector<Expected>& Storage() {
    static thread_local std::vector<Expected> storage;
    return storage;
  }

  const std::uint8_t* stream_;
  std::vector<Expected>& expected_;
  std::size_t front_ = 0;
};

}  // namespace kvo_fuzz
