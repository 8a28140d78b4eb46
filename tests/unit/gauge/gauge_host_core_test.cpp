// The portable part of the gauge host: its delivery scripts, export checks
// and variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "delivery_script.h"
#include "export_check.h"
#include "gauge/module_records.h"
#include "panel_services.h"

namespace {

using kvo::host::DeliveryScript;

// Views a record's bytes as 32-bit words in the machine's own byte order. memcpy is used because
// the byte buffer may not be read through a uint32_t pointer; up to three bytes left over at the
// end are dropped.
std::vector<std::uint32_t> Words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), w.size() * 4);
  return w;
}

TEST(DeliveryScript, ParsesEventsAndRawRecordsInStepOrder) {
  // Step 5 comes first in the text but must come last in the result, while the two lines of step 2
  // keep the order they were written in. Comments and blank lines yield nothing.
  const auto s = DeliveryScript::Parse(
      "# lever movement\n"
      "5 event 1 -16383\n"
      "2 event 0 0x3FFF 7   # group 7\n"
      "\n"
      "2 record 24 1 4 0 2 -5\n");
  ASSERT_EQ(s.error, "");
  ASSERT_EQ(s.deliveries.size(), 3u);
  EXPECT_EQ(s.deliveries[0].step, 2u);
  // Event id 0, data 0x3FFF = 16383 and group 7. The text after # on that line is ignored, so the
  // 7 in it is not read as one more field.
  EXPECT_EQ(Words(s.deliveries[0].bytes), (std::vector<std::uint32_t>{24, 1, 4, 7, 0, 16383}));
  // Negative words are kept in two's complement: -5 becomes 0xFFFFFFFB.
  EXPECT_EQ(Words(s.deliveries[1].bytes), (std::vector<std::uint32_t>{24, 1, 4, 0, 2, 0xFFFFFFFB}));
  EXPECT_EQ(s.deliveries[2].step, 5u);
  // No group was given, so it is 0; the data -16383 reads 0xFFFFC001.
  EXPECT_EQ(Words(s.deliveries[2].bytes), (std::vector<std::uint32_t>{24, 1, 4, 0, 1, 0xFFFFC001}));
  EXPECT_EQ(s.At(2).size(), 2u);
  // A step between two scripted ones is simply empty, not an error.
  EXPECT_EQ(s.At(3).size(), 0u);
  EXPECT_EQ(s.LastStep(), 5u);
}

TEST(DeliveryScript, RejectsMalformedLinesWithTheirNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"x event 1 2", "line 1: bad step \"x\""},
      {"\n1", "line 2: missing kind"},
      {"1 jump 2", "line 1: unknown kind \"jump\""},
      {"1 event 1", "line 1: event takes an id, data and an optional group"},
      {"1 event 1 99999999999", "line 1: bad event data"},
      {"1 event -1 2", "line 1: bad event id"},
      {"1 record", "line 1: record takes at least one word"},
      {"1 record 12 zz", "line 1: bad word \"zz\""},
      {"-3 event 1 2", "line 1: bad step \"-3\""},
  };
  for (const auto& c : cases) {
    const auto s = DeliveryScript::Parse(c.text);
    EXPECT_EQ(s.error, c.error) << c.text;
    // An error leaves no deliveries at all, so a broken script is never half played.
    EXPECT_TRUE(s.deliveries.empty()) << c.text;
  }
}

TEST(ExportCheck, AcceptsTheGaugesOwnRecordsAndNamesWhatIsWrong) {
  EXPECT_EQ(kvo::host::CheckExportRecords(&ImportTable, &Linkage), "");
  EXPECT_EQ(kvo::host::CheckExportRecords(nullptr, &Linkage), "no ImportTable export");
  EXPECT_EQ(kvo::host::CheckExportRecords(&ImportTable, nullptr), "no Linkage export");

  // The changes are made to copies, because ImportTable and Linkage are shared by the whole test
  // program.
  kvo::LinkageRecord linkage = Linkage;
  linkage.interfaceVersion = 0x800;
  EXPECT_EQ(kvo::host::CheckExportRecords(&ImportTable, &linkage), "Linkage has an unknown interface version");
  // Starts again from the good record; the version error would otherwise still be there.
  linkage = Linkage;
  // The slot after the only gauge must end the table, so a second gauge there counts as a missing
  // end.
  linkage.gauges[1] = linkage.gauges[0];
  EXPECT_EQ(kvo::host::CheckExportRecords(&ImportTable, &linkage),
            "Linkage's gauge table is not terminated after one gauge");
  kvo::ImportTableRecord imports = ImportTable;
  imports.entries[0].id = 3;
  EXPECT_EQ(kvo::host::CheckExportRecords(&imports, &Linkage), "ImportTable entry 0 is not the panel-service slot");
}

TEST(PanelServicesStore, RegistersLooksUpSetsAndReportsChanges) {
  auto& p = kvo::host::PanelServices::Instance();
  p.Reset();
  std::vector<std::string> changes;
  p.OnChange([&](const std::string& name, double v) { changes.push_back(name + "=" + kvo::host::ValueText(v)); });
  EXPECT_EQ(p.Register("A"), 1);
  EXPECT_EQ(p.Register("B"), 2);
  // Registering a known name again gives back its id and uses up no new one.
  EXPECT_EQ(p.Register("A"), 1);
  EXPECT_EQ(p.Lookup("B"), 2);
  EXPECT_EQ(p.Lookup("C"), kvo::host::kUnknownVariable);
  EXPECT_EQ(p.Value("A"), 0.0);
  EXPECT_TRUE(p.Set(1, 0.0));   // first write reported even without a change
  EXPECT_TRUE(p.Set(1, 0.0));   // no change
  // Almost 50: the text in changes must keep every digit, not round to 50.
  EXPECT_TRUE(p.Set(2, 49.99999999999999));
  // Only ids 1 and 2 were given out, so 3 and -1 are refused and reported to nobody.
  EXPECT_FALSE(p.Set(3, 1.0));
  EXPECT_FALSE(p.Set(-1, 1.0));
  EXPECT_EQ(changes, (std::vector<std::string>{"A=0", "B=49.99999999999999"}));
  // Writes counts both writes to A, though only the first was reported as a change.
  EXPECT_EQ(p.Writes("A"), 2u);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"A", "B"}));
  p.Reset();
  EXPECT_EQ(p.Lookup("A"), kvo::host::kUnknownVariable);
}

// Calls through the function pointers in the table, as a gauge does, rather than through the
// store's own methods.
TEST(PanelServicesStore, NullNamesThroughTheTableAreRefusedNotStored) {
  auto& p = kvo::host::PanelServices::Instance();
  p.Reset();
  const auto* table = p.Table(0);
  const auto entry = [&](int index) {
    return reinterpret_cast<kvo::VariableNameService>(table->entries[index]);
  };
  EXPECT_EQ(entry(kvo::kServiceRegisterVariable)(nullptr), kvo::host::kUnknownVariable);
  EXPECT_EQ(entry(kvo::kServiceLookupVariable)(nullptr), kvo::host::kUnknownVariable);
  EXPECT_TRUE(p.Names().empty());
  // Refused calls are still logged, with an empty name in place of the null pointer.
  ASSERT_EQ(p.Calls().size(), 2u);
  EXPECT_EQ(p.Calls()[0].name, "");
  // The refused registration took no id: the first real name still gets 1.
  EXPECT_EQ(entry(kvo::kServiceRegisterVariable)("A"), 1);
  p.Reset();
}

}  // namespace
