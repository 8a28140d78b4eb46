// A busy link of small records, seen from outside: reads that fill what
// they were given, cut at any byte of any kind of record, a larger record, a
// run of zero bytes or a bad length among them, a small receive limit, a
// link broken and connected again with a read outstanding, and every
// allocation failing in turn. What an application sees (the records, their
// order and alignment, the messages, the close reason) and what the system
// is asked to read must not depend on where the reads went.
#include <algorithm>
#include <bit>
#include <memory>
#include <string>

#include "simbus/dispatch.h"
#include "simbus/message_block.h"
#include "simbus/receive_framing.h"
#include "tests/fakes/fault_sweep.h"
#include "test_support.h"

namespace simbus::test {
namespace {

inline Bytes LengthOnly(std::uint32_t n) {
  Bytes b;
  PutU32(b, 0, n);
  return b;
}

// The stream a test sends, built read by read, with what an application
// must see of it and a model of the reads the system must be asked for.
class Link {
 public:
  Link(ChannelKind kind, std::uint32_t limit)
      : kind_(kind), limit_(limit), growthLimit_(std::min(std::max(kReceiveBufferBusy, limit), kReceiveBufferLimit)) {}

  // Units of the stream: a record, or a run of zero bytes.
  void AddRecord(const Bytes& r) {
    units_.push_back({stream_.size(), static_cast<std::uint32_t>(r.size()), false});
    stream_.insert(stream_.end(), r.begin(), r.end());
    if (broken_) return;  // never read
    ++notices_;
    if (r.size() >= 12) shown_.push_back(r);
  }
  void AddZeros(std::uint32_t n) {
    units_.push_back({stream_.size(), n, true});
    stream_.insert(stream_.end(), n, 0);
    if (!broken_) ++notices_;
  }
  // Bytes after which the link closes; nothing after them is read.
  void AddBreak(const Bytes& b) {
    units_.push_back({stream_.size(), static_cast<std::uint32_t>(b.size()), false});
    stream_.insert(stream_.end(), b.begin(), b.end());
    broken_ = true;
  }
  // Small records of varied lengths, exactly `m` bytes (m >= 12) in all.
  void Fill(std::size_t m) {
    const std::uint32_t most = std::min(limit_, kRunRecordLimit);
    while (m > 0) {
      std::size_t n = 12 + (seed_ * 37) % (most - 11);
      ++seed_;
      if (m <= most) n = m;
      else if (m - n < 12) n = m - 12;
      AddRecord(Record(static_cast<std::uint32_t>(n), 4, static_cast<std::uint8_t>(seed_)));
      m -= n;
    }
  }

  std::size_t Unsent() const { return stream_.size() - sent_; }
  // What the pending read may bring; 0 when none is pending.
  std::uint32_t PendingLength() const {
    auto io = fake::Oldest(ReadOp(kind_));
    return io ? io->Length : 0;
  }
  // Completes the pending read with the next n bytes; false when none is pending.
  bool Read(std::size_t n) {
    auto io = fake::Oldest(ReadOp(kind_));
    if (!io) return false;
    n = std::min<std::size_t>(n, Unsent());
    seenLengths_.push_back(io->Length);
    ExpectRead(n == io->Length);
    sent_ += n;
    fake::CompleteRead(*io, 0, Bytes(stream_.begin() + static_cast<std::ptrdiff_t>(sent_ - n),
                                     stream_.begin() + static_cast<std::ptrdiff_t>(sent_)));
    return true;
  }
  // A read filled to its end, with small records appended as needed.
  bool ReadFull() {
    const std::uint32_t length = PendingLength();
    if (length == 0) return false;
    if (Unsent() < length) Fill(std::max<std::size_t>(12, length - Unsent()));
    return Read(length);
  }

  const std::vector<Bytes>& Shown() const { return shown_; }
  std::uint32_t Notices() const { return notices_; }
  bool Broken() const { return broken_; }
  const std::vector<std::uint32_t>& SeenLengths() const { return seenLengths_; }
  const std::vector<std::uint32_t>& ModelLengths() const { return modelLengths_; }

