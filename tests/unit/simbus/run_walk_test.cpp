// Streams of records of one length with a different one among them, seen
// from outside: where the reading thread's walk of equal lengths must stop
// (a different length at any of the next four records, a record that ends
// past what was read, a bad length, a length above the limit, a run of zero
// bytes, a small receive limit), reads that bring about half of what they
// were given, and the hand-out of a run's records when a procedure dispatches
// again or closes its connection at any record.
#include <algorithm>
#include <cstdint>
#include <string>

#include "simbus/dispatch.h"
#include "simbus/receive_framing.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class RunWalkTest : public ClientTest {};

// Records of the given lengths, each of its own kind (1, 2, ...) and pattern.
std::vector<Bytes> RecordsOfLengths(const std::vector<std::uint32_t>& lengths, std::uint32_t firstKind = 1) {
  std::vector<Bytes> records;
  for (std::uint32_t length : lengths) {
    const auto kind = firstKind + static_cast<std::uint32_t>(records.size());
    records.push_back(Record(length, kind, static_cast<std::uint8_t>(kind * 13)));
  }
  return records;
}

Bytes Joined(const std::vector<Bytes>& records) {
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

std::vector<std::uint32_t> Repeat(std::uint32_t length, std::size_t count) {
  return std::vector<std::uint32_t>(count, length);
}

// One read brings every record; one of another length sits at each place
// from the second to the ninth after a start of equal lengths, or the
// stream is equal lengths of every count around a multiple of four; every
// record arrives once, in order and as sent, with one message each.
TEST_F(RunWalkTest, ADifferentLengthAnywhereAmongEqualOnesEndsTheWalkThereAndEveryRecordArrivesAsSent) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> lengths;
    // Records two or three times as long as 16 carry 16 at every multiple
    // of 16 inside them, so that only the length of the record itself tells
    // them from equal ones.
    bool lookAlike = false;
  };
  std::vector<Case> cases;
  for (std::uint32_t other : {12u, 20u, 32u, 100u})
    for (std::size_t place = 1; place <= 9; ++place) {
      std::vector<std::uint32_t> lengths = Repeat(16, 11);
      lengths[place] = other;
      cases.push_back({"16s with " + std::to_string(other) + " at " + std::to_string(place), lengths});
    }
  // Only the fifth record of five differs: the last of the four checked at once.
  cases.push_back({"fifth differs, then the stream ends", {24, 24, 24, 24, 28}});
  cases.push_back({"fifth is shorter, then equal again", {24, 24, 24, 24, 20, 24, 24, 24, 24, 24}});
  // A length whose records would line up with the equal ones if it were
  // taken for them: 32 is two 16s.
  cases.push_back({"a double-length record inside", {16, 16, 16, 32, 16, 16, 16, 16, 16}});
  for (std::size_t count = 1; count <= 13; ++count)
    cases.push_back({"equal lengths, " + std::to_string(count), Repeat(20, count)});
  cases.push_back({"the longest run length, repeated", Repeat(kRunRecordLimit, 1)});
  for (std::uint32_t times : {2u, 3u})
    for (std::size_t place = 1; place <= 5; ++place) {
      std::vector<std::uint32_t> lengths = Repeat(16, 10);
      lengths[place] = 16 * times;
      cases.push_back({"16s with a look-alike of " + std::to_string(16 * times) + " at " + std::to_string(place),
                       lengths, true});
    }
  cases.push_back({"alternating", {12, 16, 12, 16, 12, 16, 12, 16, 12, 16}});
  cases.push_back({"a large record after four equal", {16, 16, 16, 16, 1100, 16, 16, 16, 16, 16}});

  for (ChannelKind kind : kBothKinds)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(kind)) + ": " + c.name);
      Restart();
      ClientConnection* connection = Connect(kind, 2048);
      connection->SetNotification(nullptr, kWindow, kMessage, 0);
      std::vector<Bytes> sent = RecordsOfLengths(c.lengths);
      if (c.lookAlike)
        for (Bytes& r : sent)
          for (std::size_t at = 16; r.size() > 16 && at + 4 <= r.size(); at += 16) PutU32(r, at, 16);
      const Bytes stream = Joined(sent);
      ASSERT_LE(stream.size(), fake::Oldest(ReadOp(kind))->Length);
      ASSERT_TRUE(Receive(kind, stream));
      EXPECT_EQ(Posts(), sent.size());
      Seen seen;
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
      EXPECT_EQ(seen.records, sent);
      EXPECT_FALSE(connection->IsBroken());
      CloseAndDrain(connection);
    }
}

