// The stand-in's protocol core without a transport: cutting the stream,
// answering Open, keeping mappings and groups, and deciding per movement
// whether a client masks the event or the simulator applies it.
#include <gtest/gtest.h>

#include <mutex>

#include "host_link_records.h"  // compiled here so its layout checks run in every build
#include "record_stream.h"
#include "request_bytes.h"
#include "sim_world.h"

namespace {

using simtest::Bytes;
using simtest::WordAt;

// Keeps a copy of each record handed to it. Tests read `records` without the lock, once the call
// that sent them has returned.
class CollectingSink : public simstandin::RecordSink {
 public:
  bool SendRecord(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(mutex);
    // Kept before the answer is given, so a record refused with `accept` false is still seen here.
    records.emplace_back(data, data + size);
    return accept;
  }
  std::mutex mutex;
  std::vector<Bytes> records;
  bool accept = true;
};

// A failed ASSERT leaves only this helper; the test that called it runs on with the failure noted.
void Feed(simstandin::SimSession& s, const Bytes& b) { ASSERT_TRUE(s.OnBytes(b.data(), b.size())); }

TEST(RecordStreamTest, CutsRecordsHoweverTheBytesArrive) {
  const Bytes stream = simtest::Concat({simtest::OpenRequest("A"), simtest::PriorityRequest(0, 5, 2),
                                        simtest::GroupRequest(1, 2, 1, 3)});
  // The stream is 296 + 24 + 28 = 348 bytes. Pieces of 1 and 3 split the length word, 4 ends right
  // after it and 5 one byte later; 295 to 297 fall around the end of the first record, and 1000
  // brings everything at once.
  for (std::size_t piece : {1u, 3u, 4u, 5u, 24u, 295u, 296u, 297u, 1000u}) {
    SCOPED_TRACE(piece);
    simstandin::RecordStream rs;
    std::vector<std::size_t> sizes;
    // Next is called until it has nothing more, because one piece can complete several records:
    // with 1000, all three come out of a single Append.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      rs.Append(stream.data() + at, std::min(piece, stream.size() - at));
      while (auto r = rs.Next()) sizes.push_back(r->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{296, 24, 28}));
    EXPECT_EQ(rs.Pending(), 0u);
    EXPECT_FALSE(rs.Bad());
  }
}

