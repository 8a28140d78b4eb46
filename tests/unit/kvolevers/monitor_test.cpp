// kvolevers monitor without a network: the command line's refusals, the
// configuration it writes for the client, and what it makes of the records
// the client hands it (the gauge's levers, its reading of event records, its
// per cent to the last bit).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gauge/simbus_record.h"
#include "tools/kvolevers/kvolevers_cli.h"
#include "tools/kvolevers/lever_monitor.h"
#include "tools/kvolevers/monitor_options.h"

namespace {

using kvolevers::LeverChange;
using kvolevers::LeverMonitor;

// A refusal returns no options and explains itself in err. Parsing alone decides here: no
// connection is tried, so the cases need no server.
TEST(MonitorArguments, RefusesWhatCannotBeUsedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // The port must be digits only, within 1 to 65535: a sign, a trailing letter and a service name
  // are refused, and so is 000500000, whose value is too large despite the leading zeros. An IPv6
  // address needs brackets because its own colons would hide where the port begins, and brackets
  // around an IPv4 address or a name are refused in turn.
  const Case cases[] = {
      {{}, "monitor needs --connect HOST:PORT"},
      {{"--profile", "KVOLevers.ini"}, "monitor needs --connect HOST:PORT"},
      {{"--connect"}, "--connect needs a value"},
      {{"--connect", "127.0.0.1"}, "give HOST:PORT"},
      {{"--connect", "127.0.0.1:"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:0"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:65536"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:-5"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:+5"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:50x"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:http"}, "the port must be a number from 1 to 65535"},
      {{"--connect", "127.0.0.1:000500000"}, "the port must be a number from 1 to 65535"},
      {{"--connect", ":500"}, "the host must be an IPv4 address or a host name"},
      {{"--connect", "::1:500"}, "an IPv6 address goes in brackets"},
      {{"--connect", "[::1]"}, "a port must follow the address"},
      {{"--connect", "[::1]500"}, "a port must follow the address"},
      {{"--connect", "[::1:500"}, "the IPv6 address has no closing ]"},
      {{"--connect", "[]:500"}, "is not an IPv6 address"},
      {{"--connect", "[127.0.0.1]:500"}, "is not an IPv6 address"},
      {{"--connect", "[fe80::1%]:500"}, "is not an IPv6 address"},
      // The host goes into a configuration file: nothing that could start a
      // line, a section or a comment there, nor a path.
      {{"--connect", "host\r\nPort=1:500"}, "the host must be an IPv4 address or a host name"},
      {{"--connect", "[sim]:500"}, "is not an IPv6 address"},
      {{"--connect", "sim;x:500"}, "the host must be an IPv4 address or a host name"},
      {{"--connect", "-sim:500"}, "the host must be an IPv4 address or a host name"},
      {{"--connect", "..\\sim:500"}, "the host must be an IPv4 address or a host name"},
      {{"--connect", "127.0.0.1:500", "--count", "0"}, "--count takes a whole number of lever events, 1 or more"},
      {{"--connect", "127.0.0.1:500", "--count", "-1"}, "--count takes a whole number"},
      {{"--connect", "127.0.0.1:500", "--count", "ten"}, "--count takes a whole number"},
      {{"--connect", "127.0.0.1:500", "--count"}, "--count needs a value"},
      {{"--connect", "127.0.0.1:500", "--csv="}, "--csv needs a file"},
      {{"--connect", "127.0.0.1:500", "--profile="}, "--profile needs a file"},
      {{"--connect", "127.0.0.1:500", "--connect", "127.0.0.1:501"}, "--connect given twice"},
      {{"--connect", "127.0.0.1:500", "--lever", "Throttle1"}, "unknown option --lever for monitor"},
      {{"--connect", "127.0.0.1:500", "-x"}, "unknown option -x for monitor"},
      {{"--connect", "127.0.0.1:500", "KVOLevers.ini"}, "KVOLevers.ini is one too many"},
  };
  for (const Case& c : cases) {
    std::string err;
    const auto options = kvolevers::ParseMonitorArgs(c.args, err);
    // The arguments joined into one text, used only to show which case failed.
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_FALSE(options.has_value()) << shown;
    // Each refusal carries three things: the tool's name as a prefix, the reason, and the
    // monitor's own usage.
    EXPECT_NE(err.find(std::string("kvolevers: ")), std::string::npos) << shown;
    EXPECT_NE(err.find(c.reason), std::string::npos) << shown << "\n" << err;
    EXPECT_NE(err.find("usage: kvolevers monitor"), std::string::npos) << shown;
  }
}

TEST(MonitorArguments, TakesEveryFormOfEndpointAndOption) {
  struct Case {
    std::vector<std::string> args;
    const char* host;
    bool ipv6;
    unsigned port;
  };
  // The brackets belong to the notation and not to the address, so Host comes back without them,
  // while a zone such as %eth0 stays part of it. Both ends of the port range, 1 and 65535, are
  // accepted.
  const Case cases[] = {
      {{"--connect", "127.0.0.1:500"}, "127.0.0.1", false, 500},
      {{"--connect=10.1.2.3:65535"}, "10.1.2.3", false, 65535},
      {{"--connect", "panel-pc.local:1"}, "panel-pc.local", false, 1},
      {{"--connect", "[::1]:500"}, "::1", true, 500},
      {{"--connect", "[fe80::1%eth0]:500"}, "fe80::1%eth0", true, 500},
      {{"--connect", "[::ffff:127.0.0.1]:8080"}, "::ffff:127.0.0.1", true, 8080},
  };
  for (const Case& c : cases) {
    std::string err;
    const auto options = kvolevers::ParseMonitorArgs(c.args, err);
    ASSERT_TRUE(options.has_value()) << c.args[0] << "\n" << err;
    EXPECT_EQ(options->Endpoint.Host, c.host);
    EXPECT_EQ(options->Endpoint.IPv6, c.ipv6);
    EXPECT_EQ(options->Endpoint.Port, c.port);
    // 0 means that --count was not given. It cannot be mistaken for a user's value, since --count
    // 0 is refused.
    EXPECT_EQ(options->Count, 0u);
    EXPECT_TRUE(err.empty()) << err;
  }
  std::string err;
  // The options may come in any order and in either form, with a space or with an equals sign. The
  // blank in the profile's name stays, because each argument arrives as one string.
  const auto all = kvolevers::ParseMonitorArgs(
      {"--profile", "my levers.ini", "--csv=out.csv", "--count", "12", "--connect", "sim:7"}, err);
  ASSERT_TRUE(all.has_value()) << err;
  EXPECT_EQ(all->Profile, "my levers.ini");
  EXPECT_EQ(all->Csv, "out.csv");
  EXPECT_EQ(all->Count, 12u);
  EXPECT_EQ(all->Endpoint.Shown, "sim:7");
  // --help wins over an endpoint that would be refused for its missing port, so a user with a
  // wrong command line can still reach the usage.
  const auto help = kvolevers::ParseMonitorArgs({"--connect", "x", "--help"}, err);
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->Help);
}