// Equal lengths whose last record has not all come in: cut at every byte
// of the last of 1 to 9 records, the rest in the next read; no record is
// taken before it is whole, and each arrives once, as sent.
TEST_F(RunWalkTest, AnEqualRecordThatEndsPastTheReadWaitsForTheNextRead) {
  for (std::size_t count = 1; count <= 9; ++count)
    for (std::uint32_t in = 1; in < 16; ++in) {
      SCOPED_TRACE("records " + std::to_string(count) + ", bytes of the last " + std::to_string(in));
      Restart();
      ClientConnection* connection = Connect(ChannelKind::Socket, 2048);
      connection->SetNotification(nullptr, kWindow, kMessage, 0);
      const std::vector<Bytes> sent = RecordsOfLengths(Repeat(16, count));
      const Bytes stream = Joined(sent);
      const std::size_t first = stream.size() - 16 + in;
      ASSERT_TRUE(Receive(ChannelKind::Socket, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(first))));
      EXPECT_EQ(Posts(), count - 1) << "the last record is not whole yet";
      Seen early;
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &early), kSimBusOk);
      EXPECT_EQ(early.records, std::vector<Bytes>(sent.begin(), sent.end() - 1));
      ASSERT_TRUE(Receive(ChannelKind::Socket, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(first), stream.end())));
      EXPECT_EQ(Posts(), count);
      Seen late;
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &late), kSimBusOk);
      EXPECT_EQ(late.records, std::vector<Bytes>{sent.back()});
      CloseAndDrain(connection);
    }
}

// Right after 1 to 9 records of one length: a length of 1, 2 or 3 closes
// the link with BadRecordLength, a length one above the limit with
// RecordTooLarge, both after the records before it, each of which arrives;
// a run of zero bytes is one record never shown, and the records after it
// arrive. Limits below the run length included.
TEST_F(RunWalkTest, ABadOrTooLargeLengthOrZerosRightAfterEqualRecordsIsTakenAsTheyAreAlone) {
  struct After {
    const char* name;
    std::uint32_t length;  // 0: four zero bytes
    CloseReason reason;
  };
  for (std::uint32_t limit : {12u, 16u, 24u, 100u, 1000u, 1023u, 2048u})
    for (const After& after : {After{"length 1", 1, CloseReason::BadRecordLength},
                               After{"length 2", 2, CloseReason::BadRecordLength},
                               After{"length 3", 3, CloseReason::BadRecordLength},
                               After{"one above the limit", 0xFFFFFFFFu, CloseReason::RecordTooLarge},
                               After{"zeros", 0, CloseReason::Orderly}})
      for (std::size_t count = 1; count <= 9; ++count) {
        const std::uint32_t length = std::min(limit, 16u);
        SCOPED_TRACE("limit " + std::to_string(limit) + ", " + after.name + " after " + std::to_string(count) +
                     " of " + std::to_string(length));
        Restart();
        ClientConnection* connection = Connect(ChannelKind::Socket, limit);
        connection->SetNotification(nullptr, kWindow, kMessage, 0);
        const std::vector<Bytes> before = RecordsOfLengths(Repeat(length, count));
        const Bytes tail = RecordsOfLengths({std::min(limit, 20u)}, 50)[0];
        Bytes stream = Joined(before);
        Bytes bad(4, 0);
        if (after.length != 0) PutU32(bad, 0, after.length == 0xFFFFFFFFu ? limit + 1 : after.length);
        stream.insert(stream.end(), bad.begin(), bad.end());
        stream.insert(stream.end(), tail.begin(), tail.end());
        ASSERT_TRUE(Receive(ChannelKind::Socket, stream));
        Seen seen;
        const SimBusResult answer = SimBus_CallDispatch(connection, &CollectRecord, &seen);
        std::vector<Bytes> expected = before;
        if (after.reason == CloseReason::Orderly) {
          expected.push_back(tail);
          EXPECT_EQ(answer, kSimBusOk);
          EXPECT_FALSE(connection->IsBroken());
          EXPECT_EQ(Posts(), count + 2) << "the zeros are one record";
        } else {
          EXPECT_EQ(answer, kStatusEAbort);
          EXPECT_EQ(connection->LastCloseReason(), after.reason);
          EXPECT_EQ(Posts(), count + 1) << "the records before, then the break";
        }
        EXPECT_EQ(seen.records, expected);
        CloseAndDrain(connection);
      }
}

