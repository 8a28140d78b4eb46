// Message blocks, their lists, the receive queue that recycles them, and
// the record entries written into them.
#include <cstdint>
#include <memory>

#include "simbus/block_queue.h"
#include "simbus/message_block.h"
#include "simbus/received_records.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// The capacities of a list's blocks, front to back.
std::vector<std::uint32_t> Capacities(const BlockList& list) {
  // Follows the Next links without changing the list. The tests use a block's capacity as its
  // name, which works because NewBlock gives exactly the capacity asked for.
  std::vector<std::uint32_t> out;
  for (const MessageBlock* b = list.Front(); b; b = b->Next) out.push_back(b->Capacity);
  return out;
}

// PushBack keeps the order given, so {16, 64} puts the block of 16 at the front. Allocation
// failures must not be armed while a list is built, as NewBlock's answer goes into the list
// unchecked.
BlockList ListOf(std::initializer_list<std::uint32_t> capacities) {
  BlockList list;
  for (std::uint32_t capacity : capacities) list.PushBack(NewBlock(capacity));
  return list;
}

// Every entry of a list's blocks, from each block's reading position on.
std::vector<Bytes> EntriesOf(BlockList& list) {
  // NextEntry moves each block's Position forward, so this uses the list up: a second call finds
  // no entries until the blocks are rewound.
  std::vector<Bytes> out;
  for (MessageBlock* b = list.Front(); b; b = b->Next)
    while (RecordEntry* entry = NextEntry(*b)) out.emplace_back(entry->Data, entry->Data + entry->Length);
  return out;
}

class MessageBlockTest : public ClientTest {};

TEST_F(MessageBlockTest, ANewBlockIsEmptyAndItsBytesAreAlignedAsTheHeapAligns) {
  for (std::uint32_t capacity : {1u, 16u, 2048u, 41088u}) {
    SCOPED_TRACE(capacity);
    BlockPtr block(NewBlock(capacity));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->Capacity, capacity);
    EXPECT_EQ(block->Length, 0u);
    EXPECT_EQ(block->Position, 0u);
    EXPECT_EQ(block->Room(), capacity);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->Bytes()) % kHeapAlignment, 0u);
  }
}

TEST_F(MessageBlockTest, ABlockIsOneAllocationAndWithoutMemoryThereIsNone) {
  // The count is compared with a baseline taken here, not with zero, so whatever the fixture
  // already holds does not matter.
  const std::int64_t live = fake::LiveAllocations();
  MessageBlock* block = NewBlock(100);
  EXPECT_EQ(fake::LiveAllocations(), live + 1);
  FreeBlock(block);
  EXPECT_EQ(fake::LiveAllocations(), live);
  fake::FailAllocation(1);
  EXPECT_EQ(NewBlock(100), nullptr);
  // Confirms that the null came from the armed failure and that NewBlock really went to the
  // allocator.
  EXPECT_TRUE(fake::AllocationFailureFired());
}