 private:
  struct Unit {
    std::size_t at;
    std::uint32_t length;
    bool zeros;
  };
  // The length the framing's free space gives this read, and the buffer's
  // size after it: it doubles on a full read up to its busy limit and grows
  // to the power of two that holds an unfinished record; the unfinished
  // rest moves to the front.
  void ExpectRead(bool filled) {
    modelLengths_.push_back(capacity_ - Carried(sent_));
    const std::size_t end = sent_ + (filled ? modelLengths_.back() : 0);
    const std::uint32_t before = capacity_;
    if (filled) capacity_ = std::max(capacity_, std::min(capacity_ * 2, growthLimit_));
    if (!filled) return;  // the caller reads less only at the end of a test
    const std::uint32_t carried = Carried(end);
    if (carried >= 4) {
      const std::uint32_t n = GetU32(stream_, end - carried);
      if (n > before) capacity_ = std::max(capacity_, std::min(std::bit_ceil(n), kReceiveBufferLimit));
    }
  }
  // The bytes of an unfinished unit in the buffer after `end` bytes came in.
  std::uint32_t Carried(std::size_t end) const {
    for (const Unit& u : units_) {
      if (end <= u.at || end >= u.at + u.length) continue;
      const auto in = static_cast<std::uint32_t>(end - u.at);
      if (u.zeros && in >= 4) return 0;  // a run of zeros, known as one, goes on
      return in;
    }
    return 0;
  }

