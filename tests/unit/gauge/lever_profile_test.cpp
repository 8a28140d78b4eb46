// ParseLeverProfile: what each file gives, and what it reports, line by line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "gauge/lever_profile.h"

namespace kvo {

// Has to be in namespace kvo, where argument-dependent lookup from GoogleTest finds it. It prints
// an issue in the same form as the tables below write it.
void PrintTo(const ProfileIssue& issue, std::ostream* os) { *os << "{" << issue.Line << ", \"" << issue.Reason << "\"}"; }

// Shows a failed comparison as engine counts, kind order and only those calibrations that differ
// from the default, because the full table of every kind and engine would hide the difference.
void PrintTo(const LeverProfile& profile, std::ostream* os) {
  *os << "engines " << profile.Engines[0] << "," << profile.Engines[1] << "," << profile.Engines[2] << " order";
  for (LeverKind kind : profile.Order) *os << " " << LeverKindName(kind);
  for (int kind = 0; kind < kLeverKinds; ++kind) {
    for (int engine = 1; engine <= kMaxEngines; ++engine) {
      const LeverCalibration& c = profile.Of(static_cast<LeverKind>(kind), engine);
      // Calibrated is itself part of the comparison, so an entry set to the default numbers is
      // still printed. An uncalibrated entry with changed numbers is printed too, and marked as
      // such.
      if (!c.Calibrated && c == LeverCalibration{}) continue;
      *os << "; " << LeverKindName(static_cast<LeverKind>(kind)) << engine << (c.Calibrated ? "" : " (not calibrated)")
          << " " << c.Min << ".." << c.Max << " dead " << c.DeadZoneLow << "/" << c.DeadZoneHigh << " reverse "
          << c.Reverse << " curve " << c.Curve << (c.Invert ? " inverted" : "");
    }
  }
}

}  // namespace kvo

// The n-th allocation from the moment a FailAllocation is made throws, as
// the gauge's allocations do when memory runs out.
namespace {
// Counts down once per throwing allocation while above zero. The allocation that brings it to zero
// is the one that fails.
int allocationsBeforeFailure = 0;  // 0: none fails
// Stays set after the failure until the next FailAllocation clears it, so a test can tell a parse
// that met the failure from one that finished before it.
bool allocationFailed = false;

// Arms the countdown for the length of a scope. The counter belongs to the whole program, so the
// scope should hold the code under test and nothing else: an allocation by the test itself would
// be counted too.
class FailAllocation {
 public:
  // Counting starts at 1: FailAllocation(1) fails the very next allocation, while 0 would fail
  // none.
  explicit FailAllocation(int nth) {
    allocationsBeforeFailure = nth;
    allocationFailed = false;
  }
  // Disarms a countdown that has not run out, or a later allocation outside the scope, such as one
  // for an assertion's message, would throw.
  ~FailAllocation() { allocationsBeforeFailure = 0; }
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;
  bool Fired() const { return allocationFailed; }
};
}  // namespace

