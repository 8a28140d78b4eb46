// The x86 gauges loaded by the gauge host, bound through their manifest to
// the recording SimBus.dll in its private assembly folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gauge/host_records.h"
#include "gauge_host.h"
#include "gauge_variants.h"
#include "panel_services.h"
#include "recorder_link.h"

namespace {

using kvo::host::GaugeHost;
using kvo::host::PanelServices;
using kvo::host::RecorderLink;

// Copies the value out with memcpy instead of casting the address, so a field can be read at any
// byte offset whatever its alignment.
template <class T>
T Read(const void* base, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
  return v;
}

// The range is half open: AllZero(header, 48, 84) covers bytes 48 to 83 and leaves the field at 84
// to the Read that follows it.
bool AllZero(const void* base, std::size_t from, std::size_t to) {
  const auto* p = static_cast<const std::uint8_t*>(base);
  for (std::size_t i = from; i < to; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Lays out six 32-bit words: 24, 1, kind, 0, id, data. The first word stays 24 whatever length is.
// A shorter length cuts bytes from the end, so 23 drops the last byte of data; a longer one adds
// zeros.
std::vector<std::uint8_t> EventRecord(std::uint32_t id, std::int32_t data, std::uint32_t kind = 4,
                                      std::size_t length = 24) {
  const std::uint32_t words[6] = {24, 1, kind, 0, id, static_cast<std::uint32_t>(data)};
  std::vector<std::uint8_t> bytes(length);
  std::memcpy(bytes.data(), words, length < sizeof words ? length : sizeof words);
  return bytes;
}

// The panel services are one instance for the whole process, so SetUp clears them before the gauge
// loads. The recorder attaches after the load, because it is the gauge that brings SimBus.dll into
// the process, and is then reset so that a test's call list starts empty.
class GaugeInHost : public ::testing::TestWithParam<GaugeUnderTest> {
 protected:
  void SetUp() override {
    PanelServices::Instance().Reset();
    ASSERT_TRUE(host_.Load(GetParam().dll)) << host_.Error();
    ASSERT_TRUE(recorder_.Attach()) << "the gauge did not bind to the recording SimBus.dll";
    recorder_.Reset();
  }

  // Start and code 4, with the banner captured.
  std::string StartAndInit() {
    ::testing::internal::CaptureStdout();
    host_.Start();
    host_.Init();
    // Also ends the capture: gtest allows one stdout capture at a time, and some tests start the
    // gauge twice.
    return ::testing::internal::GetCapturedStdout();
  }

  // Builds the nine calls of a start: the open, a map and an add for each of three events, the
  // priority and the dispatch. The handle is passed as the recorder prints it, "session" after a
  // good open and "null" after a failed one.
  std::vector<std::string> ExpectedStart(const std::string& handle) const {
    const auto& g = GetParam();
    std::vector<std::string> calls = {"SimBus_Open(out,\"KVOGauge\",0x0,0,0x0,0)"};
    for (int i = 0; i < 3; ++i) {
      calls.push_back("SimBus_MapClientEventToSimEvent(" + handle + "," + std::to_string(i) + ",\"" +
                      g.events[i] + "\")");
      calls.push_back("SimBus_AddClientEventToNotificationGroup(" + handle + ",0," + std::to_string(i) + ",1)");
    }
    calls.push_back("SimBus_SetNotificationGroupPriority(" + handle + ",0,10000000)");
    calls.push_back("SimBus_CallDispatch(" + handle + ",proc,0x0)");
    return calls;
  }

  // An unregistered variable reads as -1e9, so it can't be mistaken for one that is registered and
  // still 0.
  double Value(int variable) const {
    return PanelServices::Instance().Value(GetParam().variables[variable]).value_or(-1e9);
  }
  std::uint64_t Writes(int variable) const {
    return PanelServices::Instance().Writes(GetParam().variables[variable]);
  }

  GaugeHost host_;
  RecorderLink recorder_;
};

TEST_P(GaugeInHost, BindsToSimBusInItsPrivateAssemblyFolder) {
  const std::string suffix = "\\SimVendor.SimHost.SimBus\\SimBus.dll";
  // Must stop the test here: with a shorter path the unsigned subtraction below would wrap and
  // substr would throw.
  ASSERT_GE(recorder_.Path().size(), suffix.size());
  EXPECT_EQ(recorder_.Path().substr(recorder_.Path().size() - suffix.size()), suffix);
  // No copy beside the host that the loader could have fallen back to.
  EXPECT_EQ(GetFileAttributesA("SimBus.dll"), INVALID_FILE_ATTRIBUTES);
}

TEST_P(GaugeInHost, ExportRecordsByteForByte) {
  const auto* imports = host_.Imports();
  // The 15 bytes after 0x0F are zero too. The check comes before Start and Init, so it sees the
  // record as loading left it.
  const std::uint8_t importsAtLoad[16] = {0x0F, 0, 0, 0};
  EXPECT_EQ(std::memcmp(imports, importsAtLoad, 16), 0);

  const auto* linkage = host_.Linkage();
  const auto base = reinterpret_cast<std::uintptr_t>(host_.Module());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  // The records hold absolute addresses, so an address is good when it lies from the module's base
  // up to, but not including, base plus SizeOfImage.
  const auto inImage = [&](std::uint32_t address) {
    return address >= base && address < base + nt->OptionalHeader.SizeOfImage;
  };
  EXPECT_EQ(Read<std::uint32_t>(linkage, 0), 0x13u);
  EXPECT_TRUE(inImage(Read<std::uint32_t>(linkage, 4)));
  EXPECT_TRUE(inImage(Read<std::uint32_t>(linkage, 8)));
  EXPECT_NE(Read<std::uint32_t>(linkage, 4), Read<std::uint32_t>(linkage, 8));
  EXPECT_TRUE(AllZero(linkage, 12, 20));
  EXPECT_EQ(Read<std::uint32_t>(linkage, 20), 0x900u);
  const auto headerAddress = Read<std::uint32_t>(linkage, 24);
  EXPECT_TRUE(inImage(headerAddress));
  EXPECT_EQ(Read<std::uint32_t>(linkage, 28), 0u);

  const void* header = reinterpret_cast<const void*>(headerAddress);
  EXPECT_EQ(Read<std::uint32_t>(header, 0), 1000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(Read<std::uint32_t>(header, 4)), GetParam().gaugeName);
  // Offsets 12, 16 and so on to 36 are seven pointers, one for each routine the header offers.
  for (std::size_t offset = 12; offset <= 36; offset += 4) {
    EXPECT_TRUE(inImage(Read<std::uint32_t>(header, offset))) << "routine at " << offset;
  }
  EXPECT_EQ(Read<std::uint32_t>(header, 40), 0u);
  EXPECT_EQ(Read<std::uint32_t>(header, 44), 32u);
  EXPECT_TRUE(AllZero(header, 48, 84));
  EXPECT_TRUE(inImage(Read<std::uint32_t>(header, 84)));
  EXPECT_TRUE(AllZero(header, 88, 204));
  EXPECT_EQ(std::memcmp(static_cast<const std::uint8_t*>(header) + 204, GetParam().guid, 16), 0);

  const auto listAddress = Read<std::uint32_t>(header, 8);
  ASSERT_TRUE(inImage(listAddress));
  // Two steps lead to the element: offset 8 of the header gives the list, and the list's first
  // entry gives the element. Each address is asserted before it is followed, since reading through
  // a bad one would end the whole run. The element in turn points back to the header at offset 32.
  const void* element = reinterpret_cast<const void*>(Read<std::uint32_t>(reinterpret_cast<const void*>(listAddress), 0));
  ASSERT_TRUE(inImage(reinterpret_cast<std::uintptr_t>(element)));
  EXPECT_EQ(Read<std::uint32_t>(element, 0), 0u);
  EXPECT_EQ(Read<std::uint32_t>(element, 4), 4096u);
  EXPECT_TRUE(AllZero(element, 8, 32));
  EXPECT_EQ(Read<std::uint32_t>(element, 32), headerAddress);
  EXPECT_TRUE(AllZero(element, 36, 48));
  EXPECT_EQ(Read<std::uint32_t>(element, 48), 0x2024u);
}

TEST_P(GaugeInHost, RoutinesReachTheHostThroughTheTableStoredLast) {
  StartAndInit();
  host_.UseTable(1);
  // Drops the calls made during start and init, so that the seven below are counted from zero.
  PanelServices::Instance().ClearCalls();
  const kvo::GaugeHeader* h = host_.Header();
  const auto element = reinterpret_cast<std::uintptr_t>(*h->elementList);
  h->routine1();
  h->routine2(UINTPTR_MAX);
  h->routine3();
  h->routine4();
  h->routine5(0xFFFFFFFEu);
  h->routine6();
  h->routine7();
  const auto& calls = PanelServices::Instance().Calls();
  ASSERT_EQ(calls.size(), 7u);
  // Routine n reaches entry 19 + n up to the sixth; the seventh skips 26 and goes to 27.
  const int entries[7] = {20, 21, 22, 23, 24, 25, 27};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(calls[i].table, 1);
    EXPECT_EQ(calls[i].entry, entries[i]);
    EXPECT_EQ(calls[i].element, element);
  }
  EXPECT_EQ(calls[1].argument, std::uint64_t{UINTPTR_MAX});  // all 32 bits of an x86 pointer
  // The recorded argument is compared as an unsigned value: 0xFFFFFFFE must arrive zero-extended,
  // not as a 64-bit -2.
  EXPECT_EQ(calls[4].argument, 0xFFFFFFFEu);

  // The panel callback follows the table too.
  host_.UseTable(0);
  PanelServices::Instance().ClearCalls();
  host_.Step();
  // The list is not fetched again: calls must show the services' live list, as a copy would still
  // hold the seven earlier entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].table, 0);
  EXPECT_EQ(calls[1].table, 0);
}

TEST_P(GaugeInHost, StartCallsSimBusInOrderAndPrintsTheBanner) {
  EXPECT_EQ(StartAndInit(), "\n KVO Gauge Connected...");
  EXPECT_EQ(recorder_.Calls(), ExpectedStart("session"));
  host_.Stop();
  EXPECT_EQ(recorder_.Calls().back(), "SimBus_Close(session)");
  // Nine calls from the start and the one close, so stopping adds nothing else.
  EXPECT_EQ(recorder_.Calls().size(), 10u);
}

TEST_P(GaugeInHost, ClosedSessionTakesNoRecordsIntoTheNextStart) {
  StartAndInit();
  host_.Stop();
  EXPECT_EQ(recorder_.Deliver(EventRecord(1, 8192)), -1);
  StartAndInit();
  host_.Step();
  // The services are not reset between the two starts, so zero writes covers the first session as
  // well.
  EXPECT_EQ(Writes(0), 0u) << "a record given after the close reached the next session";
  EXPECT_EQ(recorder_.Deliver(EventRecord(1, 0)), 1);
  host_.Step();
  // (0 + 16383) / 327.66 is 50 on paper but falls just below it in double arithmetic, and
  // EXPECT_EQ compares exactly.
  EXPECT_EQ(Value(0), 49.99999999999999);
}

TEST_P(GaugeInHost, FailedOpenPrintsNothingAndNeverWritesAVariable) {
  recorder_.SetOpenResult(static_cast<std::int32_t>(0x80004005));
  EXPECT_EQ(StartAndInit(), "");
  // The gauge goes through the whole start sequence even though the open failed, now with a null
  // handle.
  EXPECT_EQ(recorder_.Calls(), ExpectedStart("null"));
  EXPECT_EQ(recorder_.Deliver(EventRecord(0, 8192)), -1);
  for (int i = 0; i < 5; ++i) host_.Step();
  EXPECT_EQ(Writes(0), 0u);
  EXPECT_EQ(Writes(1), 0u);
  EXPECT_EQ(Value(0), 0.0);  // registered, never written
  host_.Stop();
  EXPECT_EQ(recorder_.Calls().back(), "SimBus_Close(null)");
}

// Each row delivers its records, runs one panel step and then compares values and write counts;
// the counts run on from row to row. A reading is (raw + 16383) / 327.66, so 8192 gives 24575 /
// 327.66, about 75.0015. Event 0 drives both variables, 1 the first and 2 the second. Two records
// before one step cause a single write, with the later value. Raw -16384 gives -1 / 327.66, so the
// result is not clamped at 0. Kind 1 and id 3 are delivered but change nothing.
TEST_P(GaugeInHost, EventsBecomeVariables) {
  StartAndInit();
  struct Step {
    std::vector<std::vector<std::uint8_t>> records;
    double v1, v2;
    std::uint64_t writes1, writes2;
  };
  const Step steps[] = {
      {{}, 0, 0, 0, 0},
      {{EventRecord(0, 8192)}, 75.00152597204419, 75.00152597204419, 1, 1},
      {{}, 75.00152597204419, 75.00152597204419, 1, 1},  // published once
      {{EventRecord(1, 100), EventRecord(1, -16383)}, 0, 75.00152597204419, 2, 1},
      {{EventRecord(2, 16383)}, 0, 99.99999999999999, 2, 2},
      {{EventRecord(2, -16384)}, 0, -0.0030519440883843008, 2, 3},
      {{EventRecord(1, 0, 1), EventRecord(3, 5)}, 0, -0.0030519440883843008, 2, 3},
      // The simulator's library hands over whole records, and its size is not
      // used: an event record whose size says 23 bytes is read all the same.
      {{EventRecord(1, 5, 4, 23)}, (5 + 16383) / 327.66, -0.0030519440883843008, 3, 3},
  };
  int n = 0;
  for (const auto& s : steps) {
    for (const auto& r : s.records) EXPECT_EQ(recorder_.Deliver(r), 1);
    host_.Step();
    EXPECT_EQ(Value(0), s.v1) << "step " << n;
    EXPECT_EQ(Value(1), s.v2) << "step " << n;
    EXPECT_EQ(Writes(0), s.writes1) << "step " << n;
    EXPECT_EQ(Writes(1), s.writes2) << "step " << n;
    ++n;
  }
}

// Runs every test once per gauge, named after its DLL without the extension, because gtest accepts
// no dot in a test name.
INSTANTIATE_TEST_SUITE_P(X86, GaugeInHost, ::testing::ValuesIn(kGaugesUnderTest),
                         [](const auto& info) { return GaugeTestName(info.param); });

}  // namespace