// A length below 4 would not even cover the length word itself. At the top the limit is inclusive:
// with 64 given to the stream, 64 passes and 65 does not.
TEST(RecordStreamTest, LengthsItCannotFollowSpoilTheStream) {
  struct Case {
    std::uint32_t length;
    bool bad;
  } cases[] = {{0, true}, {1, true}, {3, true}, {4, false}, {64, false}, {65, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    simstandin::RecordStream rs(64);
    Bytes b;
    simtest::PutWord(b, c.length);
    // There are always 8 bytes more than the record claims, so a missing record can only come from
    // its length and not from bytes still to come. Length 0 gives 12 bytes, length 65 gives 73.
    b.resize(std::max<std::size_t>(c.length, 4) + 8, 0xAB);
    rs.Append(b.data(), b.size());
    const auto r = rs.Next();
    EXPECT_EQ(rs.Bad(), c.bad);
    EXPECT_EQ(r.has_value(), !c.bad);
    if (r) {
      EXPECT_EQ(r->size(), c.length);
    }
  }
}

TEST(SimSessionTest, AnswersOpenWithKindTwoAndItsLinkId) {
  CollectingSink sink;
  simstandin::SimWorld world(7);
  // Both sessions share one sink, so its records stand in the order in which the two were opened.
  auto first = world.NewSession(&sink);
  auto second = world.NewSession(&sink);
  Feed(*first, simtest::OpenRequest("KVOGauge"));
  Feed(*second, simtest::OpenRequest("Other"));
  ASSERT_EQ(sink.records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& r = sink.records[i];
    ASSERT_EQ(r.size(), 308u);
    EXPECT_EQ(WordAt(r, 0), 308u);
    EXPECT_EQ(WordAt(r, 8), 2u);
    // Link ids count up from the number the world was given: 7 for the first session, 8 for the
    // second.
    EXPECT_EQ(WordAt(r, 300), 7u + i);
  }
  EXPECT_EQ(first->ApplicationName(), "KVOGauge");
  EXPECT_TRUE(first->Opened());
}

// Zero as the start is a special case: it does not count up, both clients are told 0, and looking
// up 0 finds no session.
TEST(SimSessionTest, LinkIdZeroIsOfferedToNobody) {
  CollectingSink sink;
  simstandin::SimWorld world(0);
  auto a = world.NewSession(&sink);
  auto b = world.NewSession(&sink);
  Feed(*a, simtest::OpenRequest("A"));
  Feed(*b, simtest::OpenRequest("B"));
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(WordAt(sink.records[0], 300), 0u);
  EXPECT_EQ(WordAt(sink.records[1], 300), 0u);
  EXPECT_EQ(world.SessionByLink(0), nullptr);
}

TEST(SimSessionTest, RecordsEveryRequestAndKeepsMappingsAndGroups) {
  CollectingSink sink;
  simstandin::SimWorld world;
  auto s = world.NewSession(&sink);
  // An id that none of the request builders use, with 4 bytes of filler to make up the stated 20.
  // It must be recorded and otherwise change nothing.
  Bytes unknown = simtest::Header(20, 0xF0000063, 7);
  unknown.insert(unknown.end(), 4, 0xEE);
  // Event 1 joins group 0 twice, first with flag 5 and then with 0, so that the later flag can be
  // told from the earlier one.
  const std::vector<Bytes> requests = {
      simtest::OpenRequest("KVOGauge"),      simtest::MapRequest(0, "AXIS_THROTTLE_SET", 2),
      simtest::GroupRequest(0, 0, 1, 3),     simtest::MapRequest(1, "AXIS_THROTTLE1_SET", 4),
      simtest::GroupRequest(0, 1, 5, 5),     simtest::GroupRequest(0, 1, 0, 6),
      unknown,                               simtest::PriorityRequest(0, 10000000, 8),
      simtest::Header(16, 0xF0000004, 9),  // a map request without its body
  };
  const Bytes stream = simtest::Concat(requests);
  Feed(*s, stream);
  // Every record is kept as it came, including the unknown one and the map request that ends after
  // its header.
  EXPECT_EQ(s->Requests(), requests);
  EXPECT_EQ(s->ReceivedBytes(), stream);
  // Two mappings from three map requests: the one without a body adds none.
  EXPECT_EQ(s->EventMappings(),
            (std::map<std::uint32_t, std::string>{{0, "AXIS_THROTTLE_SET"}, {1, "AXIS_THROTTLE1_SET"}}));
  const auto groups = s->Groups();
  ASSERT_EQ(groups.count(0), 1u);
  const auto& g = groups.at(0);
  ASSERT_EQ(g.members.size(), 2u);  // adding event 1 again changes its flag, not the count
  EXPECT_EQ(g.members[0].client_event_id, 0u);
  EXPECT_EQ(g.members[1].client_event_id, 1u);
  EXPECT_EQ(g.members[1].maskable, 0u);
  EXPECT_EQ(g.priority, std::optional<std::uint32_t>(10000000));
  EXPECT_EQ(sink.records.size(), 1u);  // only Open is answered
}

TEST(SimSessionTest, NameFieldsWithoutTerminatorStopAtTheField) {
  CollectingSink sink;
  simstandin::SimWorld world;
  auto s = world.NewSession(&sink);
  // The name fills its field, which is also the end of the 276-byte record, so a search for a
  // terminator would run past the record. Mapping works here without an Open before it.
  Bytes map = simtest::MapRequest(3, std::string(256, 'X'), 1);
  Feed(*s, map);
  EXPECT_EQ(s->EventMappings().at(3), std::string(256, 'X'));
}

// One client's setup for an event, then one movement of it.
struct MaskCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* what;
  bool in_group;
  std::uint32_t maskable;
  // Without a value no priority request is sent at all.
  std::optional<std::uint32_t> priority;
  // Sending and applying are separate outcomes: an event in a group that does not mask is both
  // sent to the client and applied by the simulator.
  bool expect_sent;
  bool expect_applied;
};

class MaskingTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskingTest, EventRecordAndLeverFollowTheGroup) {
  const MaskCase& c = GetParam();
  CollectingSink sink;
  simstandin::SimWorld world;
  auto s = world.NewSession(&sink);
  Feed(*s, simtest::OpenRequest("KVOGauge"));
  Feed(*s, simtest::MapRequest(1, "AXIS_THROTTLE1_SET", 2));
  if (c.in_group) Feed(*s, simtest::GroupRequest(3, 1, c.maskable, 3));
  // In the case that is mapped but not grouped this still goes out, setting a priority on group 3
  // although no event has joined it.
  if (c.priority) Feed(*s, simtest::PriorityRequest(3, *c.priority, 4));
  // Drops the reply to Open, so that what the sink holds next comes from the movement alone.
  sink.records.clear();

  // A negative position, to show that the sign survives the trip through an unsigned word: -16383
  // travels as 0xFFFFC001.
  const auto outcome = world.MoveAxis("AXIS_THROTTLE1_SET", -16383);
  EXPECT_EQ(outcome.applied, c.expect_applied);
  // A masked movement leaves no position behind, not even an old one, since this event has not
  // moved before.
  EXPECT_EQ(world.AppliedPosition("AXIS_THROTTLE1_SET"),
            c.expect_applied ? std::optional<std::int32_t>(-16383) : std::nullopt);
  EXPECT_EQ(world.IsMasked("AXIS_THROTTLE1_SET"), !c.expect_applied);
  ASSERT_EQ(sink.records.size(), c.expect_sent ? 1u : 0u);
  if (c.expect_sent) {
    const Bytes& e = sink.records[0];
    ASSERT_EQ(e.size(), 24u);
    EXPECT_EQ(WordAt(e, 0), 24u);
    EXPECT_EQ(WordAt(e, 8), 4u);
    // Offset 12 carries the group, 16 the client's own event number and 20 the position.
    EXPECT_EQ(WordAt(e, 12), 3u);
    EXPECT_EQ(WordAt(e, 16), 1u);
    EXPECT_EQ(static_cast<std::int32_t>(WordAt(e, 20)), -16383);
  }
  // Another event that nobody asked for is always the simulator's.
  sink.records.clear();
  EXPECT_TRUE(world.MoveAxis("AXIS_THROTTLE2_SET", 5).applied);
  EXPECT_TRUE(sink.records.empty());
}