  ChannelKind kind_;
  std::uint32_t limit_;
  std::uint32_t growthLimit_;
  std::uint32_t capacity_ = kReceiveBufferInitial;
  Bytes stream_;
  std::size_t sent_ = 0;
  std::vector<Unit> units_;
  std::vector<Bytes> shown_;
  std::uint32_t notices_ = 0;
  bool broken_ = false;
  std::uint32_t seed_ = 1;
  std::vector<std::uint32_t> seenLengths_, modelLengths_;
};

class LandedReadsTest : public ClientTest {
 protected:
  static ClientConnection* ConnectNotifying(ChannelKind kind, std::uint32_t limit) {
    ClientConnection* connection = Connect(kind, limit);
    connection->SetNotification(nullptr, kWindow, kMessage, 0);
    return connection;
  }
  static void ExpectAligned(const Seen& seen) {
    for (const void* at : seen.at) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kHeapAlignment, 0u);
  }
  // The link stayed open, each record posted its message, one dispatch
  // shows what the link sent, every record aligned; then the close.
  template <typename LinkModel>
  static void ExpectDeliveredAsSentThenClose(ClientConnection* connection, LinkModel& link) {
    EXPECT_FALSE(connection->IsBroken());
    EXPECT_EQ(Posts(), link.Notices());
    Seen seen;
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    EXPECT_TRUE(seen.records == link.Shown());
    ExpectAligned(seen);
    CloseAndDrain(connection);
  }
};


// What sits where a busy read ends, and how far into the read it begins.
struct Target {
  const char* name;
  enum Kind { Whole, Zeros, BadLength, TooLarge } kind;
  std::uint32_t value;  // a record's length, the zero bytes, the bad length
};

// Two full reads of small records (after which a busy link reads into its
// blocks), then a read that ends `inRead` bytes into the target, and more
// full reads: every record arrives once, in order, aligned, with one
// message each; a bad length or a length above the limit closes the link
// after the records before it; the system is asked for the same reads
// whatever the receive limit and wherever the record was cut.
TEST_F(LandedReadsTest, ARecordOfAnyKindCutAtAnyByteOfABusyReadArrivesAsSentAndTheReadsStayTheSame) {
  const Target targets[] = {
      {"12 bytes", Target::Whole, 12},          {"13 bytes", Target::Whole, 13},
      {"100 bytes", Target::Whole, 100},        {"1023 bytes", Target::Whole, 1023},
      {"1024 bytes", Target::Whole, 1024},      {"1025 bytes", Target::Whole, 1025},
      {"3000 bytes", Target::Whole, 3000},      {"6 bytes, not shown", Target::Whole, 6},
      {"4 zero bytes", Target::Zeros, 4},       {"5 zero bytes", Target::Zeros, 5},
      {"9 zero bytes", Target::Zeros, 9},       {"length 1", Target::BadLength, 1},
      {"length 2", Target::BadLength, 2},       {"length 3", Target::BadLength, 3},
      {"one above the limit", Target::TooLarge, 0},
  };
  for (std::uint32_t limit : {41088u, 1023u, 100u, 24u}) {
    for (const Target& target : targets) {
      Bytes bytes;
      switch (target.kind) {
        case Target::Whole: bytes = Record(target.value, 4, 77); break;
        case Target::Zeros: bytes = Concat({Bytes(target.value, 0), Record(24, 4, 78)}); break;
        case Target::BadLength: bytes = LengthOnly(target.value); break;
        case Target::TooLarge: bytes = LengthOnly(limit + 1); break;
      }
      const auto length = static_cast<std::uint32_t>(bytes.size());
      std::vector<std::uint32_t> cuts{0, 1, 2, 3, 4, 5, 12, length - 1, length, length + 24};
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      for (std::uint32_t inRead : cuts) {
        if (inRead > length && inRead < length + 12) continue;
        for (ChannelKind kind : kBothKinds) {
          // The kinds frame alike; both are read at the usual limit only.
          if (limit != 41088 && kind == ChannelKind::Pipe) continue;
          SCOPED_TRACE(std::string(KindName(kind)) + ", limit " + std::to_string(limit) + ", " + target.name +
                       ", " + std::to_string(inRead) + " bytes in the busy read");
          Restart();
          ClientConnection* connection = ConnectNotifying(kind, limit);
          Link link(kind, limit);
          ASSERT_TRUE(link.ReadFull());
          const std::uint32_t second = link.PendingLength();
          ASSERT_GT(second, inRead + 12);
          link.Fill(second - inRead);
          const bool tooLarge = target.kind == Target::Whole && target.value > limit;
          const bool accepted = !tooLarge && target.kind != Target::BadLength && target.kind != Target::TooLarge &&
                                !(target.kind == Target::Zeros && 24 > limit);
          if (accepted) {
            if (target.kind == Target::Zeros) {
              link.AddZeros(target.value);
              link.AddRecord(Record(24, 4, 78));
            } else {
              link.AddRecord(bytes);
            }
          } else {
            link.AddBreak(bytes);
          }
          if (inRead > length) link.Fill(inRead - length);
          // The busy read, then full reads until nothing of the target is
          // left, two more, and a last one of one record that fills nothing.
          for (int more = 0; more < 3 || link.Unsent() > 0;) {
            if (!link.ReadFull()) break;
            if (link.Unsent() == 0) ++more;
          }
          if (!link.Broken()) {
            const std::uint32_t last = std::min(40u, limit);
            link.AddRecord(Record(last, 4, 3));
            ASSERT_TRUE(link.Read(last));
          }
          EXPECT_EQ(link.SeenLengths(), link.ModelLengths()) << "the reads asked of the system";
          if (link.Broken()) {
            const CloseReason reason =
                target.kind == Target::BadLength ? CloseReason::BadRecordLength : CloseReason::RecordTooLarge;
            EXPECT_EQ(connection->LastCloseReason(), reason);
            EXPECT_EQ(connection->CloseStatus(), kStatusEAbort);
            EXPECT_EQ(Posts(), link.Notices() + 1u) << "the records before, then the break";
            EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 0u);
          } else {
            EXPECT_FALSE(connection->IsBroken());
            EXPECT_EQ(Posts(), link.Notices());
          }
          Seen seen;
          EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen),
                    link.Broken() ? kStatusEAbort : kSimBusOk);
          EXPECT_EQ(seen.records.size(), link.Shown().size());
          EXPECT_TRUE(seen.records == link.Shown()) << "records lost, changed or out of order";
          ExpectAligned(seen);
          CloseAndDrain(connection);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Reads of every length, full and not, on a long stream of small records
// with larger ones and runs of zeros among them: the records arrive as sent,
// and each read is what the framing's free space gives.
TEST_F(LandedReadsTest, BusyAndQuietReadsInAnyMixDeliverTheStreamInOrder) {
  for (ChannelKind kind : kBothKinds) {
    for (std::uint32_t pattern : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(KindName(kind)) + ", pattern " + std::to_string(pattern));
      Restart();
      ClientConnection* connection = ConnectNotifying(kind, 41088);
      Link link(kind, 41088);
      for (std::uint32_t i = 0; i < 40; ++i) {
        // Mostly small records, now and then a larger one or a run of zeros.
        if (i % 7 == 3) link.AddRecord(Record(1500 + 111 * i, 4, static_cast<std::uint8_t>(i)));
        if (i % 5 == 2) link.AddZeros(4 + i % 6);
        link.Fill(700 + 333 * i);
      }
      link.AddRecord(Record(40));  // ends a zero run that might be last
      for (std::uint32_t read = 0; link.Unsent() > 0; ++read) {
        const std::uint32_t length = link.PendingLength();
        ASSERT_GT(length, 0u);
        // Pattern 0: every read full; the others leave some reads short.
        const bool full = pattern == 0 || read % (pattern + 2) != 0;
        if (link.Unsent() <= length) {
          ASSERT_TRUE(link.Read(link.Unsent()));
          break;
        }
        ASSERT_TRUE(link.Read(full ? length : std::max<std::uint32_t>(1, length / (pattern + 1) - pattern)));
      }
      // Short reads leave the model behind (it knows only where reads end
      // full), so only the full pattern compares every length.
      if (pattern == 0) {
        EXPECT_EQ(link.SeenLengths(), link.ModelLengths());
      }
      ExpectDeliveredAsSentThenClose(connection, link);
    }
  }
}

// A receive limit above the buffer's largest size: full reads double the
// buffer to 1 MiB, so a read lands in a block larger than the largest one
// records are otherwise written to; a limit below the size of a shown
// record: small records that are never shown still count.
TEST_F(LandedReadsTest, TheLargestBufferAndATinyLimitReadAndDeliverAsAnyOther) {
  for (std::uint32_t limit : {0x200000u, 11u}) {
    SCOPED_TRACE(limit);
    Restart();
    ClientConnection* connection = ConnectNotifying(ChannelKind::Socket, limit);
    Link link(ChannelKind::Socket, limit);
    if (limit < 12) {
      for (int i = 0; i < 3; ++i) {
        for (std::uint32_t n : {4u, 8u, 11u, 5u}) link.AddRecord(Record(n));
      }
      link.AddZeros(5);
    }
    for (int i = 0; i < 13 && link.PendingLength() > 0; ++i) {
      if (limit < 12) {
        // Only records below 12 bytes fit: fill the read with them.
        const std::uint32_t length = link.PendingLength();
        while (link.Unsent() < length) link.AddRecord(Record(4 + link.Unsent() % 8));
      }
      ASSERT_TRUE(link.ReadFull());
    }
    // The rest of the last record, in a read that fills nothing.
    ASSERT_LT(link.Unsent(), link.PendingLength());
    if (link.Unsent() > 0) {
      ASSERT_TRUE(link.Read(link.Unsent()));
    }
    const std::uint32_t largest = limit < 12 ? kReceiveBufferBusy : kReceiveBufferLimit;
    EXPECT_GT(*std::max_element(link.SeenLengths().begin(), link.SeenLengths().end()), largest / 2)
        << "the buffer grew to its limit";
    EXPECT_EQ(link.SeenLengths(), link.ModelLengths());
    ExpectDeliveredAsSentThenClose(connection, link);
  }
}

// The record a procedure holds stays as it was while busy reads land more
// records, and while a nested pass hands those out from its own copies.
TEST_F(LandedReadsTest, ARecordStaysAsItWasWhileBusyReadsLandAndANestedPassRuns) {
  ClientConnection* connection = ConnectNotifying(ChannelKind::Socket, 41088);
  Link link(ChannelKind::Socket, 41088);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.ReadFull());
  Seen seen;
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    bool first = true;
    seen.during = [&](Seen& s) {
      const auto* held = static_cast<const std::uint8_t*>(s.at.back());
      const Bytes before = s.records.back();
      if (first) {
        first = false;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(link.ReadFull());
        Seen inner;
        static_cast<void>(SimBus_CallDispatch(connection, &CollectRecord, &inner));
        EXPECT_FALSE(inner.records.empty());
        s.records.insert(s.records.end(), inner.records.begin(), inner.records.end());
        s.at.insert(s.at.end(), inner.at.begin(), inner.at.end());
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(link.ReadFull());
      }
      EXPECT_EQ(Bytes(held, held + before.size()), before) << "a record changed under its procedure";
    };
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  }
  seen.during = nullptr;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(link.SeenLengths(), link.ModelLengths());
  EXPECT_EQ(seen.records.size(), link.Shown().size());
  EXPECT_TRUE(seen.records == link.Shown());
  ExpectAligned(seen);
  CloseAndDrain(connection);
}