// Every form but the aligned ones, which nothing here uses, so that each
// block is freed as it was allocated. The nothrow forms never fail on
// purpose: their callers (a sort's scratch buffer) carry on without.
void* operator new(std::size_t size) {
  // With a start value of 3 the counter goes 3, 2, 1, 0 and the third call throws. At 0 the first
  // condition is false, so later calls succeed again: one failure for each FailAllocation, which
  // lets the code that handles it allocate.
  if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  // malloc may return null for size 0, whereas operator new must return a valid pointer, hence at
  // least one byte is requested.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted exactly once and can be
// made to fail as well.
void* operator new[](std::size_t size) { return operator new(size); }
// Reports a lack of memory by returning null, as its noexcept requires, and leaves the countdown
// untouched.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
// Out of line, or the optimiser sees free() meet a block from new and warns.
[[gnu::noinline]] static void Release(void* p) noexcept { std::free(p); }
// Every form of new above takes its block from malloc, so every form of delete has to end in free.
// The sized and nothrow variants ignore their extra argument.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

using kvo::LeverCalibration;
using kvo::LeverKind;
using kvo::LeverProfile;
using kvo::ParseLeverProfile;
using kvo::ProfileIssue;

// Short names that keep the case tables below readable.
constexpr LeverKind T = LeverKind::Throttle;
constexpr LeverKind P = LeverKind::Propeller;
constexpr LeverKind M = LeverKind::Mixture;

// The expected profile, as changes to the default one.
using Edit = std::function<void(LeverProfile&)>;

// The arguments are always in the order throttle, propeller, mixture, whatever order the file
// lists them in. A case without this edit expects the default of two throttles and no other lever.
Edit Engines(int throttles, int propellers, int mixtures) {
  return [=](LeverProfile& p) { p.Engines = {throttles, propellers, mixtures}; };
}

// Names all three kinds, including those with a count of 0. Without this edit the order is
// throttle, propeller, mixture. Kinds that [Levers] does not list follow the listed ones in that
// default order, so Mixture=1 alone gives M, T, P.
Edit Ordered(LeverKind first, LeverKind second, LeverKind third) {
  return [=](LeverProfile& p) { p.Order = {first, second, third}; };
}

// Replaces the whole calibration of the given engines, so a case has to name each field that
// differs from the default, Calibrated included. Engines count from 1 as in the file, hence the -
// 1 for the array index.
Edit Lever(LeverKind kind, std::vector<int> engines, LeverCalibration calibration) {
  return [=](LeverProfile& p) {
    for (int engine : engines) p.Calibration[static_cast<int>(kind)][engine - 1] = calibration;
  };
}

// A kind's section calibrates all four engines even if [Levers] enables fewer, so its cases expect
// the calibration on each of them.
const std::vector<int> kEvery{1, 2, 3, 4};

// One input text with everything expected from it. The edits are applied in order to a default
// LeverProfile, so an empty list means that the default must come out unchanged.
struct ParseCase {
  const char* what;
  std::string text;
  std::vector<Edit> profile;
  // The complete list in the expected order: an issue too many fails as surely as a missing one.
  // Lines count from 1, and 0 marks an issue that concerns the whole file.
  std::vector<ProfileIssue> issues;
};

// Names a failing case by its description instead of by the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class ParseLeverProfileTest : public ::testing::TestWithParam<ParseCase> {};

// Profile and issues are checked separately and without stopping, so a failing case shows both
// differences at once.
TEST_P(ParseLeverProfileTest, GivesProfileAndIssues) {
  const ParseCase& c = GetParam();
  LeverProfile expected;
  for (const Edit& edit : c.profile) edit(expected);
  const kvo::ParsedProfile parsed = ParseLeverProfile(c.text);
  EXPECT_EQ(parsed.Profile, expected);
  EXPECT_EQ(parsed.Issues, c.issues);
}

// Used to check that a long name is never cut in the middle of a character.
const std::string kUtf8E = "\xC3\xA9";  // e with an acute accent, two bytes

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Inputs that must be accepted without any issue. A section that sets at least one key marks its
// engines as calibrated, even with default values; an empty section does not. An engine's section
// is laid over its kind's: with Min=-10000 and Curve=2 in [Throttle] and Curve=3 in [Throttle2],
// engine 2 keeps the Min and takes Curve 3. An empty text gives two throttles silently, but a
// [Levers] without keys means no levers.
INSTANTIATE_TEST_SUITE_P(
    GoodFiles, ParseLeverProfileTest,
    ::testing::Values(
        ParseCase{"empty text: two throttles, nothing said", "", {}, {}},
        ParseCase{"a byte-order mark and blank lines: as empty", "\xEF\xBB\xBF\r\n  \n\t\n", {}, {}},
        ParseCase{"two throttles, no calibration", "[Levers]\nThrottle=2\n", {}, {}},
        ParseCase{"an empty [Levers]: no levers", "[Levers]\n", {Engines(0, 0, 0)}, {}},
        ParseCase{"carriage returns doubled or alone at the ends of lines are blanks",
                  "\r\r\n[Levers]\r\r\nThrottle=1\r\r\n\r\n\r\r\n\rPropeller=1\r",
                  {Engines(1, 1, 0)},
                  {}},
        ParseCase{"the example with CRLF and a byte-order mark: keys equal to the defaults still calibrate",
                  "\xEF\xBB\xBF[Levers]\r\nThrottle=4\r\nPropeller=2\r\nMixture=0\r\n\r\n[Throttle]\r\n"
                  "Min=-16383\r\nMax=16383\r\nDeadZoneLow=0\r\nDeadZoneHigh=0\r\nReverse=0\r\nCurve=1\r\nInvert=0\r\n",
                  {Engines(4, 2, 0), Lever(T, kEvery, {.Calibrated = true})},
                  {}},
        ParseCase{"order as [Levers] lists the kinds, the rest after",
                  "[Levers]\nMixture=1\nThrottle=2\n",
                  {Engines(2, 0, 1), Ordered(M, T, P)},
                  {}},
        ParseCase{"all three listed backwards", "[Levers]\nMixture=1\nPropeller=3\nThrottle=4",
                  {Engines(4, 3, 1), Ordered(M, P, T)}, {}},
        ParseCase{"names in any case, blanks around names, values and inside brackets",
                  "[ levers ]\n  propeller = 2 \n\tTHROTTLE\t=\t1\n[\tTHROTTLE ]\ncurve = 2\n",
                  {Engines(1, 2, 0), Ordered(P, T, M), Lever(T, kEvery, {.Calibrated = true, .Curve = 2})},
                  {}},
        ParseCase{"an engine's section overrides its kind's key by key",
                  "[Levers]\nThrottle=2\n[Throttle]\nMin=-10000\nCurve=2\n[Throttle2]\nCurve=3\nInvert=1\n",
                  {Lever(T, {1, 3, 4}, {.Calibrated = true, .Min = -10000, .Curve = 2}),
                   Lever(T, {2}, {.Calibrated = true, .Min = -10000, .Curve = 3, .Invert = true})},
                  {}},
        ParseCase{"an engine's own section alone, with default values",
                  "[Levers]\nPropeller=4\n[Propeller3]\nReverse=0\nInvert=0\n",
                  {Engines(0, 4, 0), Ordered(P, T, M), Lever(P, {3}, {.Calibrated = true})},
                  {}},
        ParseCase{"an engine's section beyond the count: kept, nothing said",
                  "[Levers]\nThrottle=1\n[Throttle4]\nCurve=2\n",
                  {Engines(1, 0, 0), Lever(T, {4}, {.Calibrated = true, .Curve = 2})},
                  {}},
        ParseCase{"engine sections with a blank before the number or a leading zero; Invert any non-zero",
                  "[Levers]\nMixture=2\n[ Mixture 2 ]\nInvert=5\n[mixture01]\nInvert=-1\n",
                  {Engines(0, 0, 2), Ordered(M, T, P), Lever(M, {1, 2}, {.Calibrated = true, .Invert = true})},
                  {}},
        ParseCase{"comment lines and blank lines",
                  "; comment\n# comment\n\n[Levers]\n  ; Throttle=3\n#Propeller=1\nThrottle=1\n",
                  {Engines(1, 0, 0)},
                  {}},
        ParseCase{"decimals, a plus sign, the ends of each range",
                  "[Levers]\nThrottle=+1\n[Throttle]\nDeadZoneLow=2.5\nDeadZoneHigh=+0.5\nReverse=12.25\n"
                  "Curve=0.1\nMin=-16384\nMax=+16383\n",
                  {Engines(1, 0, 0), Lever(T, kEvery,
                                           {.Calibrated = true, .Min = -16384, .Max = 16383, .DeadZoneLow = 2.5,
                                            .DeadZoneHigh = 0.5, .Reverse = 12.25, .Curve = 0.1})},
                  {}},
        ParseCase{"the other ends of each range",
                  "[Levers]\nMixture=4\n[Mixture]\nDeadZoneLow=45\nDeadZoneHigh=45\nReverse=90\nCurve=10\n",
                  {Engines(0, 0, 4), Ordered(M, T, P),
                   Lever(M, kEvery,
                         {.Calibrated = true, .DeadZoneLow = 45, .DeadZoneHigh = 45, .Reverse = 90, .Curve = 10})},
                  {}},
        ParseCase{"a [Levers] section given twice is one section",
                  "[Levers]\nThrottle=1\n[Throttle]\n[Levers]\nPropeller=2\n",
                  {Engines(1, 2, 0)},
                  {}}));

// Each bad line costs only itself. A number out of range is clamped and used, while a value that
// is no number is skipped and leaves an earlier one in force. Min and Max are compared after
// clamping and merging: -20000 and -30000 both become -16384, so a third issue follows and both
// defaults apply. That issue carries the later of the two lines, 5 when Max is on 4 and Min on 5.
// Quoted text is cut after 40 bytes, be it 40 digits or 20 two-byte characters.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, ParseLeverProfileTest,
    ::testing::Values(
        ParseCase{"values clamped into their ranges, and used",
                  "[Levers]\nThrottle=7\nPropeller=-1\n[Throttle]\nMin=-20000\nMax=99999999999999999999\n"
                  "DeadZoneLow=50\nDeadZoneHigh=-1\nReverse=95\nCurve=0\n[Propeller]\nCurve=11\n",
                  {Engines(4, 0, 0),
                   Lever(T, kEvery,
                         {.Calibrated = true, .Min = -16384, .Max = 16383, .DeadZoneLow = 45, .Reverse = 90,
                          .Curve = 0.1}),
                   Lever(P, kEvery, {.Calibrated = true, .Curve = 10})},
                  {{2, "Throttle=7: above 4, 4 used"},
                   {3, "Propeller=-1: below 0, 0 used"},
                   {5, "Min=-20000: below -16384, -16384 used"},
                   {6, "Max=99999999999999999999: above 16383, 16383 used"},
                   {7, "DeadZoneLow=50: above 45, 45 used"},
                   {8, "DeadZoneHigh=-1: below 0, 0 used"},
                   {9, "Reverse=95: above 90, 90 used"},
                   {10, "Curve=0: below 0.1, 0.1 used"},
                   {12, "Curve=11: above 10, 10 used"}}},
        ParseCase{"values that are not numbers: skipped, nothing calibrated, no count",
                  "[Levers]\nThrottle=two\nPropeller=1.5\n[Propeller]\nCurve=abc\nCurve=nan\nCurve=inf\nCurve=1,5\n"
                  "Curve=2 ; steeper\nCurve=\nMin=-100.5\nInvert=yes\nMax=0x10\nMin=1e999\n",
                  {Engines(0, 0, 0)},
                  {{2, "Throttle=two: not a number"},
                   {3, "Propeller=1.5: not a whole number"},
                   {5, "Curve=abc: not a number"},
                   {6, "Curve=nan: not a number"},
                   {7, "Curve=inf: not a number"},
                   {8, "Curve=1,5: not a number"},
                   {9, "Curve=2 ; steeper: not a number"},
                   {10, "Curve=: not a number"},
                   {11, "Min=-100.5: not a whole number"},
                   {12, "Invert=yes: not a number"},
                   {13, "Max=0x10: not a number"},
                   {14, "Min=1e999: not a whole number"}}},
        ParseCase{"numbers past a double's range: clamped as any other, or 0 when too small",
                  "[Levers]\nMixture=1\n[Mixture]\nCurve=1e999\nDeadZoneLow=-1e999\nDeadZoneHigh=1e-999\n"
                  "Reverse=0.00000000001e-400\n[Mixture2]\nCurve=-1e99999999999999999999999\nReverse=12345e+400\n"
                  "Min=-100000000000000000000000000000\n",
                  {Engines(0, 0, 1), Ordered(M, T, P), Lever(M, {1, 3, 4}, {.Calibrated = true, .Curve = 10}),
                   Lever(M, {2}, {.Calibrated = true, .Min = -16384, .Reverse = 90, .Curve = 0.1})},
                  {{4, "Curve=1e999: above 10, 10 used"},
                   {5, "DeadZoneLow=-1e999: below 0, 0 used"},
                   {9, "Curve=-1e99999999999999999999999: below 0.1, 0.1 used"},
                   {10, "Reverse=12345e+400: above 90, 90 used"},
                   {11, "Min=-100000000000000000000000000000: below -16384, -16384 used"}}},
        ParseCase{"unknown keys and sections; an unknown section's keys are skipped without a word",
                  "[Levers]\nThrottle=1\nFlaps=2\n[Throttle]\nFoo=1\n[Flaps]\nCurve=abc\nFoo\n[Throttles]\n[]\n"
                  "[Mixture]\nCurve=2\n",
                  {Engines(1, 0, 0), Lever(M, kEvery, {.Calibrated = true, .Curve = 2})},
                  {{3, "unknown key Flaps in [Levers]"},
                   {5, "unknown key Foo in [Throttle]"},
                   {6, "unknown section [Flaps]"},
                   {8, "line without '=' outside a comment"},
                   {9, "unknown section [Throttles]"},
                   {10, "unknown section []"}}},
        ParseCase{"engine numbers out of range, their keys skipped",
                  "[Levers]\nThrottle=4\n[Throttle5]\nCurve=2\n[Throttle0]\nCurve=2\n[throttle99999999999]\nCurve=2\n"
                  "[Throttle-1]\n",
                  {Engines(4, 0, 0)},
                  {{3, "[Throttle5]: engines are 1 to 4"},
                   {5, "[Throttle0]: engines are 1 to 4"},
                   {7, "[throttle99999999999]: engines are 1 to 4"},
                   {9, "unknown section [Throttle-1]"}}},
        ParseCase{"a key before any section, a broken section line, a line without a key or '='",
                  "Throttle=4\n[Levers\nThrottle=3\n[Levers]\n=2\nThrottle 2\nMixture=1\n[Throttle] ; comment\nCurve=2\n",
                  {Engines(0, 0, 1), Ordered(M, T, P)},
                  {{1, "Throttle=4: key before any section"},
                   {2, "[Levers: a section line must end with ']'"},
                   {5, "'=2': no key before '='"},
                   {6, "line without '=' outside a comment"},
                   {8, "[Throttle] ; comment: a section line must end with ']'"}}},
        ParseCase{"duplicate keys: the later one applies, the kind keeps its first place",
                  "[Levers]\nThrottle=1\nPropeller=1\nthrottle=3\n[Throttle]\nCurve=2\nCURVE=3\nCurve=x\n[Levers]\n"
                  "Propeller=2\n",
                  {Engines(3, 2, 0), Lever(T, kEvery, {.Calibrated = true, .Curve = 3})},
                  {{4, "duplicate key Throttle in [Levers]: the later one applies"},
                   {7, "duplicate key Curve in [Throttle]: the later one applies"},
                   {8, "Curve=x: not a number"},
                   {10, "duplicate key Propeller in [Levers]: the later one applies"}}},
        ParseCase{"Min not below Max in a kind's section: once for all its engines, both defaults",
                  "[Levers]\nThrottle=2\n[Throttle]\nMax=50\nMin=100\nCurve=2\n",
                  {Lever(T, kEvery, {.Calibrated = true, .Curve = 2})},
                  {{5, "Min 100 in [Throttle] is not below Max 50 in [Throttle]: the defaults -16383 and 16383 apply"}}},
        ParseCase{"Min not below Max once an engine's section is merged: that engine only",
                  "[Levers]\nThrottle=2\n[Throttle]\nMin=0\n[Throttle2]\nMax=-5\n",
                  {Lever(T, {1, 3, 4}, {.Calibrated = true, .Min = 0}), Lever(T, {2}, {.Calibrated = true})},
                  {{6, "Min 0 in [Throttle] is not below Max -5 in [Throttle2]: the defaults -16383 and 16383 apply"}}},
        ParseCase{"Max at the default Min",
                  "[Levers]\nThrottle=1\n[Throttle]\nMax=-16383\n",
                  {Engines(1, 0, 0), Lever(T, kEvery, {.Calibrated = true})},
                  {{4, "Min -16383 (default) is not below Max -16383 in [Throttle]: the defaults -16383 and 16383 "
                       "apply"}}},
        ParseCase{"Min and Max equal once clamped; the issues in line order",
                  "[Levers]\nThrottle=1\n[Throttle]\nMax=-30000\nMin=-20000\n",
                  {Engines(1, 0, 0), Lever(T, kEvery, {.Calibrated = true})},
                  {{4, "Max=-30000: below -16384, -16384 used"},
                   {5, "Min=-20000: below -16384, -16384 used"},
                   {5, "Min -16384 in [Throttle] is not below Max -16384 in [Throttle]: the defaults -16383 and 16383 "
                       "apply"}}},
        ParseCase{"no [Levers] section: two throttles, said for the whole file",
                  "[Throttle]\nCurve=2\n",
                  {Lever(T, kEvery, {.Calibrated = true, .Curve = 2})},
                  {{0, "no [Levers] section: the default of two throttles applies"}}},
        ParseCase{"comments only: as without [Levers]",
                  "; nothing here yet\n",
                  {},
                  {{0, "no [Levers] section: the default of two throttles applies"}}},
        ParseCase{"line numbers count LF and CRLF alike",
                  "[Levers]\r\nThrottle=x\nPropeller=y\r\n\nMixture=z",
                  {Engines(0, 0, 0)},
                  {{2, "Throttle=x: not a number"}, {3, "Propeller=y: not a number"}, {5, "Mixture=z: not a number"}}},
        ParseCase{"control characters shown as '?', long names cut on a character boundary",
                  "[Levers]\nThrottle=1\n[Throttle]\nFo\x01o=1\n" + std::string("N\0l=1\n", 6) +
                      Repeated(kUtf8E, 25) + "=1\nCurve=" + std::string(100, '7') + "\n",
                  {Engines(1, 0, 0), Lever(T, kEvery, {.Calibrated = true, .Curve = 10})},
                  {{4, "unknown key Fo?o in [Throttle]"},
                   {5, "unknown key N?l in [Throttle]"},
                   {6, "unknown key " + Repeated(kUtf8E, 20) + "... in [Throttle]"},
                   {7, "Curve=" + std::string(40, '7') + "...: above 10, 10 used"}}}));