TEST_F(MessageBlockTest, TheOwningSlotFreesItsBlockAndMovesWithoutCopying) {
  const std::int64_t live = fake::LiveAllocations();
  {
    BlockPtr a(NewBlock(8));
    MessageBlock* raw = a.get();
    BlockPtr b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    BlockPtr c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    c = BlockPtr(NewBlock(4));  // the first block goes as the slot takes another
    EXPECT_EQ(fake::LiveAllocations(), live + 1);
    // After release() the slot no longer owns the block, so this is its only free. With get() in
    // its place, the slot's destructor would free it a second time.
    FreeBlock(c.release());
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(fake::LiveAllocations(), live);
}

TEST_F(MessageBlockTest, AListKeepsItsBlocksInOrderAndCountsThem) {
  BlockList list = ListOf({1, 2, 3});
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.CapacityBytes(), 6u);
  EXPECT_EQ(Capacities(list), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(list.Back()->Capacity, 3u);

  BlockList other = ListOf({4, 5});
  // Append moves the blocks themselves and leaves the source empty, its totals included. The byte
  // total becomes 6 + 9 = 15, and only one list is left to free them.
  list.Append(other);
  EXPECT_TRUE(other.Empty());
  EXPECT_EQ(other.Count(), 0u);
  EXPECT_EQ(other.CapacityBytes(), 0u);
  EXPECT_EQ(Capacities(list), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(list.CapacityBytes(), 15u);

  // A popped block belongs to the caller. Its Next must be cleared, or code that walks or relinks
  // the block later would run on into the list it left.
  MessageBlock* first = list.PopFront();
  EXPECT_EQ(first->Capacity, 1u);
  EXPECT_EQ(first->Next, nullptr) << "a block taken out is on no list";
  FreeBlock(first);
  EXPECT_EQ(list.Count(), 4u);
  list.FreeAll();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_EQ(list.Back(), nullptr);
}

TEST_F(MessageBlockTest, TakeFittingTakesTheFirstBlockLargeEnoughFromAnywhereInTheList) {
  struct FitCase {
    std::uint32_t wanted;
    std::uint32_t taken;  // 0: none
    std::vector<std::uint32_t> left;
  };
  // The search is first fit, not best fit: for 20 bytes the 16 is too small and the 64 is taken,
  // although the 32 further on would be a closer match. Wanting 100 takes the last block, so the
  // tail must step back to the 32. Wanting 200 finds nothing and leaves the list as it was.
  const FitCase cases[] = {
      {1, 16, {64, 32, 128}},
      {20, 64, {16, 32, 128}},
      {100, 128, {16, 64, 32}},
      {200, 0, {16, 64, 32, 128}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.wanted);
    BlockList list = ListOf({16, 64, 32, 128});
    MessageBlock* block = list.TakeFitting(c.wanted);
    EXPECT_EQ(block ? block->Capacity : 0u, c.taken);
    EXPECT_EQ(Capacities(list), c.left);
    EXPECT_EQ(list.Count(), c.left.size());
    // The tail stays right when the last block was the one taken.
    BlockList more = ListOf({7});
    list.Append(more);
    EXPECT_EQ(list.Back()->Capacity, 7u);
    FreeBlock(block);
    list.FreeAll();
  }
}

class BlockQueueTest : public ClientTest {
 protected:
  // Tests may end with blocks still queued, so these are taken out and freed first. The queue is
  // then destroyed here, because a fixture's members otherwise live on until after the base
  // TearDown has run.
  void TearDown() override {
    BlockList rest = queue_->TakeQueued();
    rest.FreeAll();
    queue_.reset();
    ClientTest::TearDown();
  }
  std::unique_ptr<BlockQueue> queue_ = std::make_unique<BlockQueue>();
  // Must stay declared after queue_, since members are initialized in declaration order and this
  // one dereferences it. It dangles once TearDown has reset queue_.
  BlockQueue& queue = *queue_;
};

TEST_F(BlockQueueTest, ItsLockSpinsAHundredTimes) { EXPECT_EQ(fake::SpinCountOf(queue.LockObject()), 100u); }

TEST_F(BlockQueueTest, PublishedBlocksComeOutInOrderInOneExchange) {
  BlockList first = ListOf({10, 11}), second = ListOf({12});
  // A null second argument means that the producer asks for no spares back.
  queue.Publish(first, nullptr);
  queue.Publish(second, nullptr);
  EXPECT_TRUE(first.Empty());
  EXPECT_FALSE(queue.Empty());
  BlockList none;
  BlockList taken = queue.Exchange(none);
  EXPECT_EQ(Capacities(taken), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_TRUE(queue.Empty());
  BlockList again = queue.Exchange(none);
  EXPECT_TRUE(again.Empty());
  taken.FreeAll();
}

TEST_F(BlockQueueTest, ConsumedBlocksComeBackRewoundAsSparesForTheProducer) {
  BlockList consumed = ListOf({2048, 4096});
  // Makes the front block look filled with 100 bytes and read to the end, so that the zeros
  // checked further down prove a rewind.
  consumed.Front()->Length = 100;
  consumed.Front()->Position = 100;
  const std::int64_t live = fake::LiveAllocations();
  // One call works in both directions: the consumed blocks go in as spares, and the queued ones
  // come out. Nothing has been published yet, so nothing comes out.
  BlockList taken = queue.Exchange(consumed);
  EXPECT_TRUE(taken.Empty());
  EXPECT_TRUE(consumed.Empty());
  EXPECT_EQ(fake::LiveAllocations(), live) << "kept, not freed";

  // The producer's next publish hands it the spares in the same step.
  BlockList filled = ListOf({64}), spares;
  queue.Publish(filled, &spares);
  EXPECT_EQ(Capacities(spares), (std::vector<std::uint32_t>{2048, 4096}));
  EXPECT_EQ(spares.Front()->Length, 0u);
  EXPECT_EQ(spares.Front()->Position, 0u);

  // A producer that still has spares takes none.
  BlockList more = ListOf({65}), consumedAgain = ListOf({128});
  // Puts the 128 among the queue's spares and takes out the 64 published before.
  BlockList out = queue.Exchange(consumedAgain);
  EXPECT_EQ(Capacities(out), std::vector<std::uint32_t>{64});
  // The producer's list still holds two spares, so the 128 stays in the queue. The count remains
  // 2, and TakeSpare then finds the 128 there.
  queue.Publish(more, &spares);
  EXPECT_EQ(spares.Count(), 2u);
  MessageBlock* spare = queue.TakeSpare(100);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->Capacity, 128u);
  // The 65 is still in the queue, but as a filled block. It would be too small in any case, and
  // the only spare has just gone.
  EXPECT_EQ(queue.TakeSpare(100), nullptr);
  FreeBlock(spare);
  spares.FreeAll();
  out.FreeAll();
}

TEST_F(BlockQueueTest, SparesBeyondTheirLimitAreFreedSoABurstKeepsNoPeak) {
  // A burst of 40 blocks of 64 KiB keeps only as many as the limit holds.
  constexpr std::uint32_t kBlock = 64 * 1024;
  constexpr auto kKept = static_cast<std::int64_t>(BlockQueue::kMaxSpareBytes / kBlock);
  // Keeps the test meaningful if the limits change: some blocks must be kept and some freed, and
  // the limit on bytes must be reached no later than the limit on the number of blocks, or kKept
  // would be the wrong count.
  static_assert(kKept > 0 && kKept < 40 && kKept <= BlockQueue::kMaxSpareBlocks);
  BlockList burst;
  for (int i = 0; i < 40; ++i) burst.PushBack(NewBlock(kBlock));
  const std::int64_t live = fake::LiveAllocations();
  BlockList taken = queue.Exchange(burst);
  EXPECT_TRUE(taken.Empty());
  EXPECT_EQ(fake::LiveAllocations(), live - (40 - kKept));
  BlockList filled, spares;
  // Publishing an empty list is a way to collect the spares without queueing anything.
  queue.Publish(filled, &spares);
  EXPECT_EQ(spares.Count(), static_cast<std::uint32_t>(kKept));
  EXPECT_LE(spares.CapacityBytes(), BlockQueue::kMaxSpareBytes);
  spares.FreeAll();
}

TEST_F(BlockQueueTest, TakeQueuedTakesTheRecordsAndLeavesTheSpares) {
  BlockList consumed = ListOf({300}), filled = ListOf({1, 2});
  BlockList none = queue.Exchange(consumed);
  queue.Publish(filled, nullptr);
  BlockList taken = queue.TakeQueued();
  EXPECT_EQ(Capacities(taken), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(queue.Empty());
  // Any block would satisfy a request for 1 byte, so getting the 300 shows that the spares are
  // kept apart from the filled blocks.
  MessageBlock* spare = queue.TakeSpare(1);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->Capacity, 300u);
  FreeBlock(spare);
  taken.FreeAll();
}

TEST_F(BlockQueueTest, NothingIsAllocatedWhenBlocksGoRoundTheQueue) {
  // A producer that publishes one block per read and a consumer that hands
  // back what it consumed: after the first rounds the same blocks go round.
  BlockList spares, consumed;
  // A block is looked for in the producer's own spares, then in the queue's, and only then
  // allocated. Round 1 allocates A, which the consumer then holds. Round 2 finds no spare and
  // allocates B, and its exchange gives A back. Round 3 reuses A and frees up B, so from there on
  // two blocks alternate.
  auto round = [&] {
    MessageBlock* block = spares.PopFront();
    if (!block) block = queue.TakeSpare(16);
    if (!block) block = NewBlock(2048);
    block->Length = 16;
    BlockList filled;
    filled.PushBack(block);
    queue.Publish(filled, &spares);
    BlockList taken = queue.Exchange(consumed);
    // Exchange has just emptied consumed, so this assignment drops no blocks. They go back as
    // spares in the next round.
    consumed = std::move(taken);
  };
  for (int i = 0; i < 3; ++i) round();
  // This counts allocations made, not those still live, so a block freed and allocated anew in
  // each round would show up as well.
  const std::uint64_t allocations = fake::AllocationCount();
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(fake::AllocationCount(), allocations);
  spares.FreeAll();
  consumed.FreeAll();
}

// ---- record entries ----

class RecordWriterTest : public ClientTest {};

TEST_F(RecordWriterTest, EntriesHoldCopiesOnSixteenByteBoundariesInOrder) {
  RecordWriter writer;
  std::vector<Bytes> records;
  // The lengths lie on and around multiples of 16, such as 15, 16 and 17, where wrong padding
  // would put the next entry off its boundary.
  for (std::uint32_t length : {4u, 5u, 12u, 15u, 16u, 17u, 31u, 100u, 1023u})
    records.push_back(Record(length, 4, static_cast<std::uint8_t>(length)));
  for (const Bytes& r : records) ASSERT_TRUE(writer.Take(r.data(), static_cast<std::uint32_t>(r.size())));
  EXPECT_EQ(writer.Records(), records.size());
  BlockList filled = writer.TakeFilled();
  EXPECT_EQ(writer.Records(), 0u);
  ASSERT_FALSE(filled.Empty());
  std::vector<Bytes> seen;
  for (MessageBlock* b = filled.Front(); b; b = b->Next) {
    while (RecordEntry* entry = NextEntry(*b)) {
      // Entry and data are checked separately: the entry depends on the padding after the record
      // before it, the data on its offset from the entry.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(entry) % kHeapAlignment, 0u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(entry->Data) % kHeapAlignment, 0u);
      EXPECT_EQ(entry->Kind, kEntryCopied);
      seen.emplace_back(entry->Data, entry->Data + entry->Length);
    }
    EXPECT_EQ(b->Position, b->Length);
  }
  EXPECT_EQ(seen, records);
  filled.FreeAll();
}

TEST_F(RecordWriterTest, AnEmptyRecordHasNoBytesAndAHostRecordPointsAtTheHostsBuffer) {
  RecordWriter writer;
  std::uint8_t hostBuffer[40] = {};
  ASSERT_TRUE(writer.Take(nullptr, 0));
  // Only the pointer is stored, so the host's buffer must outlive the entry.
  ASSERT_TRUE(writer.TakeHost(hostBuffer, sizeof hostBuffer, 77));
  const Bytes r = Record(24);
  ASSERT_TRUE(writer.Take(r.data(), 24));
  BlockList filled = writer.TakeFilled();
  ASSERT_EQ(filled.Count(), 1u);
  MessageBlock& block = *filled.Front();
  RecordEntry* empty = NextEntry(block);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Length, 0u);
  EXPECT_EQ(empty->Data, nullptr);
  RecordEntry* host = NextEntry(block);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Kind, kEntryHost);
  EXPECT_EQ(host->Data, hostBuffer);
  EXPECT_EQ(host->Length, sizeof hostBuffer);
  EXPECT_EQ(HostSerialOf(*host), 77u) << "the serial it was delivered under";
  RecordEntry* copied = NextEntry(block);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(Bytes(copied->Data, copied->Data + copied->Length), r);
  EXPECT_EQ(NextEntry(block), nullptr);
  // An empty record costs just a header, and a host record a fixed size whatever its buffer's
  // length. Only the copied record takes space for its bytes.
  EXPECT_EQ(block.Length, kEntryHeaderSize + kHostEntrySize + EntrySize(24));
  filled.FreeAll();
}