TEST(MonitorArguments, TheMainUsageNamesTheMonitor) {
  std::string out, err;
  EXPECT_EQ(kvolevers::RunKvolevers({"--help"}, out, err), kvolevers::kStatusOk);
  EXPECT_NE(out.find("monitor --connect HOST:PORT"), std::string::npos) << out;
}

// Builds the bytes of one event record as the client would hand them over. The header states the
// record's full size, and the default kind is the one OnRecord accepts as an event; another kind
// makes a record that differs in nothing else. The struct is copied into plain bytes because
// OnRecord takes a pointer and a length.
std::vector<unsigned char> EventRecord(std::uint32_t eventId, std::int32_t data, std::uint32_t kind = 4) {
  kvo::SimBusEventRecord record{{sizeof(kvo::SimBusEventRecord), 4, kind}, 0, eventId, data};
  std::vector<unsigned char> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// An empty profile gives two throttles and three events: id 0 moves both levers, ids 1 and 2 move
// one each. A single lever's slot is thus one less than its event id here, and mixing up the two
// would move the wrong lever.
TEST(LeverMonitorRecords, WithoutAProfileHoldsWhatKvoleversHoldsWithoutOne) {
  LeverMonitor monitor{kvo::LeverProfile{}};
  const kvo::LeverLayout& layout = monitor.Layout();
  ASSERT_EQ(layout.EventCount, 3);
  EXPECT_STREQ(layout.Events[0].SimEvent, "AXIS_THROTTLE_SET");
  EXPECT_STREQ(layout.Events[1].SimEvent, "AXIS_THROTTLE1_SET");
  EXPECT_STREQ(layout.Events[2].SimEvent, "AXIS_THROTTLE2_SET");
  ASSERT_EQ(monitor.Levers().size(), 2u);
  EXPECT_EQ(monitor.Levers()[0].Held.Name, "Throttle1");
  EXPECT_EQ(monitor.Levers()[1].Held.Name, "Throttle2");
  // No value rather than 0 before the first event, since 0 is a real axis position.
  EXPECT_FALSE(monitor.Levers()[0].Axis.has_value());

  std::vector<LeverChange> changes;
  // Id 0 addresses all throttles, so this one record must yield two changes, in slot order.
  auto all = EventRecord(0, 8192);
  EXPECT_TRUE(monitor.OnRecord(all.data(), static_cast<std::uint32_t>(all.size()), 1.5, changes));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Slot, 0);
  EXPECT_EQ(changes[1].Slot, 1);
  EXPECT_EQ(changes[0].Axis, 8192);
  // The two-lever gauges' conversion, bit for bit.
  EXPECT_EQ(changes[0].Percent, kvo::LeverPercent(8192));
  // The time of 1.5 seconds is printed with three decimals, while the per cent keeps all its
  // digits through ExactText, so a log can be compared exactly with the conversion.
  EXPECT_EQ(kvolevers::PlainLine(monitor, changes[0]),
            "1.500 Throttle1 axis=8192 percent=" + kvolevers::ExactText(kvo::LeverPercent(8192)));
  EXPECT_EQ(kvolevers::CsvLine(monitor, changes[1]),
            "1.500,Throttle2,8192," + kvolevers::ExactText(kvo::LeverPercent(8192)));

  // Emptied so that the size checked below counts the second record's changes alone.
  changes.clear();
  auto two = EventRecord(2, -16384);
  EXPECT_TRUE(monitor.OnRecord(two.data(), static_cast<std::uint32_t>(two.size()), 2, changes));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Slot, 1);
  EXPECT_EQ(*monitor.Levers()[1].Axis, -16384);  // stored unchanged, as the gauge does
  // The other throttle keeps the position from the first record: an event for one lever leaves the
  // rest as they were.
  EXPECT_EQ(*monitor.Levers()[0].Axis, 8192);
}

