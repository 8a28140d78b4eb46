/*
 * Reads the monitor's command line into a MonitorOptions, or into an error text followed by the
 * help. ParseMonitorArgs first gathers the options as text, refusing unknown and repeated ones,
 * and only then interprets the values, handing the endpoint to ParseEndpoint. That function splits
 * host from port and admits only characters that names and addresses use, because the host later
 * goes into a configuration text.
 */
#include "tools/kvolevers/monitor_options.h"

#include <charconv>
#include <map>

#include "tools/kvolevers/kvolevers_cli.h"

namespace kvolevers {

// Shown for --help and after each command line error, so an option added to the parser belongs
// here too.
const char* const kMonitorHelp =
    "usage: kvolevers monitor --connect HOST:PORT [--profile FILE] [--csv FILE] [--count N]\n"
    "Connects to the simulator's SimBus server at HOST:PORT over TCP and holds the lever\n"
    "axis events as KVOLevers does (the same events, client event ids, group, maskable\n"
    "flag and priority), so the simulator leaves those levers alone while it runs. Shows\n"
    "one bar per lever: the axis input and the per cent the gauge would publish for it.\n"
    "When standard output is not a terminal, one plain line per change instead.\n"
    "Ctrl-C closes the link and gives the simulator its levers back.\n"
    "  --connect HOST:PORT  an IPv4 address or a host name (looked up for IPv4) and a\n"
    "                       port (1 to 65535); an IPv6 address in brackets: [::1]:500\n"
    "  --profile FILE       the levers and calibration of this KVOLevers.ini; without it\n"
    "                       the levers KVOLevers holds without a profile (two throttles)\n"
    "  --csv FILE           records every change: time,lever,axis,percent (time in\n"
    "                       seconds since the link opened)\n"
    "  --count N            stops after N lever events (1 or more)\n"
    "Status: 0 stopped (Ctrl-C or --count), 1 the link could not open or broke,\n"
    "2 the command line or the profile cannot be used.\n";

namespace {

// Plain comparisons keep these tests independent of the locale, and they take negative char
// values, which the functions of cctype do not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters, digits, dots and hyphens, as host names and IPv4 addresses are
// written; nothing that a configuration line could read as more.
bool PlainHostName(const std::string& host) {
  // Looks at length, first character and character set, not at whether the text is a well-formed
  // IPv4 address.
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (char c : host)
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

// Hex digits, colons and dots (an IPv4 tail), then an optional %zone.
bool PlainIPv6(const std::string& host) {
  const std::size_t percent = host.find('%');
  // Without a percent sign, find gives npos and this takes the whole text. fe80::1%eth0 splits
  // into fe80::1 and the zone eth0.
  const std::string address = host.substr(0, percent);
  // The colon is required, so a host name or IPv4 address in brackets is refused.
  if (address.find(':') == std::string::npos || address.size() > 45) return false;
  for (char c : address)
    if (!IsHex(c) && c != ':' && c != '.') return false;
  if (percent == std::string::npos) return true;
  const std::string zone = host.substr(percent + 1);
  if (zone.empty() || zone.size() > 32) return false;
  for (char c : zone)
    if (!IsAlnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

// On failure why holds a full message and the result is empty; Shown keeps the text as typed, for
// later messages.
std::optional<MonitorEndpoint> ParseEndpoint(const std::string& text, std::string& why) {
  MonitorEndpoint endpoint;
  endpoint.Shown = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      why = "--connect " + text + ": the IPv6 address has no closing ]";
      return std::nullopt;
    }
    // In [::1]:500 the bracket closes at 4, so the host is the 3 characters from 1, the colon is
    // at 5 and the port starts at 6.
    endpoint.Host = text.substr(1, close - 1);
    endpoint.IPv6 = true;
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      why = "--connect " + text + ": a port must follow the address, as in [::1]:500";
      return std::nullopt;
    }
    port = text.substr(close + 2);
    if (!PlainIPv6(endpoint.Host)) {
      why = "--connect " + text + ": " + endpoint.Host + " is not an IPv6 address";
      return std::nullopt;
    }
  } else {
    // The last colon, so that ::1:500 splits into ::1 and 500 and the colon left in the host leads
    // to the hint about brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      why = "--connect " + text + ": give HOST:PORT, as in 127.0.0.1:500";
      return std::nullopt;
    }
    endpoint.Host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Tested before PlainHostName, which would refuse the colon too but with a message that does
    // not mention brackets.
    if (endpoint.Host.find(':') != std::string::npos) {
      why = "--connect " + text + ": an IPv6 address goes in brackets, as in [::1]:500";
      return std::nullopt;
    }
    if (!PlainHostName(endpoint.Host)) {
      why = "--connect " + text + ": the host must be an IPv4 address or a host name (letters, digits, '.' and '-')";
      return std::nullopt;
    }
  }
  unsigned value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit and would read 50x as 50, so the
  // characters are checked separately. An empty port, as in host: with nothing after it, fails
  // here as well.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && IsDigit(c);
  if (!digits || parsed.ec != std::errc() || value < 1 || value > 65535) {
    why = "--connect " + text + ": the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  // The range check above makes this narrowing exact.
  endpoint.Port = static_cast<std::uint16_t>(value);
  return endpoint;
}

// Returns nothing on an error, with the message appended to err.
std::optional<MonitorOptions> ParseMonitorArgs(const std::vector<std::string>& args, std::string& err) {
  const std::map<std::string, bool> known{{"--connect", true}, {"--profile", true}, {"--csv", true}, {"--count", true}};
  auto fail = [&err](const std::string& message) -> std::optional<MonitorOptions> {
    err += "kvolevers: " + message + "\n";
    err += kMonitorHelp;
    return std::nullopt;
  };
  MonitorOptions options;
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    // Ends the parse at once, so what follows is not looked at and --connect is not required. The
    // endpoint is then unset, and a caller has to test Help before using it.
    if (word == "-h" || word == "--help") {
      options.Help = true;
      return options;
    }
    std::optional<std::string> inline_value;
    const std::size_t equals = word.find('=');
    // Splits at the first equals sign only: --csv=a=b.csv gives the option --csv and the value
    // a=b.csv.
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      inline_value = word.substr(equals + 1);
      word.erase(equals);
    }
    if (word.empty() || word[0] != '-') return fail("monitor takes no file of its own; " + word + " is one too many");
    if (!known.count(word)) return fail("unknown option " + word + " for monitor");
    if (!inline_value) {
      if (i + 1 >= args.size()) return fail(word + " needs a value");
      // The next word is taken whatever it looks like, so --count -1 gets as far as the number
      // check and is refused there.
      inline_value = args[++i];
    }
    // Both spellings end up under the same key, so --count=5 --count 6 is refused as well.
    if (values.count(word)) return fail(word + " given twice");
    values[word] = *inline_value;
  }
  if (!values.count("--connect")) return fail("monitor needs --connect HOST:PORT");
  std::string why;
  const auto endpoint = ParseEndpoint(values["--connect"], why);
  if (!endpoint) return fail(why);
  options.Endpoint = *endpoint;
  if (values.count("--profile")) {
    options.Profile = values["--profile"];
    // An empty value can come from --profile= and must not pass, since an empty Profile means that
    // none was given.
    if (options.Profile.empty()) return fail("--profile needs a file");
  }
  if (values.count("--csv")) {
    options.Csv = values["--csv"];
    if (options.Csv.empty()) return fail("--csv needs a file");
  }
  if (values.count("--count")) {
    const std::string& text = values["--count"];
    std::uint64_t n = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end pointer catches trailing text such as 5x, and ec a number too large for 64 bits.
    // Zero is refused because a Count of 0 means no bound.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || n == 0)
      return fail("--count takes a whole number of lever events, 1 or more");
    options.Count = n;
  }
  return options;
}

}  // namespace kvolevers