// Every allocation of a busy link fails in turn: what was queued before the
// failure arrives in order, the link closes with OutOfMemory, nothing leaks;
// or, when only a larger buffer was missed, everything arrives.
TEST_F(LandedReadsTest, EveryAllocationOfABusyLinkFailingInTurnKeepsTheRecordsBeforeAndClosesWithOutOfMemory) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    // The stream and its reads, learnt once from a link with memory.
    Link plan(kind, 41088);
    ClientConnection* connection = ConnectNotifying(kind, 41088);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(plan.ReadFull());
      if (i == 2) {
        plan.AddRecord(Record(2500, 4, 9));
        plan.AddZeros(6);
      }
    }
    EXPECT_EQ(plan.SeenLengths(), plan.ModelLengths());
    CloseAndDrain(connection);
    const std::int64_t live = fake::LiveAllocations();
    connection = ConnectNotifying(kind, 41088);
    std::unique_ptr<Link> link;
    const int runs = fake::SweepAllocationFailures(
        [&] {
          // The same stream: the plan's units again, in full reads.
          link = std::make_unique<Link>(kind, 41088);
          for (int i = 0; i < 5; ++i) {
            if (!link->ReadFull()) break;
            if (i == 2) {
              link->AddRecord(Record(2500, 4, 9));
              link->AddZeros(6);
            }
          }
        },
        [&](int k, bool fired) {
          SCOPED_TRACE(k);
          Seen seen;
          const SimBusResult answer = SimBus_CallDispatch(connection, &CollectRecord, &seen);
          const std::vector<Bytes>& shown = link->Shown();
          if (connection->IsBroken()) {
            EXPECT_TRUE(fired);
            EXPECT_EQ(answer, kStatusEOutOfMemory);
            EXPECT_EQ(connection->LastCloseReason(), CloseReason::OutOfMemory);
            EXPECT_LE(seen.records.size(), shown.size());
            EXPECT_TRUE(std::equal(seen.records.begin(), seen.records.end(), shown.begin()))
                << "what was queued came in order, none twice";
            EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 0u);
          } else {
            EXPECT_EQ(answer, kSimBusOk);
            EXPECT_TRUE(seen.records == shown);
          }
          ExpectAligned(seen);
          CloseAndDrain(connection);
          EXPECT_EQ(fake::LiveAllocations(), live) << "run " << k << " leaked";
          connection = fired ? ConnectNotifying(kind, 41088) : nullptr;
        });
    EXPECT_GE(runs, 4);
  }
}