TEST_F(RecordWriterTest, ARecordLargerThanABlockGetsABlockOfItsOwnAndSparesAreUsedFirst) {
  RecordWriter writer;
  const Bytes small = Record(100), large = Record(50000, 4, 3);
  ASSERT_TRUE(writer.Take(small.data(), 100));
  ASSERT_TRUE(writer.Take(large.data(), 50000));
  BlockList filled = writer.TakeFilled();
  EXPECT_EQ(filled.Count(), 2u);
  EXPECT_GE(filled.Back()->Capacity, EntrySize(50000));
  EXPECT_EQ(EntriesOf(filled), (std::vector<Bytes>{small, large}));

  // Blocks given back as spares serve the next records without allocating.
  while (MessageBlock* b = filled.PopFront()) {
    // EntriesOf has read these blocks to their end, so they must be rewound by hand before they
    // can be filled again. Blocks that pass through the queue get this done on the way.
    b->Rewind();
    writer.Spares().PushBack(b);
  }
  const std::uint64_t allocations = fake::AllocationCount();
  // The order is reversed on purpose: the front spare is the one that held the small record, so
  // the writer has to look past it to place the large one.
  ASSERT_TRUE(writer.Take(large.data(), 50000));
  ASSERT_TRUE(writer.Take(small.data(), 100));
  BlockList again = writer.TakeFilled();
  EXPECT_EQ(fake::AllocationCount(), allocations);
  EXPECT_EQ(EntriesOf(again), (std::vector<Bytes>{large, small}));
  again.FreeAll();
}

TEST_F(RecordWriterTest, WithoutMemoryARecordIsRefusedAndTheRecordsBeforeItStay) {
  RecordWriter writer;
  const Bytes first = Record(24), big = Record(5000);
  ASSERT_TRUE(writer.Take(first.data(), 24));
  fake::FailAllocation(1);
  // The 5000 bytes do not fit behind the first record, so the writer needs another block and meets
  // the armed failure.
  EXPECT_FALSE(writer.Take(big.data(), 5000));
  EXPECT_TRUE(fake::AllocationFailureFired());
  // Disarms the failure, so that the rest of the test runs with memory again.
  fake::FailAllocation(0);
  BlockList filled = writer.TakeFilled();
  EXPECT_EQ(EntriesOf(filled), std::vector<Bytes>{first});
  filled.FreeAll();
}

}  // namespace
}  // namespace simbus::test