TEST(LeverMonitorRecords, IgnoresWhatTheGaugeIgnores) {
  LeverMonitor monitor{kvo::LeverProfile{}};
  std::vector<LeverChange> changes;
  // The default layout ends at id 2, so 3 is the first id that belongs to no event.
  auto unknown = EventRecord(3, 100);
  // The id is a valid one, which leaves the kind as the only ground for ignoring this record.
  auto exception = EventRecord(1, 100, kvo::kRecordKindException);
  auto shortRecord = EventRecord(1, 100);
  EXPECT_FALSE(monitor.OnRecord(unknown.data(), 24, 0, changes));
  EXPECT_FALSE(monitor.OnRecord(exception.data(), 24, 0, changes));
  // The record itself is complete, but the length passed is one byte short of its 24. OnRecord
  // must go by that length, since reading further would leave the buffer it was told of.
  EXPECT_FALSE(monitor.OnRecord(shortRecord.data(), 23, 0, changes));
  EXPECT_FALSE(monitor.OnRecord(nullptr, 24, 0, changes));
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(monitor.Levers()[0].Axis.has_value());
}

TEST(LeverMonitorRecords, AProfilesLeversAndCalibrationAreTheGauges) {
  // Mixture stands before Throttle on purpose: ids and slots follow the order of the keys in
  // [Levers], not a fixed order of kinds. The mixtures get ids 0 to 2 and slots 0 and 1, then the
  // throttle gets ids 3 and 4 and slot 2.
  const kvolevers::ProfileFile file = kvolevers::ProfileFromBytes(
      "test.ini", "[Levers]\nMixture=2\nThrottle=1\n[Mixture2]\nMin=-15000\nMax=15000\nReverse=20\n");
  LeverMonitor monitor{file.Parsed.Profile};
  const kvo::LeverLayout& layout = monitor.Layout();
  // The gauge's order: the kinds as [Levers] lists them.
  ASSERT_EQ(layout.EventCount, 5);
  const char* expected[] = {"AXIS_MIXTURE_SET", "AXIS_MIXTURE1_SET", "AXIS_MIXTURE2_SET", "AXIS_THROTTLE_SET",
                            "AXIS_THROTTLE1_SET"};
  for (int id = 0; id < 5; ++id) EXPECT_STREQ(layout.Events[id].SimEvent, expected[id]) << id;
  ASSERT_EQ(monitor.Levers().size(), 3u);
  EXPECT_EQ(monitor.Levers()[1].Held.Name, "Mixture2");

  std::vector<LeverChange> changes;
  auto mix2 = EventRecord(2, -12000);
  EXPECT_TRUE(monitor.OnRecord(mix2.data(), 24, 0, changes));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Slot, 1);
  const auto lever = kvolevers::FindLever(file.Parsed.Profile, "Mixture2");
  ASSERT_TRUE(lever.has_value());
  // Reverse takes 20 per cent of the 30000 travel, so the detent lies at -9000 and -12000 gives
  // -3000 / 6000 = -50 per cent. The plain division would give about 13.4, and the next check uses
  // that gap to prove that the calibration was applied.
  EXPECT_EQ(changes[0].Percent, kvo::ConvertLever(-12000, lever->Calibration));
  EXPECT_NE(changes[0].Percent, kvo::LeverPercent(-12000));
  // Id 3 addresses all throttles, but this profile has one, so a single change comes back, for
  // slot 2 after the two mixtures.
  auto thr = EventRecord(3, 0);
  changes.clear();
  EXPECT_TRUE(monitor.OnRecord(thr.data(), 24, 0, changes));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Slot, 2);
}

// With a width of 9 the middle mark takes one cell and leaves four on each side. The filled cells
// grow from the middle towards the side of the axis value, so full travel fills all four.
TEST(LeverMonitorDisplay, ABarShowsTheInputAroundTheMiddle) {
  kvolevers::MonitoredLever lever;
  lever.Held.Name = "Throttle1";
  EXPECT_EQ(kvolevers::BarLine(lever, 9), "Throttle1  [....|....]  no input yet");
  lever.Axis = 16383;
  lever.Percent = 100;
  EXPECT_EQ(kvolevers::BarLine(lever, 9), "Throttle1  [....|####]  axis  16383  per cent  100.00");
  lever.Axis = -16383;
  // The bar follows the axis and not the per cent: it is full to the left although the per cent is
  // 0.
  lever.Percent = 0;
  EXPECT_EQ(kvolevers::BarLine(lever, 9), "Throttle1  [####|....]  axis -16383  per cent    0.00");
  // Percent still holds 0 from the step before, and the line prints it as stored: BarLine shows
  // the lever's fields and does not convert the axis again.
  lever.Axis = 0;
  EXPECT_EQ(kvolevers::BarLine(lever, 9), "Throttle1  [....|....]  axis      0  per cent    0.00");
}

}  // namespace
