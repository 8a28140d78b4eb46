/*
 * Turns the words of a kvolevers command line into one of four profile commands and returns an
 * exit status, appending its text to two strings the caller supplies instead of printing it.
 * RunKvolevers matches the first word against a fixed command table, whose option lists then drive
 * the parsing of the remaining words into one Parsed value. The chosen command checks its own
 * option values, loads the profile, and appends results to out and complaints to err. Profile
 * issues do not stop table, plot or convert; only check turns them into a status of their own.
 */
#include "tools/kvolevers/kvolevers_cli.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

#include "tools/kvolevers/lever_plot.h"
#include "tools/kvolevers/lever_table.h"
#include "tools/kvolevers/profile_check.h"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare environ; RenderPng passes it on so that the child runs
// with this process's environment.
extern char** environ;
#endif

namespace kvolevers {

namespace {

constexpr const char* kUsage =
    "usage: kvolevers COMMAND PROFILE [options]\n"
    "  check PROFILE               the messages the gauge writes for the profile, then its\n"
    "                              levers, the events it holds and each lever's calibration;\n"
    "                              status 0 no issue, 1 issues (the rest applies), 2 unreadable\n"
    "  table PROFILE [--points N] [--csv] [--lever NAME]\n"
    "                              per lever, axis input -> per cent at the ends, Min, Max,\n"
    "                              the dead zones' edges, the detent and N points between\n"
    "  plot PROFILE -o FILE.svg [--png]\n"
    "                              one chart per lever kind, every lever a curve\n"
    "  convert PROFILE --lever NAME --axis VALUE\n"
    "                              the per cent the gauge publishes for that input\n"
    "  monitor --connect HOST:PORT [--profile PROFILE] [--csv FILE] [--count N]\n"
    "                              holds the levers as KVOLevers does over a SimBus link\n"
    "                              and shows each one's input and per cent as it moves\n"
    "  kvolevers COMMAND --help    the options of one command\n"
    "Levers are named as their sections: Throttle1 .. Throttle4, Propeller1 .., Mixture1 ..\n"
    "Status 2 also for an unknown command or option.\n";

constexpr const char* kCheckHelp =
    "usage: kvolevers check PROFILE\n"
    "Reads PROFILE as KVOLevers.dll reads KVOLevers.ini and prints:\n"
    "  each line the gauge cannot use, with its line number and reason, as the gauge\n"
    "  writes it to the debug output (without its \"KVO Gauge: \" tag);\n"
    "  the levers of each kind, every axis event the gauge holds with its client event id\n"
    "  and the levers it moves, each lever's calibration in one line, and the trace.\n"
    "Status: 0 the profile has no issue, 1 it has issues (the rest still applies),\n"
    "2 it cannot be read (missing, not a file, larger than 1 MiB).\n";

// The default of 9 and the limit of 1000 are repeated by hand from Table, so a change there has to
// be made here too.
constexpr const char* kTableHelp =
    "usage: kvolevers table PROFILE [--points N] [--csv] [--lever NAME]\n"
    "Per lever, the axis input and the per cent the gauge publishes for it: at the axis'\n"
    "ends (-16384, 16383), at Min and Max, at the dead zones' edges, at the detent, and at\n"
    "N evenly spaced inputs between the ends.\n"
    "  --points N     how many spaced inputs (0 to 1000, default 9)\n"
    "  --csv          lever,axis,percent,where lines for a spreadsheet\n"
    "  --lever NAME   that lever only (Throttle2, ...)\n";

constexpr const char* kPlotHelp =
    "usage: kvolevers plot PROFILE -o FILE.svg [--png]\n"
    "Draws one chart per lever kind the profile holds: each lever a curve of per cent\n"
    "(-100 to 100) over axis input (-16384 to 16383), dead zones shaded grey, the reverse\n"
    "range orange, the detent marked with a dot, a legend with each lever's name.\n"
    "  -o, --output FILE   the SVG to write (any browser shows it)\n"
    "  --png               also FILE with .png, drawn by rsvg-convert where it is installed\n";

constexpr const char* kConvertHelp =
    "usage: kvolevers convert PROFILE --lever NAME --axis VALUE\n"
    "Prints the per cent the gauge publishes for one axis input of one lever, to the last\n"
    "bit (the shortest decimal that reads back as the same double).\n"
    "  --lever NAME   Throttle1 .. Throttle4, Propeller1 .. Propeller4, Mixture1 .. Mixture4\n"
    "  --axis VALUE   a whole number, as the simulator sends it (-16383 to 16383)\n";

// An option absent from a command's map is refused before the command runs. The help options are
// not listed because the parser handles them before it looks here.
struct Command {
  const char* Name;
  const char* Help;
  std::map<std::string, bool> Options;  // option -> takes a value
};

const Command kCommands[] = {
    {"check", kCheckHelp, {}},
    {"table", kTableHelp, {{"--points", true}, {"--csv", false}, {"--lever", true}}},
    {"plot", kPlotHelp, {{"-o", true}, {"--output", true}, {"--png", false}}},
    {"convert", kConvertHelp, {{"--lever", true}, {"--axis", true}}},
};

// Values holds only the options that were given, and a flag is stored with an empty string.
// Commands therefore test with count() before they call at(), which throws on a missing key.
struct Parsed {
  std::string Profile;
  std::map<std::string, std::string> Values;
};

// Reads the entire text as a number or returns nothing. "+12" gives 12, while "", "12x", "1.5" and
// a number too large for T are all refused.
template <typename T>
std::optional<T> Whole(std::string_view text) {
  // from_chars accepts a leading minus but not a plus, so the plus is dropped first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character it cannot use, so "12x" would pass as
  // 12 without the comparison of the end pointer.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns the failure status so that a caller can report and leave in a single return statement.
int Fail(std::string& err, const std::string& message, const char* help) {
  err += "kvolevers: " + message + "\n";
  err += help;
  return kStatusFailed;
}

// The profile, or status 2 with the reason.
std::optional<ProfileFile> Load(const std::string& path, std::string& err) {
  ProfileFile file = LoadProfile(path);
  if (file.Status != FileStatus::Read) {
    err += "kvolevers: " + UnreadableText(file) + "\n";
    return std::nullopt;
  }
  return file;
}

// The commands other than check show the profile's issues apart from their output.
void IssuesTo(const ProfileFile& file, std::string& err) {
  for (const kvo::ProfileIssue& issue : file.Parsed.Issues) err += kvo::DescribeIssue(file.Shown, issue) + "\n";
}

// The only command that returns kStatusIssues; the others send the issues to err and can still end
// with kStatusOk.
int Check(const Parsed& p, std::string& out, std::string& err) {
  ProfileFile file = LoadProfile(p.Profile);
  if (file.Status != FileStatus::Read) {
    err += "kvolevers: " + UnreadableText(file) + "\n";
    return kStatusFailed;
  }
  out += CheckText(file);
  return file.Parsed.Issues.empty() ? kStatusOk : kStatusIssues;
}

int Table(const Parsed& p, std::string& out, std::string& err) {
  int points = 9;
  if (p.Values.count("--points")) {
    const auto n = Whole<int>(p.Values.at("--points"));
    // Checked before the profile is loaded, so a bad count is reported even when the file cannot
    // be read. Zero is allowed.
    if (!n || *n < 0 || *n > 1000) return Fail(err, "--points takes 0 to 1000", kTableHelp);
    points = *n;
  }
  const auto file = Load(p.Profile, err);
  if (!file) return kStatusFailed;
  std::vector<Lever> levers = LeversOf(file->Parsed.Profile);
  if (p.Values.count("--lever")) {
    const auto lever = FindLever(file->Parsed.Profile, p.Values.at("--lever"));
    if (!lever) return Fail(err, "the profile holds no lever " + p.Values.at("--lever"), kTableHelp);
    // Replaces the full list, so the loop below serves one lever and all levers alike.
    levers = {*lever};
  }
  // Issues go to err, which keeps the CSV in out free of lines that are not records.
  IssuesTo(*file, err);
  const bool csv = p.Values.count("--csv") > 0;
  if (csv) out += "lever,variable,axis,percent,where\n";
  for (const Lever& lever : levers) {
    if (!csv) out += lever.Name + " (" + lever.Variable + "): " + CalibrationText(lever.Calibration) + "\n";
    for (const TableRow& row : LeverTable(lever.Calibration, points)) {
      if (csv) {
        // The label is quoted so that a comma inside it does not start a new column.
        out += lever.Name + "," + lever.Variable + "," + std::to_string(row.Axis) + "," + ExactText(row.Percent) +
               ",\"" + row.Where + "\"\n";
      } else {
        std::string axis = std::to_string(row.Axis);
        // Right-aligns the axis in eight characters: "-16384" has six and gets two spaces. The min
        // keeps the unsigned subtraction from wrapping for a longer number. With the indent and
        // the arrow the per cent starts after 14 characters, so up to 19 characters of it still
        // leave the label at column 34.
        std::string line = "  " + std::string(8 - std::min<std::size_t>(8, axis.size()), ' ') + axis + " -> " +
                           ExactText(row.Percent);
        // The labels line up in one column; a longer per cent pushes its own
        // label out by a space rather than wrapping the unsigned difference.
        if (!row.Where.empty()) line += std::string(line.size() < 34 ? 34 - line.size() : 1, ' ') + row.Where;
        out += line + "\n";
      }
    }
  }
  // No levers is not a failure: CSV output is then the heading alone, and the status stays
  // kStatusOk.
  if (levers.empty()) out += csv ? "" : "the profile holds no levers\n";
  return kStatusOk;
}

// rsvg-convert started directly with its arguments, never through a shell,
// so a file name is only ever a file name.
bool RenderPng(const std::string& svg, const std::string& png, std::string& err) {
#if defined(_WIN32)
  (void)svg;
  (void)png;
  err += "kvolevers: --png is not drawn by this build; open the SVG in a browser\n";
  return false;
#else
  std::vector<std::string> words{"rsvg-convert", "--format", "png", "--output", png, svg};
  // argv holds pointers into the strings of words, so words must stay alive and unchanged until
  // the spawn call has returned.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The argument list has to end with a null pointer, since no count is passed.
  argv.push_back(nullptr);
  pid_t child = 0;
  // Searches PATH for the program and returns an error number directly, so any nonzero result
  // means that no child was started.
  if (posix_spawnp(&child, "rsvg-convert", nullptr, nullptr, argv.data(), environ) != 0) {
    err += "kvolevers: --png needs rsvg-convert (Debian package librsvg2-bin); the SVG is written\n";
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A child
  // ended by a signal counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    err += "kvolevers: rsvg-convert could not draw " + png + "\n";
    return false;
  }
  return true;
#endif
}

int Plot(const Parsed& p, std::string& out, std::string& err) {
  std::string output = p.Values.count("-o") ? p.Values.at("-o") : "";
  // With both spellings given, --output wins whatever their order on the command line.
  if (p.Values.count("--output")) output = p.Values.at("--output");
  if (output.empty()) return Fail(err, "plot needs -o FILE.svg", kPlotHelp);
  const auto file = Load(p.Profile, err);
  if (!file) return kStatusFailed;
  IssuesTo(*file, err);
  {
    // The enclosing block closes the stream before rsvg-convert opens the same file. Binary mode
    // keeps line ends as PlotSvg made them.
    std::ofstream svg(output, std::ios::binary | std::ios::trunc);
    svg << PlotSvg(file->Parsed.Profile, file->Shown);
    // A stream that failed to open stays failed through the write and the flush, so this one test
    // covers opening, writing and flushing.
    if (!svg.flush()) {
      err += "kvolevers: cannot write " + output + "\n";
      return kStatusFailed;
    }
  }
  out += "wrote " + output + "\n";
  if (p.Values.count("--png")) {
    std::string png = output;
    const std::size_t dot = png.rfind('.');
    const std::size_t slash = png.find_last_of("/\\");
    // Only a dot after the last slash begins an extension: "out/plot.svg" becomes "out/plot.png",
    // while "v1.2/plot" keeps its folder name and becomes "v1.2/plot.png".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) png.erase(dot);
    png += ".png";
    // The SVG stays on disk and its "wrote" line stays in out even when the PNG fails.
    if (!RenderPng(output, png, err)) return kStatusFailed;
    out += "wrote " + png + "\n";
  }
  return kStatusOk;
}

int Convert(const Parsed& p, std::string& out, std::string& err) {
  if (!p.Values.count("--lever") || !p.Values.count("--axis"))
    return Fail(err, "convert needs --lever NAME and --axis VALUE", kConvertHelp);
  // The text must be a whole number that fits 32 bits, so 8191.5 and 99999999999 are refused; the
  // value then goes to ConvertLever as it is.
  const auto axis = Whole<std::int32_t>(p.Values.at("--axis"));
  if (!axis) return Fail(err, "--axis takes a whole number, such as 8191", kConvertHelp);
  const auto file = Load(p.Profile, err);
  if (!file) return kStatusFailed;
  const auto lever = FindLever(file->Parsed.Profile, p.Values.at("--lever"));
  if (!lever) {
    err += "kvolevers: the profile holds no lever " + p.Values.at("--lever") + " (it holds " +
           kvo::DescribeCounts(file->Parsed.Profile) + ")\n";
    return kStatusFailed;
  }
  IssuesTo(*file, err);
  // Out receives the number alone, so a script can read it without filtering.
  out += ExactText(kvo::ConvertLever(*axis, lever->Calibration)) + "\n";
  return kStatusOk;
}

}  // namespace

int RunKvolevers(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.empty()) {
    err += kUsage;
    return kStatusFailed;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    out += kUsage;
    return kStatusOk;
  }
  // The monitor is its own program's command where a SimBus client is
  // linked in (kvolevers_main.cpp); it never gets here then.
  if (args[0] == "monitor") {
    err += "kvolevers: monitor: not in this build\n";
    return kStatusFailed;
  }
  const Command* command = nullptr;
  // The pointer refers to an entry of the constant table, so it stays valid for the whole run.
  for (const Command& c : kCommands)
    if (args[0] == c.Name) command = &c;
  if (command == nullptr) {
    err += "kvolevers: unknown command " + args[0] + "\n";
    err += kUsage;
    return kStatusFailed;
  }
  Parsed parsed;
  // A separate flag, because an empty argument also counts as a profile name and could not be told
  // from none by looking at the string.
  bool haveProfile = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string word = args[i];
    // Words are handled from left to right, so an unknown option before --help is reported
    // instead. Directly after an option that takes a value, --help is that value.
    if (word == "-h" || word == "--help") {
      out += command->Help;
      return kStatusOk;
    }
    // A lone "-" is not an option and is taken as the profile's name.
    if (word.size() > 1 && word[0] == '-') {
      std::optional<std::string> inline_value;
      const std::size_t equals = word.find('=');
      // Only double-dash options are split, at the first equals sign: "--lever=Throttle2" gives
      // the value Throttle2, while "-o=x.svg" is looked up whole and refused.
      if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
        inline_value = word.substr(equals + 1);
        word.erase(equals);
      }
      const auto option = command->Options.find(word);
      if (option == command->Options.end()) return Fail(err, "unknown option " + word + " for " + command->Name, command->Help);
      if (!option->second) {
        if (inline_value) return Fail(err, word + " takes no value", command->Help);
        parsed.Values[word] = "";
        continue;
      }
      if (!inline_value) {
        if (i + 1 >= args.size()) return Fail(err, word + " needs a value", command->Help);
        // The next word is taken even if it starts with a dash, which "--axis -8191" depends on.
        // Advancing i keeps the loop from reading it again as an option.
        inline_value = args[++i];
      }
      // A repeated option overwrites its earlier value, so the last one counts.
      parsed.Values[word] = *inline_value;
      continue;
    }
    if (haveProfile) return Fail(err, "one profile at a time; " + word + " is one too many", command->Help);
    parsed.Profile = word;
    haveProfile = true;
  }
  if (!haveProfile) return Fail(err, std::string(command->Name) + " needs the profile's file", command->Help);
  const std::string name = command->Name;
  if (name == "check") return Check(parsed, out, err);
  if (name == "table") return Table(parsed, out, err);
  if (name == "plot") return Plot(parsed, out, err);
  // Convert is what remains of the table's four names; a new entry in kCommands needs its own test
  // above, or it would run Convert.
  return Convert(parsed, out, err);
}

}  // namespace kvolevers
