// kvolevers as a user runs it: the README's worked example to the last bit,
// every message of the parser as the checker prints it, the exit statuses,
// the table's marks, and the command line's refusals. Runs natively and
// under Wine; the profiles are written into the test's working folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/kvolevers/kvolevers_cli.h"
#include "tools/kvolevers/lever_table.h"

namespace {

// One run of the tool as a shell would see it: the exit status and both output streams, each kept
// whole so that a test can compare it byte for byte.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Calls the tool's entry point inside the test process, without starting a program. args begins
// with the command, not with a program name, and out and err start empty on each call, so text
// from an earlier run cannot satisfy a later check.
Outcome Kvolevers(const std::vector<std::string>& args) {
  Outcome run{};
  run.status = kvolevers::RunKvolevers(args, run.out, run.err);
  return run;
}

// Binary mode keeps each newline one byte on Windows too, which the size limit test counts on, and
// truncation drops what an earlier test left under the same name. The flush is inside the
// assertion because a failed write may show only there. ASSERT_TRUE needs a function returning
// void and leaves only this helper: the calling test goes on.
void WriteProfile(const std::string& name, const std::string& text) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.flush()) << name;
}

// The newlines on both sides make this a match of a whole line, so a longer line that contains the
// wanted text does not count. The newline put before the text lets its first line match; a last
// line without its own newline is not found.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The README's worked example.
const char* const kWorked =
    "[Levers]\nThrottle=2\nPropeller=2\n\n"
    "[Throttle]\nMin=-15000\nMax=15000\nDeadZoneLow=5\nDeadZoneHigh=5\nReverse=20\n\n"
    "[Propeller]\nCurve=2\n\n"
    "[Propeller2]\nInvert=1\n";

// The throttles travel 30000, so the 5 per cent dead zones end at -13500 and 13500, and Reverse
// takes 20 per cent of the 27000 between them, which puts the detent at -8100. Axis -12000 then
// gives -3900 / 5400 = -72.2 per cent, and 6000 gives 14100 / 21600 = 65.3.
TEST(KvoleversConvert, GivesTheReadmesWorkedExampleToTheLastBit) {
  WriteProfile("worked.ini", kWorked);
  struct Case {
    const char* lever;
    const char* axis;
    const char* expected;
  };
  // Curve=2 squares the share of the travel: 8192 is 24575 / 32766 = 0.750015, squared 56.25 per
  // cent. Propeller2 is turned round before the curve, so it squares 0.249985 and gives 6.25, not
  // 100 less 56.25. The row with a small p shows that lever names match without regard to case.
  const Case cases[] = {
      {"Throttle1", "-16383", "-100"},  {"Throttle2", "-15000", "-100"},
      {"Throttle1", "-12000", "-72.22222222222221"},
      {"Throttle2", "-8100", "0"},      {"Throttle1", "0", "37.5"},
      {"Throttle1", "6000", "65.27777777777779"},
      {"Throttle2", "14000", "100"},    {"Propeller1", "-16383", "0"},
      {"Propeller2", "-16383", "100"},  {"Propeller1", "0", "25"},
      {"Propeller2", "0", "25"},        {"Propeller1", "8192", "56.252288981352194"},
      {"propeller2", "8192", "6.249237037263811"},
      {"Propeller1", "16383", "100"},   {"Propeller2", "16383", "0"},
  };
  for (const Case& c : cases) {
    const Outcome run = Kvolevers({"convert", "worked.ini", "--lever", c.lever, "--axis", c.axis});
    EXPECT_EQ(run.status, 0) << c.lever << " " << c.axis << run.err;
    // Compared as text without a tolerance: a reordered sum in the conversion, or fewer printed
    // digits, changes the last places and fails here.
    EXPECT_EQ(run.out, std::string(c.expected) + "\n") << c.lever << " " << c.axis;
  }
}

// Without a [Throttle] section the range -16383 to 16383 maps straight onto 0 to 100, and nothing
// clamps the result: -16384 lies one step below the range and gives -1 / 32766, a small negative
// per cent. The 99.99999999999999 at the top is floating-point rounding and is expected as it
// stands.
TEST(KvoleversConvert, AnUncalibratedLeverIsTheTwoLeverGaugesDivision) {
  WriteProfile("plain.ini", "[Levers]\nThrottle=3\n");
  const char* const cases[][2] = {{"16383", "99.99999999999999"}, {"0", "49.99999999999999"},
                                  {"-16383", "0"}, {"-16384", "-0.0030519440883843008"}};
  for (const auto& c : cases) {
    const Outcome run = Kvolevers({"convert", "plain.ini", "--lever=Throttle3", "--axis=" + std::string(c[0])});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(c[1]) + "\n") << c[0];
  }
}

