/*
 * Exercises the path from a stored lever position to a panel variable. Raw values arrive through
 * Store or a SimBus record and wait as pending; the pre-update call looks both variables up,
 * writes the converted percentage for the pending levers and clears their flags. Calls are checked
 * as texts of the form table:entry:argument, where entry 48 registers a name, 47 looks one up and
 * 51 writes id=value. The lever state is shared by the whole process, so what one test stores must
 * not reach the next.
 */
#include <string>
#include <vector>

#include "gauge/axis_interception.h"
#include "gauge/lever_publication.h"
#include "gauge/simbus_record.h"
#include "gauge_fixture.h"

namespace {

using kvo::OnPanelService;

struct ConversionCase {
  std::int32_t raw;
  double percent;
};

class LeverPercentTest : public ::testing::TestWithParam<ConversionCase> {};

// EXPECT_EQ compares the doubles exactly, so the order of arithmetic matters. 16383 gives 32766 /
// 327.66 = 99.99999999999999, while an algebraically equal (raw + 16383) * 100 / 32766 would give
// 100 and fail. The row for -16384 shows that the result is not clamped at zero: -1 / 327.66.
TEST_P(LeverPercentTest, IsExactDouble) {
  EXPECT_EQ(kvo::LeverPercent(GetParam().raw), GetParam().percent);
}

INSTANTIATE_TEST_SUITE_P(AxisRange, LeverPercentTest,
                         ::testing::Values(ConversionCase{16383, 99.99999999999999},
                                           ConversionCase{0, 49.99999999999999},
                                           ConversionCase{-16383, 0.0},
                                           ConversionCase{-16384, -0.0030519440883843008}));

TEST(LeverPercent, WrapsLikeThe32BitSumInsteadOfOverflowing) {
  // INT32_MAX + 16383 wraps to INT32_MIN + 16382.
  EXPECT_EQ(kvo::LeverPercent(INT32_MAX), static_cast<double>(INT32_MIN + 16382) / 327.66);
}

// Any number other than 1 selects the second variable.
std::string Name(int engine) {
  return engine == 1 ? Expected().variable[0] : Expected().variable[1];
}

using PanelServiceTest = GaugeTest;

TEST_F(PanelServiceTest, InitRegistersBothVariablesInOrder) {
  OnPanelService(Header(), kvo::kPanelInit, 0);
  EXPECT_EQ(fake_panel::CallTexts(),
            (std::vector<std::string>{"0:48:" + Name(1), "0:48:" + Name(2)}));
}

// The look-ups do not depend on pending data; only the write does.
TEST_F(PanelServiceTest, UpdateWithNothingPendingLooksUpBothAndWritesNothing) {
  OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
  EXPECT_EQ(fake_panel::CallTexts(),
            (std::vector<std::string>{"0:47:" + Name(1), "0:47:" + Name(2)}));
  EXPECT_TRUE(fake_panel::Writes().empty());
}

TEST_F(PanelServiceTest, OtherCodesDoNothing) {
  // A pending value makes the test sensitive: a code wrongly handled as an update would write it
  // and clear the flag checked at the end.
  kvo::Lever(kvo::Engine::One).Store(100);
  for (std::uint32_t code : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 0xFFFFFFFFu}) {
    OnPanelService(Header(), code, 0);
  }
  EXPECT_TRUE(fake_panel::Calls().empty());
  EXPECT_TRUE(kvo::Lever(kvo::Engine::One).Pending());
}