// Ends every copy with a line feed, so the number of copies is also the number of lines added.
std::string Lines(const std::string& line, int times) { return Repeated(line + "\n", times); }

TEST(ParseLeverProfile, ListsAtMostTheLimitThenSaysHowManyMore) {
  const kvo::ParsedProfile parsed = ParseLeverProfile("[Levers]\n" + Lines("Foo", 150));
  // An ASSERT, since the loop below indexes the list and must not run past a shorter one. The
  // extra entry is the closing one.
  ASSERT_EQ(parsed.Issues.size(), static_cast<std::size_t>(kvo::kMaxProfileIssues) + 1);
  for (int i = 0; i < kvo::kMaxProfileIssues; ++i)
    EXPECT_EQ(parsed.Issues[i], (ProfileIssue{i + 2, "line without '=' outside a comment"}));
  EXPECT_EQ(parsed.Issues.back(), (ProfileIssue{0, "and 50 further issues not listed"}));
}

// A kind's Min above its Max is one issue, whether listed or only counted.
TEST(ParseLeverProfile, AnUnlistedIssueIsCountedOnce) {
  // The 100 bad lines fill the list exactly, which leaves Min=5 over Max=4 as the only issue
  // beyond it. Counting it once per engine would say 4 here instead of 1.
  const kvo::ParsedProfile parsed =
      ParseLeverProfile("[Levers]\n" + Lines("Foo", 100) + "[Mixture]\nMin=5\nMax=4\n");
  ASSERT_EQ(parsed.Issues.size(), static_cast<std::size_t>(kvo::kMaxProfileIssues) + 1);
  EXPECT_EQ(parsed.Issues.back(), (ProfileIssue{0, "and 1 further issue not listed"}));
  // The fallback to the default limits happens even though its issue is no longer listed. The
  // section's keys still mark the engine as calibrated.
  EXPECT_EQ(parsed.Profile.Of(M, 3), (LeverCalibration{.Calibrated = true}));
}

