/*
 * Checks the constant records through which a host reaches the gauge, and the routines hanging off
 * its header. The import table leads to the panel's functions, and the linkage record leads to the
 * start and stop functions and the gauge header, which leads on to the element. The first tests
 * compare fields and the lever layout with expected values. The later ones call the seven routines
 * and read back what the fake panel recorded, including after the table and element pointers have
 * been changed.
 */
#include <cstring>
#include <string>

#include "gauge/axis_interception.h"
#include "gauge/gauge_routines.h"
#include "gauge/lever_config.h"
#include "gauge/lever_publication.h"
#include "gauge_fixture.h"

namespace {

// Packed fields are read by value: gtest's comparisons bind references, which
// a misaligned pointer field must not be bound to.
template <class T>
T Value(T v) {
  return v;
}

TEST(ModuleRecords, ExportsAndGaugeHoldTheirFixedValues) {
  EXPECT_EQ(ImportTable.entries[0].id, 0x0Fu);
  EXPECT_EQ(ImportTable.entries[1].id, 0u);
  EXPECT_EQ(Value(ImportTable.entries[1].table), nullptr);

  EXPECT_EQ(Linkage.moduleId, 0x13u);
  EXPECT_EQ(Value(Linkage.moduleStart), &kvo::ModuleStart);
  EXPECT_EQ(Value(Linkage.moduleStop), &kvo::ModuleStop);
  EXPECT_EQ(Linkage.reserved[0], 0u);
  EXPECT_EQ(Linkage.reserved[1], 0u);
  EXPECT_EQ(Linkage.interfaceVersion, 0x900u);
  // The gauge list ends with a null pointer after its single entry.
  EXPECT_EQ(Value(Linkage.gauges[1]), nullptr);

  const kvo::GaugeHeader& h = *Linkage.gauges[0];
  EXPECT_EQ(h.headerVersion, 1000u);
  EXPECT_STREQ(h.name, Expected().gauge);
  EXPECT_EQ(h.defaultSize, 32u);
  EXPECT_EQ(Value(h.callback), &kvo::OnPanelService);
  EXPECT_EQ(Value(h.reserved0), nullptr);
  EXPECT_EQ(std::memcmp(&h.guid, Expected().guid, 16), 0);

  // The list is a pointer to an element pointer, hence two dereferences; the element in turn
  // points back to the header that owns the list.
  const kvo::GaugeElement& e = **h.elementList;
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(e.bitmapId, 4096u);
  EXPECT_EQ(Value(e.header), &h);
  EXPECT_EQ(Value(e.previous), nullptr);
  EXPECT_EQ(Value(e.following), nullptr);
  EXPECT_EQ(Value(e.failure), nullptr);
  EXPECT_EQ(e.imageFlags, 0x2024u);
  for (int v : e.position) EXPECT_EQ(v, 0);
}

TEST(ModuleRecords, VariantRowMatchesTheBuild) {
  const auto& v = kvo::kGaugeVariant;
  EXPECT_STREQ(v.ModuleName, Expected().module);
  EXPECT_STREQ(v.GaugeName, Expected().gauge);
  // Before any start, and for good in the two-lever variants: both engines'
  // levers of one kind, the event for both first.
  const kvo::LeverLayout& layout = kvo::ActiveLayout();
  // Asserted rather than expected, because the indexing below relies on these counts.
  ASSERT_EQ(layout.LeverCount, 2);
  ASSERT_EQ(layout.EventCount, 3);
  EXPECT_STREQ(layout.Events[0].SimEvent, Expected().all);
  // Levers is a bit mask with one bit per lever slot: 3 covers slots 0 and 1, and the single
  // events that follow carry 1 and 2.
  EXPECT_EQ(layout.Events[0].Levers, 3u);
  for (int n = 0; n < 2; ++n) {
    EXPECT_STREQ(layout.Events[n + 1].SimEvent, Expected().event[n]);
    EXPECT_EQ(layout.Events[n + 1].Levers, 1u << n);
    EXPECT_STREQ(layout.Levers[n].Variable, Expected().variable[n]);
    // Without a start that reads a profile, the levers keep the default calibration.
    EXPECT_EQ(kvo::CalibrationOf(n), kvo::LeverCalibration{});
  }
}

using GaugeRoutineTest = GaugeTest;

// Only the second and fifth routines take an argument: the second one of pointer width, the fifth
// one of 32 bits.
void CallAllRoutines(const kvo::GaugeHeader& h, std::uintptr_t pointerArg, std::uint32_t valueArg) {
  h.routine1();
  h.routine2(pointerArg);
  h.routine3();
  h.routine4();
  h.routine5(valueArg);
  h.routine6();
  h.routine7();
}

TEST_F(GaugeRoutineTest, EachRoutineForwardsTheElementToItsEntry) {
  const kvo::GaugeHeader& h = *Header();
  const auto element = reinterpret_cast<std::uintptr_t>(*h.elementList);
  const std::uintptr_t wide = ~std::uintptr_t{0} - 0x1234;  // every bit of the pointer width
  CallAllRoutines(h, wide, 0xFFFFFFFEu);
  const auto& calls = fake_panel::Calls();
  ASSERT_EQ(calls.size(), 7u);
  // The entries are not contiguous: the seventh routine goes to 27, not 26.
  const int entries[7] = {20, 21, 22, 23, 24, 25, 27};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(calls[i].entry, entries[i]);
    EXPECT_EQ(calls[i].table, 0);
    EXPECT_EQ(calls[i].element, element);
  }
  // Indexes 1 and 4 are the second and fifth routines. The high bits set in both values would
  // expose a truncated pointer argument or a sign-extended 32-bit one.
  EXPECT_EQ(calls[1].argument, std::uint64_t{wide});
  EXPECT_EQ(calls[4].argument, 0xFFFFFFFEu);
}

TEST_F(GaugeRoutineTest, RoutinesFollowTheTableAndElementStoredLast) {
  kvo::GaugeHeader& h = *Header();
  ImportTable.entries[0].table = fake_panel::Table(1);
  kvo::GaugeElement other{};
  kvo::GaugeElement* otherList = &other;
  // The header outlives this test while the replacement element is a local, so the original list
  // has to be put back before the function ends.
  kvo::GaugeElement** saved = h.elementList;
  h.elementList = &otherList;
  CallAllRoutines(h, 1, 2);
  h.elementList = saved;
  for (const auto& c : fake_panel::Calls()) {
    EXPECT_EQ(c.table, 1) << c.entry;
    EXPECT_EQ(c.element, reinterpret_cast<std::uintptr_t>(&other)) << c.entry;
  }
  // Without this count the loop above would also pass on an empty call list.
  EXPECT_EQ(fake_panel::Calls().size(), 7u);
}

}  // namespace
