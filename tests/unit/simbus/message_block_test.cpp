// Message blocks and the block queue.
#include "simbus/allocation.h"
#include "simbus/block_queue.h"
#include "simbus/message_block.h"
#include "test_support.h"

namespace simbus::test {
namespace {

std::uint8_t* Array(std::uint32_t n) { return static_cast<std::uint8_t*>(Allocate(n)); }

class MessageBlockTest : public ClientTest {};

class BlockQueueTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    queue.CreateLock();
  }
  void TearDown() override {
    queue.Clear();
    queue.DeleteLock();
    ClientTest::TearDown();
  }
  BlockSlot Make(std::uint32_t n) {
    BlockSlot slot;
    MakeBlock(slot, Array(n), n, 0);
    return slot;
  }
  BlockQueue queue;
};

TEST_F(MessageBlockTest, MakeBlockHoldsTheBytesWithOneReference) {
  BlockSlot slot;
  std::uint8_t* bytes = Array(16);
  MakeBlock(slot, bytes, 16, 1);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->RefCount.load(), 1);
  EXPECT_EQ(slot->Data, bytes);
  EXPECT_EQ(slot->Length, 16u);
  EXPECT_EQ(slot->HostOwned, 1u);
  slot->HostOwned = 0;  // our bytes after all: the block frees them
  ReleaseBlock(slot);
  EXPECT_FALSE(slot);
}

TEST_F(MessageBlockTest, WithoutMemoryTheSlotStaysEmptyAndTheCallerKeepsTheBytes) {
  std::uint8_t* bytes = Array(8);
  fake::FailAllocation(1);
  BlockSlot slot;
  MakeBlock(slot, bytes, 8, 0);
  EXPECT_FALSE(slot);
  Free(bytes);  // still ours
}

TEST_F(MessageBlockTest, ABlockWhoseBytesWereTakenFreesNothingOfThem) {
  BlockSlot slot;
  std::uint8_t* bytes = Array(32);
  MakeBlock(slot, bytes, 32, 0);
  slot->Data = nullptr;
  const std::int64_t live = fake::LiveAllocations();
  ReleaseBlock(slot);
  EXPECT_EQ(fake::LiveAllocations(), live - 1) << "only the block itself went";
  Free(bytes);
}

TEST_F(BlockQueueTest, BlocksComeOutInTheOrderTheyWentIn) {
  BlockSlot a = Make(1), b = Make(2), c = Make(3);
  for (BlockSlot* s : {&a, &b, &c}) EXPECT_TRUE(queue.PushLocked(*s));
  EXPECT_EQ(a->RefCount.load(), 2) << "the node holds its own reference";
  EXPECT_EQ(queue.Count, 3);
  BlockSlot out;
  for (BlockSlot* s : {&a, &b, &c}) {
    ASSERT_TRUE(queue.PopLocked(out));
    EXPECT_EQ(out.Block, s->Block);
  }
  EXPECT_EQ(queue.Head, nullptr);
  EXPECT_EQ(queue.Tail, nullptr);
  for (BlockSlot* s : {&a, &b, &c, &out}) ReleaseBlock(*s);
}

TEST_F(BlockQueueTest, PopOnAnEmptyQueueLeavesTheSlotAsItWas) {
  BlockSlot held = Make(4);
  BlockSlot slot = held;
  EXPECT_FALSE(queue.PopLocked(slot));
  EXPECT_EQ(slot.Block, held.Block);
  EXPECT_EQ(held->RefCount.load(), 1);
  ReleaseBlock(held);
}

TEST_F(BlockQueueTest, PopIntoAFullSlotReleasesItsBlockFirst) {
  BlockSlot first = Make(1), second = Make(2);
  first->AddRef();  // an observer's reference, to see the slot let go of it
  queue.PushLocked(second);
  BlockSlot slot = first;
  ASSERT_TRUE(queue.PopLocked(slot));
  EXPECT_EQ(slot.Block, second.Block);
  EXPECT_EQ(first->RefCount.load(), 1);
  for (BlockSlot* s : {&first, &second, &slot}) ReleaseBlock(*s);
}

TEST_F(BlockQueueTest, ClearDropsEveryReference) {
  BlockSlot blocks[4] = {Make(1), Make(2), Make(3), Make(4)};
  for (BlockSlot& b : blocks) queue.PushLocked(b);
  queue.ClearLocked();
  EXPECT_EQ(queue.Head, nullptr);
  EXPECT_EQ(queue.Tail, nullptr);
  EXPECT_EQ(queue.Count, 0);
  for (BlockSlot& b : blocks) {
    EXPECT_EQ(b->RefCount.load(), 1);
    ReleaseBlock(b);
  }
}

TEST_F(BlockQueueTest, APushWithoutMemoryQueuesNothingAndTakesNoReference) {
  BlockSlot slot = Make(1);
  fake::FailAllocation(1);
  EXPECT_FALSE(queue.PushLocked(slot));
  EXPECT_EQ(queue.Count, 0);
  EXPECT_EQ(slot->RefCount.load(), 1);
  ReleaseBlock(slot);
}

TEST_F(BlockQueueTest, ItsLockSpinsAHundredTimes) { EXPECT_EQ(fake::SpinCountOf(queue.LockObject()), 100u); }

}  // namespace
}  // namespace simbus::test