TEST_F(PanelServiceTest, AllEnginesEventWritesBothVariablesOnceWithTheSameValue) {
  kvo::OnSimBusRecord(nullptr, 0, nullptr);  // harmless
  // One record for all engines marks both levers pending. 8192 becomes (8192 + 16383) / 327.66 =
  // 75.00152597204419.
  const kvo::SimBusEventRecord r{{24, 1, 4}, 0, kvo::AllEngines, 8192};
  kvo::OnSimBusRecord(const_cast<kvo::SimBusEventRecord*>(&r), sizeof r, nullptr);

  OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
  EXPECT_EQ(fake_panel::CallTexts(),
            (std::vector<std::string>{"0:47:" + Name(1), "0:51:1=75.00152597204419",
                                      "0:47:" + Name(2), "0:51:2=75.00152597204419"}));
  EXPECT_FALSE(kvo::Lever(kvo::Engine::One).Pending());
  EXPECT_FALSE(kvo::Lever(kvo::Engine::Two).Pending());
  // Publishing clears the pending flag but keeps the raw position.
  EXPECT_EQ(kvo::Lever(kvo::Engine::One).Raw(), 8192);

  fake_panel::ClearCalls();
  OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
  EXPECT_EQ(fake_panel::CallTexts(),
            (std::vector<std::string>{"0:47:" + Name(1), "0:47:" + Name(2)}));
  EXPECT_TRUE(fake_panel::Writes().empty());
  EXPECT_EQ(kvo::host::PanelServices::Instance().Writes(Expected().variable[0]), 1u);
  EXPECT_EQ(kvo::host::PanelServices::Instance().Writes(Expected().variable[1]), 1u);
}

TEST_F(PanelServiceTest, IdsAreUsedAsTheHostReturnsThem) {
  auto& panel = kvo::host::PanelServices::Instance();
  panel.Reset();
  // Sixteen other names take the ids 1 to 16, which moves the first variable away from its usual
  // id and catches an id that is assumed rather than looked up.
  for (int i = 0; i < 16; ++i) panel.Register("other" + std::to_string(i));
  panel.Register(Expected().variable[0]);  // id 17; Variable2 stays unknown: -1
  kvo::Lever(kvo::Engine::One).Store(-16383);
  kvo::Lever(kvo::Engine::Two).Store(16383);
  OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
  ASSERT_EQ(fake_panel::Writes().size(), 2u);
  EXPECT_EQ(fake_panel::Writes()[0].id, 17);
  EXPECT_EQ(fake_panel::Writes()[0].value, 0.0);
  // A failed look-up does not suppress the write; the -1 is passed on as it came.
  EXPECT_EQ(fake_panel::Writes()[1].id, -1);
  EXPECT_EQ(fake_panel::Writes()[1].value, 99.99999999999999);
  EXPECT_EQ(panel.Value(Expected().variable[0]), 0.0);
  EXPECT_EQ(panel.Writes(Expected().variable[0]), 1u);
}

TEST_F(PanelServiceTest, InstancesShareOneLeverState) {
  kvo::GaugeHeader second{};  // another instance of the gauge, as a host may create
  kvo::Lever(kvo::Engine::Two).Store(0);
  // The first update consumes the pending value, whichever header it came with, so the two that
  // follow find nothing to write.
  OnPanelService(&second, kvo::kPanelPreUpdate, 0);
  OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
  OnPanelService(&second, kvo::kPanelPreUpdate, 0);
  ASSERT_EQ(fake_panel::Writes().size(), 1u);
  EXPECT_EQ(fake_panel::Writes()[0].id, 2);
  EXPECT_EQ(fake_panel::Writes()[0].value, 49.99999999999999);
  EXPECT_EQ(fake_panel::Calls().size(), 7u);  // three pairs of look-ups and the write
}

TEST_F(PanelServiceTest, ServicesAreReachedThroughTheTableStoredLast) {
  OnPanelService(Header(), kvo::kPanelInit, 0);
  // The table is replaced after init, so a pointer cached during init would show up as calls still
  // starting with 0.
  ImportTable.entries[0].table = fake_panel::Table(1);
  kvo::Lever(kvo::Engine::One).Store(1);
  OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
  const auto texts = fake_panel::CallTexts();
  // Two registrations, then two look-ups and one write for the single pending lever.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0].substr(0, 5), "0:48:");
  EXPECT_EQ(texts[1].substr(0, 5), "0:48:");
  for (std::size_t i = 2; i < texts.size(); ++i) EXPECT_EQ(texts[i][0], '1') << texts[i];
}

}  // namespace