// Reads that bring exactly half of what they were given, one byte less or
// one more, in turn and mixed: each asks for the free space of a buffer
// that a read which did not fill it leaves as it was, and the stream (runs
// of small records, a larger record, records cut at the read's end) arrives
// in order and as sent.
TEST_F(RunWalkTest, ReadsOfAboutHalfOfTheirSpaceDeliverTheStreamInOrder) {
  const std::vector<std::vector<int>> patterns = {
      {0, 0, 0, 0, 0, 0}, {-1, -1, -1, -1, -1, -1}, {1, 1, 1, 1, 1, 1}, {0, -1, 0, -1, 0, -1}, {-1, 0, 1, 0, -1, 0}};
  for (ChannelKind kind : kBothKinds)
    for (const std::vector<int>& pattern : patterns) {
      SCOPED_TRACE(std::string(KindName(kind)) + " pattern starting " + std::to_string(pattern[0]) + "," +
                   std::to_string(pattern[1]));
      Restart();
      ClientConnection* connection = Connect(kind, 2048);
      connection->SetNotification(nullptr, kWindow, kMessage, 0);
      // Equal small records, a larger record every so often, so that reads
      // end inside records of either kind.
      std::vector<std::uint32_t> lengths;
      for (int i = 0; i < 400; ++i) lengths.push_back(i % 37 == 36 ? 1100u : (i % 3 == 0 ? 24u : 20u));
      const std::vector<Bytes> sent = RecordsOfLengths(lengths);
      const Bytes stream = Joined(sent);
      std::size_t at = 0;
      std::size_t step = 0;
      Seen collect;
      while (at < stream.size()) {
        auto io = fake::Oldest(ReadOp(kind));
        ASSERT_TRUE(io) << "a read is pending while the stream goes on";
        // No read filled what it was given, so the buffer keeps its first size.
        const std::size_t carried = [&] {
          std::size_t start = 0;
          for (const Bytes& r : sent) {
            if (start + r.size() > at) return at - start;
            start += r.size();
          }
          return std::size_t{0};
        }();
        EXPECT_EQ(io->Length, kReceiveBufferInitial - carried);
        // Half of an odd length rounds up: the least that is half or more.
        const std::size_t half = (io->Length + 1) / 2;
        std::size_t n = half;
        const int delta = pattern[step++ % pattern.size()];
        if (delta < 0) n = half - 1;
        if (delta > 0) n = half + 1;
        n = std::min(n, stream.size() - at);
        fake::CompleteRead(*io, 0, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                         stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
        if (step % 3 == 0) {
          EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &collect), kSimBusOk);
        }
      }
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &collect), kSimBusOk);
      EXPECT_EQ(collect.records.size(), sent.size());
      EXPECT_TRUE(collect.records == sent) << "the records arrive in order and as sent";
      EXPECT_EQ(Posts(), sent.size());
      for (const void* p : collect.at) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHeapAlignment, 0u);
      CloseAndDrain(connection);
    }
}

// ---- a run's records handed out while a procedure dispatches again ----