TEST(ParseLeverProfile, TheWholeFilesIssueIsNeverTheOneLeftOut) {
  // No [Levers] here, so there are 151 issues: one for the whole file and 150 for its lines.
  const kvo::ParsedProfile parsed = ParseLeverProfile(Lines("Foo", 150));
  ASSERT_EQ(parsed.Issues.size(), static_cast<std::size_t>(kvo::kMaxProfileIssues) + 1);
  // Whether the section is missing is known only at the end of the text, when the list is already
  // full, yet this issue has to be present and come first.
  EXPECT_EQ(parsed.Issues.front(), (ProfileIssue{0, "no [Levers] section: the default of two throttles applies"}));
  EXPECT_EQ(parsed.Issues[1].Line, 1);
  EXPECT_EQ(parsed.Issues[kvo::kMaxProfileIssues - 1].Line, kvo::kMaxProfileIssues - 1);
  EXPECT_EQ(parsed.Issues.back(), (ProfileIssue{0, "and 51 further issues not listed"}));
}

// Lines of megabytes and files of many lines are read whole, and what is
// said about them stays short.
TEST(ParseLeverProfile, HugeInputsAreReadAndReportedBriefly) {
  std::string text = "[Levers]\nThrottle=1\n" + std::string(4 << 20, 'x') + "\n[Throttle]\nCurve=" +
                     std::string(1 << 20, '3') + "\nReverse=" + std::string(1 << 20, '0') + "5\n" +
                     Lines("Curve=2", 200000) + "Foo=" + std::string(1 << 20, '=') + "\n";
  const kvo::ParsedProfile parsed = ParseLeverProfile(text);
  // Leading zeros do not change a number, so Reverse is 5. The last of the repeated Curve lines
  // replaces the clamped 10.
  EXPECT_EQ(parsed.Profile.Of(T, 1), (LeverCalibration{.Calibrated = true, .Reverse = 5, .Curve = 2}));
  ASSERT_EQ(parsed.Issues.size(), static_cast<std::size_t>(kvo::kMaxProfileIssues) + 1);
  EXPECT_EQ(parsed.Issues[0], (ProfileIssue{3, "line without '=' outside a comment"}));
  EXPECT_EQ(parsed.Issues[1].Line, 5);
  // The megabyte of digits is quoted by its first 40 only, with dots for the rest.
  EXPECT_EQ(parsed.Issues[1].Reason, "Curve=" + std::string(40, '3') + "...: above 10, 10 used");
  EXPECT_EQ(parsed.Issues[2].Line, 7);  // the first of the duplicates after line 5's Curve
  // One line without '=', one clamped value, 200000 duplicates and one unknown key make 200003
  // issues. Less the 100 listed, 199903 remain.
  EXPECT_EQ(parsed.Issues.back(), (ProfileIssue{0, "and 199903 further issues not listed"}));
  // Bounds what any line of the file can add to a report, however long the line was.
  for (const ProfileIssue& issue : parsed.Issues) EXPECT_LE(issue.Reason.size(), 120u) << issue.Reason;
}