// Only a priority of exactly 10000000 masks here. Both 1 and 10000001 let the simulator apply the
// movement, so a comparison by "at least" or "at most" would fail one of the two.
INSTANTIATE_TEST_SUITE_P(
    Groups, MaskingTest,
    ::testing::Values(MaskCase{"maskable_at_masking_priority", true, 1, 10000000, true, false},
                      MaskCase{"any_nonzero_flag_masks", true, 5, 10000000, true, false},
                      MaskCase{"not_maskable", true, 0, 10000000, true, true},
                      MaskCase{"other_priority", true, 1, 1, true, true},
                      MaskCase{"lower_priority", true, 1, 10000001, true, true},
                      MaskCase{"no_priority", true, 1, std::nullopt, true, true},
                      MaskCase{"mapped_not_grouped", false, 1, 10000000, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

// The gauge holds the event in group 0 and masks it; the watcher holds it in group 9 with flag 0
// and no priority.
TEST(SimWorldTest, MovementsReachEveryHoldingClientAndAClosedOneNoLonger) {
  CollectingSink gauge_sink, watcher_sink;
  simstandin::SimWorld world;
  auto gauge = world.NewSession(&gauge_sink);
  auto watcher = world.NewSession(&watcher_sink);
  for (auto* s : {gauge.get(), watcher.get()}) {
    Feed(*s, simtest::OpenRequest("x"));
    Feed(*s, simtest::MapRequest(2, "AXIS_THROTTLE2_SET", 2));
  }
  Feed(*gauge, simtest::GroupRequest(0, 2, 1, 3));
  Feed(*gauge, simtest::PriorityRequest(0, 10000000, 4));
  Feed(*watcher, simtest::GroupRequest(9, 2, 0, 3));
  gauge_sink.records.clear();
  watcher_sink.records.clear();

  // One masking client is enough to keep the lever still, yet the other one gets its record all
  // the same. Deliveries come in the order the sessions were made.
  auto outcome = world.MoveAxis("AXIS_THROTTLE2_SET", 100);
  EXPECT_FALSE(outcome.applied);
  ASSERT_EQ(outcome.deliveries.size(), 2u);
  EXPECT_EQ(outcome.deliveries[0].session_id, gauge->Id());
  EXPECT_TRUE(outcome.deliveries[0].masks);
  EXPECT_EQ(outcome.deliveries[1].session_id, watcher->Id());
  EXPECT_FALSE(outcome.deliveries[1].masks);
  EXPECT_EQ(gauge_sink.records.size(), 1u);
  ASSERT_EQ(watcher_sink.records.size(), 1u);
  // Each client is told its own group: 9 here, though the gauge has the event in group 0.
  EXPECT_EQ(WordAt(watcher_sink.records[0], 12), 9u);

  // Once the gauge is gone the lever is the simulator's again.
  gauge->MarkClosed("peer-closed");
  // The gauge's session object still exists; being marked closed is what takes it out. The sinks
  // were not cleared in between, so the gauge stays at 1 record and the watcher goes to 2.
  outcome = world.MoveAxis("AXIS_THROTTLE2_SET", 200);
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(world.AppliedPosition("AXIS_THROTTLE2_SET"), std::optional<std::int32_t>(200));
  EXPECT_EQ(gauge_sink.records.size(), 1u);
  EXPECT_EQ(watcher_sink.records.size(), 2u);
}

// Masking follows from the group alone, not from whether the record got through. No Open is sent,
// so the event is the only record the sink is asked to take.
TEST(SimWorldTest, AnEventTheTransportRefusesStillMasks) {
  CollectingSink sink;
  sink.accept = false;
  simstandin::SimWorld world;
  auto s = world.NewSession(&sink);
  Feed(*s, simtest::MapRequest(0, "AXIS_PROPELLER_SET", 1));
  Feed(*s, simtest::GroupRequest(0, 0, 1, 2));
  Feed(*s, simtest::PriorityRequest(0, 10000000, 3));
  const auto outcome = world.MoveAxis("AXIS_PROPELLER_SET", 1);
  ASSERT_EQ(outcome.deliveries.size(), 1u);
  EXPECT_FALSE(outcome.deliveries[0].sent);
  EXPECT_FALSE(outcome.applied);
}

TEST(SimSessionTest, ABadLengthStopsTheSession) {
  CollectingSink sink;
  simstandin::SimWorld world;
  auto s = world.NewSession(&sink);
  Bytes b = simtest::PriorityRequest(0, 1, 1);
  simtest::PutWord(b, 2);  // a record of length 2 cannot be
  b.resize(b.size() + 40, 0);
  // Called directly, since Feed would take the expected false for a failure. The valid record
  // ahead of the bad length still counts, hence one request; the zeros behind it are not cut into
  // records.
  EXPECT_FALSE(s->OnBytes(b.data(), b.size()));
  EXPECT_EQ(s->RequestCount(), 1u);
}

}  // namespace