// Two reads: a run of ten equal records, a larger record copied alone, a
// run of five, then, in the second read, a run of six of another length.
std::vector<Bytes> TwoReadsOfRuns(Bytes& first, Bytes& second) {
  std::vector<std::uint32_t> lengths = Repeat(16, 10);
  lengths.push_back(1100);
  for (int i = 0; i < 5; ++i) lengths.push_back(20);
  const std::vector<Bytes> a = RecordsOfLengths(lengths);
  const std::vector<Bytes> b = RecordsOfLengths(Repeat(24, 6), static_cast<std::uint32_t>(a.size()) + 1);
  first = Joined(a);
  second = Joined(b);
  std::vector<Bytes> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// At every record (the first and the last of a run, the last of a read's
// records, the last of all) the procedure dispatches the same connection
// again: the nested pass goes on from the next record, hands out every one
// left, and the outer pass hands out none after it; every record once, in
// order. Variants: the nested pass nests once more two records on (or at
// its last); records arrive before the nested call and are handed out by
// it after the rest; the nested call comes through the pump.
TEST_F(RunWalkTest, APassNestedAtAnyRecordOfARunGoesOnFromThereAndTheOuterOneHandsOutNoneAgain) {
  enum class Mode { Nested, Twice, MoreArrive, Pump };
  Bytes first, second;
  const std::vector<Bytes> sent = TwoReadsOfRuns(first, second);
  const std::vector<Bytes> more = RecordsOfLengths(Repeat(16, 5), 100);
  for (Mode mode : {Mode::Nested, Mode::Twice, Mode::MoreArrive, Mode::Pump})
    for (std::size_t at = 0; at < sent.size(); ++at) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", nested at record " + std::to_string(at));
      Restart();
      ClientConnection* connection = Connect(ChannelKind::Socket, 2048);
      ASSERT_TRUE(Receive(ChannelKind::Socket, first));
      ASSERT_TRUE(Receive(ChannelKind::Socket, second));
      Seen seen;
      int depth = 0;
      std::vector<int> depths;
      const std::size_t secondAt = mode == Mode::Twice ? std::min(at + 2, sent.size() - 1) : SIZE_MAX;
      bool nestedOnce = false;
      seen.during = [&](Seen& s) {
        depths.push_back(depth);
        const std::size_t index = s.records.size() - 1;
        if ((index == at && !nestedOnce) || (index == secondAt && depth == 1 && index != at)) {
          nestedOnce = true;
          if (mode == Mode::MoreArrive) {
            ASSERT_TRUE(Receive(ChannelKind::Socket, Joined(more)));
          }
          ++depth;
          if (mode == Mode::Pump)
            SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
          else
            EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &s), kSimBusOk);
          --depth;
        }
      };
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
      std::vector<Bytes> expected = sent;
      if (mode == Mode::MoreArrive) expected.insert(expected.end(), more.begin(), more.end());
      EXPECT_EQ(seen.records.size(), expected.size());
      EXPECT_TRUE(seen.records == expected) << "every record once, in order";
      std::vector<int> expectedDepths(expected.size(), 0);
      for (std::size_t i = at + 1; i < expected.size(); ++i) expectedDepths[i] = i > secondAt ? 2 : 1;
      EXPECT_EQ(depths, expectedDepths) << "the records after the nesting are handed out by the nested pass";
      Seen after;
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &after), kSimBusOk);
      EXPECT_TRUE(after.records.empty()) << "nothing is left, nothing is handed out twice";
      // The pass's state is whole for the next records.
      const Bytes late = Record(16, 200, 3);
      ASSERT_TRUE(Receive(ChannelKind::Socket, Concat({late, late})));
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &after), kSimBusOk);
      EXPECT_EQ(after.records, (std::vector<Bytes>{late, late}));
      CloseAndDrain(connection);
    }
}

// At every record of the runs the procedure closes its connection, itself
// or inside a pass nested at the record before: no record after it is
// shown, at any depth, and the connection goes once the reads come back.
TEST_F(RunWalkTest, AProcedureThatClosesItsConnectionAtAnyRecordOfARunIsShownNoneAfter) {
  Bytes first, second;
  const std::vector<Bytes> sent = TwoReadsOfRuns(first, second);
  for (bool nested : {false, true})
    for (std::size_t at = nested ? 1 : 0; at < sent.size(); ++at) {
      SCOPED_TRACE(std::string(nested ? "nested, " : "") + "closed at record " + std::to_string(at));
      Restart();
      ClientConnection* connection = Connect(ChannelKind::Socket, 2048);
      ASSERT_TRUE(Receive(ChannelKind::Socket, first));
      ASSERT_TRUE(Receive(ChannelKind::Socket, second));
      Seen seen;
      seen.during = [&](Seen& s) {
        const std::size_t index = s.records.size() - 1;
        if (nested && index == at - 1) SimBus_CallDispatch(connection, &CollectRecord, &s);
        if (index == at) CloseConnection(connection);
      };
      SimBus_CallDispatch(connection, &CollectRecord, &seen);
      EXPECT_EQ(seen.records, std::vector<Bytes>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(at + 1)));
      DrainPending();  // the read comes back and the connection goes
    }
}

}  // namespace
}  // namespace simbus::test