// Whichever allocation fails, nothing is thrown out of the parser: the gauge
// goes on with the default profile and is told why.
TEST(ParseLeverProfile, AnAllocationThatFailsGivesTheDefaultAndSaysSo) {
  // Holds a count, a calibration and two bad lines, so that the parser has both a profile and
  // issues to build and failures can strike at either.
  const std::string text = "[Levers]\nThrottle=3\nFoo=1\n[Throttle]\nCurve=2\nCurve=x\n";
  // The undisturbed result, parsed before anything is armed. The pass in which no allocation fails
  // has to equal it.
  const kvo::ParsedProfile whole = ParseLeverProfile(text);
  ASSERT_EQ(whole.Issues.size(), 2u);
  // Fails the first allocation, then the second, and so on, with a fresh parse each time. The loop
  // has no limit of its own: it ends with the first parse that needs fewer than nth allocations.
  for (int nth = 1;; ++nth) {
    // Stops the test if the failure keeps being reached, instead of letting it run for ever.
    ASSERT_LT(nth, 1000) << "the parse never completed";
    kvo::ParsedProfile parsed;
    bool threw = false;
    bool fired = false;
    {
      // The inner block ends the fault before the assertions, whose own allocations would
      // otherwise be counted or made to fail.
      FailAllocation fault(nth);
      try {
        parsed = ParseLeverProfile(text);
      } catch (...) {
        // Only noted here and asserted after the block, because a failing assertion builds a
        // message and needs memory for it.
        threw = true;
      }
      // Has to be read inside the block, while the object it is asked of still exists.
      fired = fault.Fired();
    }
    ASSERT_FALSE(threw) << "allocation " << nth;
    // The countdown never reached zero, so this parse had all the memory it asked for and must
    // give the full result.
    if (!fired) {
      EXPECT_EQ(parsed.Profile, whole.Profile);
      EXPECT_EQ(parsed.Issues, whole.Issues);
      // Guards against an empty proof: if the parser's allocations bypassed the counter, the loop
      // would end at nth 1 without having tested any failure.
      EXPECT_GT(nth, 3);  // the failures above did reach the parser's allocations
      break;
    }
    // All or nothing: Throttle=3 or Curve=2 read before the failure must not remain in the result.
    EXPECT_EQ(parsed.Profile, LeverProfile{}) << "allocation " << nth;
    // The single issue replaces those found before the failure. Only one allocation fails in each
    // pass, so any that this report needs afterwards succeeds.
    EXPECT_EQ(parsed.Issues,
              (std::vector<ProfileIssue>{{0, "no memory to read the profile: the default of two throttles applies"}}))
        << "allocation " << nth;
  }
}

}  // namespace