// A link that breaks with a busy read outstanding, an unfinished small
// record moved ahead of it, and connects again: the new stream is framed
// from its first byte, into a fresh buffer, and nothing of the old one
// comes back.
TEST_F(LandedReadsTest, ALinkBrokenWithABusyReadOutstandingStartsAfreshWhenConnectedAgain) {
  for (std::uint32_t carried : {0u, 2u, 10u}) {
    SCOPED_TRACE(carried);
    Restart();
    ClientConnection* connection = ConnectNotifying(ChannelKind::Pipe, 41088);
    Link before(ChannelKind::Pipe, 41088);
    ASSERT_TRUE(before.ReadFull());
    before.Fill(before.PendingLength() - carried);
    if (carried) before.AddRecord(Record(24, 4, 50));
    ASSERT_TRUE(before.Read(before.PendingLength()));
    const std::uint32_t outstanding = before.PendingLength();
    ASSERT_GT(outstanding, 0u);
    auto io = fake::Oldest(fake::IoOp::ReadFile);
    fake::Complete(*io, os::kStatusPipeBroken, 0);
    EXPECT_EQ(connection->LastCloseReason(), CloseReason::Disconnected);
    Seen old;
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &old), static_cast<SimBusResult>(os::kStatusPipeBroken));
    std::vector<Bytes> wanted = before.Shown();
    if (carried) wanted.pop_back();  // its start only came
    EXPECT_TRUE(old.records == wanted);

    const os::OsHandle handle = fake::OpenHandle();
    fake::SetPipeHandleState(handle, 0);
    ASSERT_TRUE(os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0));
    ASSERT_TRUE(connection->Attach(handle, 41088, false));
    connection->Reset();
    connection->PostReceive();
    Link after(ChannelKind::Pipe, 41088);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(after.ReadFull());
    after.AddRecord(Record(40, 4, 8));
    ASSERT_TRUE(after.Read(40));
    EXPECT_EQ(after.SeenLengths(), after.ModelLengths()) << "a fresh buffer's reads";
    EXPECT_FALSE(connection->IsBroken());
    Seen seen;
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    EXPECT_TRUE(seen.records == after.Shown());
    ExpectAligned(seen);
    CloseAndDrain(connection);
  }
}

}  // namespace
}  // namespace simbus::test