TEST(KvoleversCheck, PrintsTheLayoutTheEventIdsAndEachCalibration) {
  WriteProfile("worked.ini", kWorked);
  const Outcome run = Kvolevers({"check", "worked.ini"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The ids run on from one kind to the next, so the propellers start at 3 after the throttles' 0
  // to 2. Propeller2 shows how sections combine: Curve 2 comes from [Propeller], Invert 1 from its
  // own [Propeller2], and keys set in neither appear with their defaults.
  for (const char* line : {
           "profile worked.ini: throttle 2, propeller 2",
           "  0 AXIS_THROTTLE_SET: Throttle1 Throttle2",
           "  2 AXIS_THROTTLE2_SET: Throttle2",
           "  3 AXIS_PROPELLER_SET: Propeller1 Propeller2",
           "  5 AXIS_PROPELLER2_SET: Propeller2",
           "  Throttle1 Eng1_ThrPos: Min -15000, Max 15000, DeadZoneLow 5, DeadZoneHigh 5, Reverse 20, Curve 1, Invert 0",
           "  Propeller2 Prop2_LeverPos: Min -16383, Max 16383, DeadZoneLow 0, DeadZoneHigh 0, Reverse 0, Curve 2, Invert 1",
           "trace: off",
           "no issues",
       }) {
    EXPECT_TRUE(HasLine(run.out, line)) << line << "\n--- in ---\n" << run.out;
  }
  EXPECT_EQ(run.out.find("AXIS_MIXTURE"), std::string::npos);
}

// Every kind of message the parser has, each through the checker with its
// line number, as the gauge writes it after its tag.
TEST(KvoleversCheck, ShowsEachParserMessageWithItsLineAndAnswersOne) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"[Levers]\nThrottle=2\n[Throttle]\nCurve=abc\n", "p.ini:4: Curve=abc: not a number"},
      {"[Levers]\nThrottle=2\n[Throttle]\nMin=1.5\n", "p.ini:4: Min=1.5: not a whole number"},
      {"[Levers]\nThrottle=2\n[Throttle]\nReverse=95\n", "p.ini:4: Reverse=95: above 90, 90 used"},
      {"[Levers]\nThrottle=2\n[Throttle]\nCurve=0\n", "p.ini:4: Curve=0: below 0.1, 0.1 used"},
      {"[Levers]\nThrottle=9\n", "p.ini:2: Throttle=9: above 4, 4 used"},
      {"[Levers]\n[Flaps]\n", "p.ini:2: unknown section [Flaps]"},
      {"[Levers]\n[Throttle5]\n", "p.ini:2: [Throttle5]: engines are 1 to 4"},
      {"[Levers]\n[Throttle\n", "p.ini:2: [Throttle: a section line must end with ']'"},
      {"[Levers]\nGear=1\n", "p.ini:2: unknown key Gear in [Levers]"},
      {"[Levers]\n[Mixture3]\nSpeed=1\n", "p.ini:3: unknown key Speed in [Mixture3]"},
      {"[Levers]\njust words\n", "p.ini:2: line without '=' outside a comment"},
      {"[Levers]\n=5\n", "p.ini:2: '=5': no key before '='"},
      {"Throttle=2\n[Levers]\n", "p.ini:1: Throttle=2: key before any section"},
      {"[Levers]\nThrottle=1\nThrottle=2\n", "p.ini:3: duplicate key Throttle in [Levers]: the later one applies"},
      {"[Levers]\n[Throttle2]\nCurve=2\nCurve=3\n",
       "p.ini:4: duplicate key Curve in [Throttle2]: the later one applies"},
      {"[Levers]\n[Throttle]\nMin=100\nMax=100\n",
       "p.ini:4: Min 100 in [Throttle] is not below Max 100 in [Throttle]: the defaults -16383 and 16383 apply"},
      {"[Throttle]\nCurve=2\n", "p.ini: no [Levers] section: the default of two throttles applies"},
      {"[Levers]\n[Debug]\nTrace=yes\n", "p.ini:3: Trace=yes: not a number"},
      {"[Levers]\n[Debug]\nLevel=2\n", "p.ini:3: unknown key Level in [Debug]"},
      {"[Levers]\n[Debug]\nTrace=1\nTrace=0\n", "p.ini:4: duplicate key Trace in [Debug]: the later one applies"},
  };
  for (const Case& c : cases) {
    WriteProfile("p.ini", c.text);
    const Outcome run = Kvolevers({"check", "p.ini"});
    // Even a value that was only clamped, or a key given twice, makes check answer 1.
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_TRUE(HasLine(run.out, c.line)) << c.line << "\n--- in ---\n" << run.out;
  }
  std::string many = "[Levers]\n";
  for (int i = 0; i < 105; ++i) many += "Gear=1\n";
  WriteProfile("p.ini", many);
  const Outcome run = Kvolevers({"check", "p.ini"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(HasLine(run.out, "p.ini:101: unknown key Gear in [Levers]")) << run.out;
  EXPECT_FALSE(HasLine(run.out, "p.ini:102: unknown key Gear in [Levers]"));
  EXPECT_TRUE(HasLine(run.out, "p.ini: and 5 further issues not listed")) << run.out;
}

TEST(KvoleversCheck, StatusZeroOneOrTwo) {
  WriteProfile("good.ini", "; nothing wrong\n[Levers]\nMixture=1\n[Debug]\nTrace=1\n");
  Outcome run = Kvolevers({"check", "good.ini"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(HasLine(run.out, "trace: on")) << run.out;
  EXPECT_TRUE(HasLine(run.out, "  0 AXIS_MIXTURE_SET: Mixture1")) << run.out;

  WriteProfile("issues.ini", "[Levers]\nMixture=1\n[Flaps]\n");
  EXPECT_EQ(Kvolevers({"check", "issues.ini"}).status, 1);

  // A file of this name left in the working folder would turn the case into a readable profile.
  std::remove("missing.ini");
  run = Kvolevers({"check", "missing.ini"});
  // 2 stands for a profile that could not be read, as against 1 for one that was read and has
  // issues; nothing goes to out.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "kvolevers: no profile at missing.ini\n");

  // One byte past what the gauge reads.
  WriteProfile("large.ini", "[Levers]\n" + std::string((1u << 20) - 9, ';') + "X");
  // The section line takes 9 bytes, so the semicolons fill the file to 1048576 and the X makes it
  // 1048577.
  run = Kvolevers({"check", "large.ini"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("larger than 1048576 bytes"), std::string::npos) << run.err;
  // A file of exactly the limit is still read. Its one long line starts with a semicolon and
  // counts as a comment, so no issue remains.
  WriteProfile("large.ini", "[Levers]\n" + std::string((1u << 20) - 9, ';'));
  EXPECT_EQ(Kvolevers({"check", "large.ini"}).status, 0);

  // A folder is not a profile.
  EXPECT_EQ(Kvolevers({"check", "."}).status, 2);
}

TEST(KvoleversCommandLine, UnknownCommandsAndOptionsGetTheUsageAndStatusTwo) {
  WriteProfile("worked.ini", kWorked);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Near misses are refused, not guessed at: --point is not taken as short for --points, 8191.5 is
  // not rounded, and Throttle3 fails because this profile sets two throttles.
  const Case cases[] = {
      {{}, "usage: kvolevers COMMAND"},
      {{"fly", "worked.ini"}, "unknown command fly"},
      {{"check", "worked.ini", "--csv"}, "unknown option --csv for check"},
      {{"table", "worked.ini", "--point", "3"}, "unknown option --point for table"},
      {{"table", "worked.ini", "--points"}, "--points needs a value"},
      {{"table", "worked.ini", "--points", "many"}, "--points takes 0 to 1000"},
      {{"table", "worked.ini", "--csv=1"}, "--csv takes no value"},
      {{"plot", "worked.ini"}, "plot needs -o FILE.svg"},
      {{"convert", "worked.ini", "--lever", "Throttle1"}, "convert needs --lever NAME and --axis VALUE"},
      {{"convert", "worked.ini", "--lever", "Throttle1", "--axis", "8191.5"}, "--axis takes a whole number"},
      {{"convert", "worked.ini", "--lever", "Throttle3", "--axis", "0"}, "the profile holds no lever Throttle3"},
      {{"convert", "worked.ini", "other.ini", "--lever", "Throttle1", "--axis", "0"}, "one profile at a time"},
      {{"check"}, "check needs the profile's file"},
  };
  for (const Case& c : cases) {
    const Outcome run = Kvolevers(c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_EQ(run.out, "") << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.says << "\n--- in ---\n" << run.err;
  }
  for (const char* command : {"check", "table", "plot", "convert"}) {
    // Help needs no profile, although check without one is refused in the cases above.
    const Outcome run = Kvolevers({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    // Searching backwards from position 0 can match only at the very start, so the output must
    // begin with this command's own usage.
    EXPECT_EQ(run.out.rfind("usage: kvolevers " + std::string(command), 0), 0u) << run.out;
  }
  EXPECT_EQ(Kvolevers({"--help"}).status, 0);
}

TEST(KvoleversTable, ListsTheMarksOfTheCalibrationAndSpacedPoints) {
  WriteProfile("worked.ini", kWorked);
  Outcome run = Kvolevers({"table", "worked.ini", "--lever", "Throttle2", "--points", "3", "--csv"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Rows rise by axis value and mix the calibration's marks with the three points asked for,
  // -8192, 0 and 8192, whose last column is empty. With the detent at -8100, -8192 gives -92 /
  // 5400 = -1.7 per cent and 8192 gives 16292 / 21600 = 75.4.
  EXPECT_EQ(run.out,
            "lever,variable,axis,percent,where\n"
            "Throttle2,Eng2_ThrPos,-16384,-100,\"axis low end\"\n"
            "Throttle2,Eng2_ThrPos,-15000,-100,\"Min\"\n"
            "Throttle2,Eng2_ThrPos,-13500,-100,\"low dead zone's edge\"\n"
            "Throttle2,Eng2_ThrPos,-8192,-1.7037037037037093,\"\"\n"
            "Throttle2,Eng2_ThrPos,-8100,0,\"detent\"\n"
            "Throttle2,Eng2_ThrPos,0,37.5,\"\"\n"
            "Throttle2,Eng2_ThrPos,8192,75.42592592592592,\"\"\n"
            "Throttle2,Eng2_ThrPos,13500,100,\"high dead zone's edge\"\n"
            "Throttle2,Eng2_ThrPos,15000,100,\"Max\"\n"
            "Throttle2,Eng2_ThrPos,16383,100,\"axis high end\"\n");
  run = Kvolevers({"table", "worked.ini"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Propeller2 (Prop2_LeverPos): "), std::string::npos);
  // Marks that fall on the same axis value share one row, here the default Max and the end of the
  // axis. The lever is inverted, hence 0 at the high end.
  EXPECT_NE(run.out.find("     16383 -> 0                   axis high end, Max"), std::string::npos) << run.out;
}

// A per cent wider than the label column (an uncalibrated lever's -16384)
// keeps one space before the label; every lever without a calibration has
// that row.
TEST(KvoleversTable, APerCentWiderThanTheColumnKeepsOneSpaceBeforeItsLabel) {
  WriteProfile("plain.ini", "[Levers]\nThrottle=1\n");
  const Outcome run = Kvolevers({"table", "plain.ini"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(HasLine(run.out, "    -16384 -> -0.0030519440883843008 axis low end")) << run.out;
  EXPECT_TRUE(HasLine(run.out, "    -16383 -> 0                   Min (default)")) << run.out;
}

TEST(KvoleversTable, MarksOfAnInvertedLeverCountFromMax) {
  kvo::LeverCalibration c;
  c.Calibrated = true;
  c.Min = -10000;
  c.Max = 10000;
  c.DeadZoneLow = 10;
  c.Reverse = 50;
  c.Invert = true;
  const kvolevers::LeverMarks m = kvolevers::MarksOf(c);
  // The travel runs down from Max: 10 per cent of 20000 puts the dead zone's edge at 8000, and
  // half of the remaining 18000 puts the detent at -1000. TravelLow is therefore the larger axis
  // value, so code using these marks cannot assume that low means smaller.
  EXPECT_EQ(m.TravelLow, 10000);
  EXPECT_EQ(m.TravelHigh, -10000);
  EXPECT_EQ(m.DeadZoneLowEdge, 8000);
  EXPECT_EQ(m.Detent, -1000);  // 10 + 50 * 90 / 100 = 55 per cent from Max
  // Ties the marks to the conversion: if either side changes its arithmetic alone, the detent no
  // longer gives 0 or the dead zone's edge no longer gives full reverse.
  EXPECT_EQ(kvo::ConvertLever(m.Detent, c), 0);
  EXPECT_EQ(kvo::ConvertLever(m.DeadZoneLowEdge, c), -100);
}

TEST(KvoleversPlot, WritesAnSvgWithALegendOfEveryLever) {
  WriteProfile("worked.ini", kWorked);
  // Removes an earlier plot, so that the file read below can only come from this run.
  std::remove("levers.svg");
  const Outcome run = Kvolevers({"plot", "worked.ini", "-o", "levers.svg"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream file("levers.svg", std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  const std::string svg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  for (const char* name : {"Throttle1 (Eng1_ThrPos)", "Throttle2 (Eng2_ThrPos)", "Propeller1 (Prop1_LeverPos)",
                           "Propeller2 (Prop2_LeverPos)", "Throttles of worked.ini", "Propellers of worked.ini"})
    EXPECT_NE(svg.find(name), std::string::npos) << name;
  // The profile has no mixture levers, so no chart of them may be drawn.
  EXPECT_EQ(svg.find("Mixtures"), std::string::npos);
}

}  // namespace
