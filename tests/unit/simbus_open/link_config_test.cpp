// Link configuration through the fake OS: which files, sections, keys and
// registry values decide an EndpointConfig, and in which order.
#include "simbus/link_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "simbus/client_globals.h"
#include "simbus/config_report.h"
#include "simbus/error_text.h"
#include "simbus/session_close.h"
#include "simbus/session_open.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"
#include "simbus/protocol_names.h"

namespace {

namespace fake = simbus::fake;
using simbus::fake::Link;
using simbus::fake::ProfileFile;
using simbus::EndpointConfig;
using simbus::LinkProtocol;

// The three files in the order they are read. The tests set no folders except where a folder is
// the subject, so these paths have to agree with the folders the link fake holds after ResetLink.
// If they drift apart, files are stored under paths that are not looked up and the cases see only
// defaults.
const std::wstring kPublicFile = L"C:\\Users\\Public\\Documents\\SimBus.cfg";
const std::wstring kUserFile = L"C:\\Users\\pilot\\Documents\\SimBus.cfg";
const std::wstring kCurrentFile = L"C:\\Sim\\SimBus.cfg";
const std::wstring kKey = SIMBUS_WIDE(SIMBUS_REGISTRY_KEY);
const std::wstring kPortV4 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4);
const std::wstring kPortV6 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6);

// Base of the tests that touch the fake system. The fakes and the client globals are shared by the
// whole process, so each test starts by putting them back and ends by checking that nothing was
// left held.
class LinkConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    simbus::fake::Reset();
    simbus::fake::ResetLink();
    // StartWinsockOnce skips its call while this flag is nonzero. Left set by an earlier test, it
    // would make the WinSock test see no WSAStartup at all.
    simbus::Globals().WinsockStarted = 0;
  }
  // These checks run after every test of this fixture and of the tables derived from it, so a path
  // or key leaked on an early return shows up even in a case that is about something else.
  void TearDown() override {
    EXPECT_EQ(Link().OutstandingFolderPaths, 0) << "folder path not released";
    EXPECT_EQ(Link().OpenRegistryKeys, 0) << "registry key left open";
  }
};

// --- the whole configuration, as a table -----------------------------------

struct ConfigCase {
  // Free text with spaces and commas; the name generator at the instantiation turns it into a
  // legal test name.
  const char* name;
  std::uint32_t index;
  // Contents of the files in reading order. An empty ProfileFile is still stored under its path,
  // so here an empty file stands for one without settings rather than for a missing one.
  ProfileFile publicFile, userFile, currentFile;
  std::vector<std::pair<std::wstring, std::wstring>> registry;  // value, text
  LinkProtocol protocol;
  std::wstring address, port;
  std::uint32_t maxReceive;
  bool disableNagle;
  // Whether a "reg:" call was recorded, which is not the same as a port being taken: a
  // 10-character value is read and refused (true), while a key that does not exist records no call
  // at all (false).
  bool registryRead;
};

// Builds a file with one section. Set can be chained on the result, which is how the
// numbered-index case gets a file with both [SimBus] and [simbus.2].
ProfileFile Section(const std::wstring& section,
                    std::vector<std::pair<std::wstring, std::wstring>> entries) {
  ProfileFile file;
  for (const auto& [k, v] : entries) file.Set(section, k, v);
  return file;
}
ProfileFile S0(std::vector<std::pair<std::wstring, std::wstring>> entries) {
  return Section(L"SimBus", std::move(entries));
}

// Each row gives the index, the three files and the registry, then the expected protocol, address,
// port, receive limit, Nagle flag and registry read. Traced for "the same file's port comes after
// the registry": the public file sets port 500; the current file's Protocol=IPv4 finds a port
// already there and replaces it with the registry's 8500; that file's own Port, read after its
// Protocol, then makes it 700.
const std::vector<ConfigCase>& ConfigCases() {
  // Built on the first call and kept, so the reference handed out stays valid and does not depend
  // on the order in which namespace-scope objects are initialised.
  static const std::vector<ConfigCase> cases = {
      {"no index reads the defaults even with files", 0xFFFFFFFF, S0({{L"Port", L"500"}}), {}, {}, {},
       LinkProtocol::Pipe, L"", L"", 41088, false, false},
      {"index 0 without files gives the defaults", 0, {}, {}, {}, {}, LinkProtocol::Pipe, L"", L"",
       41088, false, false},
      {"later files override earlier ones key by key", 0, S0({{L"Port", L"500"}}),
       S0({{L"Address", L"sim.example"}}), S0({{L"Port", L"600"}}), {}, LinkProtocol::Pipe,
       L"sim.example", L"600", 41088, false, false},
      {"a numbered index reads its own section only", 2,
       Section(L"SimBus", {{L"Port", L"1"}}).Set(L"simbus.2", L"Port", L"2"), {}, {}, {},
       LinkProtocol::Pipe, L"", L"2", 41088, false, false},
      {"section and key names match in any case", 0, Section(L"SIMBUS", {{L"aDDRESS", L"h"}}), {},
       {}, {}, LinkProtocol::Pipe, L"h", L"", 41088, false, false},
      {"a smaller receive limit is ignored", 0, S0({{L"MaxReceiveSize", L"1000"}}), {}, {}, {},
       LinkProtocol::Pipe, L"", L"", 41088, false, false},
      {"the receive limit only grows", 0, S0({{L"MaxReceiveSize", L"100000"}}),
       S0({{L"MaxReceiveSize", L"50000"}}), {}, {}, LinkProtocol::Pipe, L"", L"", 100000, false,
       false},
      {"a receive limit of -1 is the largest", 0, S0({{L"MaxReceiveSize", L"-1"}}), {}, {}, {},
       LinkProtocol::Pipe, L"", L"", 4294967295u, false, false},
      {"DisableNagle 2 is true", 0, S0({{L"DisableNagle", L"2"}}), {}, {}, {}, LinkProtocol::Pipe,
       L"", L"", 41088, true, false},
      {"DisableNagle yes converts to 0", 0, S0({{L"DisableNagle", L"yes"}}), {}, {}, {},
       LinkProtocol::Pipe, L"", L"", 41088, false, false},
      {"a later 0 turns DisableNagle off", 0, S0({{L"DisableNagle", L"1"}}), {},
       S0({{L"DisableNagle", L"0"}}), {}, LinkProtocol::Pipe, L"", L"", 41088, false, false},
      {"protocol words in lower case", 0, S0({{L"Protocol", L"ipv6"}}), {}, {}, {},
       LinkProtocol::IPv6, L"", L"", 41088, false, false},
      {"an unknown protocol word changes nothing", 0, S0({{L"Protocol", L"IPV4"}}), {},
       S0({{L"Protocol", L"TCP"}}), {}, LinkProtocol::IPv4, L"", L"", 41088, false, false},
      {"Auto is the pipe", 0, S0({{L"Protocol", L"IPv6"}}), S0({{L"Protocol", L"aUtO"}}), {}, {},
       LinkProtocol::Pipe, L"", L"", 41088, false, false},
      {"Pipe in upper case", 0, S0({{L"Protocol", L"IPv4"}}), S0({{L"Protocol", L"PIPE"}}), {}, {},
       LinkProtocol::Pipe, L"", L"", 41088, false, false},
      {"IPv4 without a port leaves the port empty and the registry unread", 0,
       S0({{L"Protocol", L"IPv4"}}), {}, {}, {{L"SimBus_Port_IPv4", L"8500"}}, LinkProtocol::IPv4,
       L"", L"", 41088, false, false},
      {"a port from an earlier file is replaced by the registry's", 0, {}, S0({{L"Port", L"500"}}),
       S0({{L"Protocol", L"IPv4"}}), {{L"SimBus_Port_IPv4", L"8500"}, {L"SimBus_Port_IPv6", L"8600"}},
       LinkProtocol::IPv4, L"", L"8500", 41088, false, true},
      {"the IPv6 registry port for IPv6", 0, {}, S0({{L"Port", L"500"}}),
       S0({{L"Protocol", L"ipv6"}}), {{L"SimBus_Port_IPv4", L"8500"}, {L"SimBus_Port_IPv6", L"8600"}},
       LinkProtocol::IPv6, L"", L"8600", 41088, false, true},
      {"no registry port empties the earlier port", 0, {}, S0({{L"Port", L"500"}}),
       S0({{L"Protocol", L"IPv4"}}), {}, LinkProtocol::IPv4, L"", L"", 41088, false, false},
      {"the same file's port comes after the registry", 0, S0({{L"Port", L"500"}}), {},
       S0({{L"Protocol", L"IPv4"}, {L"Port", L"700"}}), {{L"SimBus_Port_IPv4", L"8500"}},
       LinkProtocol::IPv4, L"", L"700", 41088, false, true},
      {"a registry port of 10 characters is not taken", 0, S0({{L"Port", L"500"}}), {},
       S0({{L"Protocol", L"IPv4"}}), {{L"SimBus_Port_IPv4", L"1234567890"}}, LinkProtocol::IPv4, L"",
       L"", 41088, false, true},
      {"a registry port of 9 characters is taken", 0, S0({{L"Port", L"500"}}), {},
       S0({{L"Protocol", L"IPv4"}}), {{L"SimBus_Port_IPv4", L"123456789"}}, LinkProtocol::IPv4, L"",
       L"123456789", 41088, false, true},
      {"empty values change nothing", 0, S0({{L"Address", L"a"}, {L"Port", L"1"}, {L"DisableNagle", L"1"}}),
       S0({{L"Address", L""}, {L"Port", L""}, {L"DisableNagle", L""}, {L"MaxReceiveSize", L""}}), {},
       {}, LinkProtocol::Pipe, L"a", L"1", 41088, true, false},
  };
  return cases;
}

// LinkConfig already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base. The other tables below are
// formed the same way.
class ConfigTable : public LinkConfig, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTable, LoadsTheEndpoint) {
  const ConfigCase& c = GetParam();
  Link().Files[kPublicFile] = c.publicFile;
  Link().Files[kUserFile] = c.userFile;
  Link().Files[kCurrentFile] = c.currentFile;
  // With no registry rows this loop does nothing and the key itself does not exist. That is why
  // "no registry port empties the earlier port" expects no recorded read, although the port 500
  // from the user file is still emptied.
  for (const auto& [value, text] : c.registry) Link().SetRegistryText(kKey, value, text);

  EndpointConfig config;
  config.Protocol = LinkProtocol::IPv4;  // not a default: LoadEndpointConfig must set it
  // Old text in the structure must not survive a load. The rows that expect an empty address would
  // show "stale" if the defaults were only partly written.
  std::wcscpy(config.Address, L"stale");
  simbus::LoadEndpointConfig(c.index, config);

  EXPECT_EQ(config.Protocol, c.protocol);
  EXPECT_EQ(std::wstring(config.Address), c.address);
  EXPECT_EQ(std::wstring(config.Port), c.port);
  EXPECT_EQ(config.MaxReceiveSize, c.maxReceive);
  EXPECT_EQ(config.DisableNagle, c.disableNagle);
  EXPECT_EQ(!Link().CallsStartingWith(L"reg:").empty(), c.registryRead);
  // For the index that means none, the load must not touch the system at all: no folder lookup, no
  // file and no registry, even though the first row puts a port in the public file.
  if (c.index == 0xFFFFFFFF) {
    EXPECT_TRUE(Link().Calls.empty());
  }
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and requires each to
// be unique, so two row names that differ only in punctuation or spaces would collide here.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigTable, ::testing::ValuesIn(ConfigCases()),
                         [](const auto& info) {
                           std::string n;
                           // Every character that is not a letter or digit becomes an underscore:
                           // "DisableNagle 2 is true" turns into DisableNagle_2_is_true. The cast
                           // keeps isalnum from getting a negative value, which is undefined.
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Pins both orders that the override rules rest on. Protocol has to come before Port within a
// file, because a protocol may pull in the registry port and the file's own port must then win;
// and the files go from public to user to current directory, so the last one has the final word.
TEST_F(LinkConfig, FilesAreReadInTheirOrderKeyByKey) {
  simbus::EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  std::vector<std::wstring> keysOfPublic;
  for (const auto& call : Link().CallsStartingWith(L"profile:"))
    if (call.find(kPublicFile) != std::wstring::npos) keysOfPublic.push_back(call.substr(call.rfind(L'|') + 1));
  EXPECT_EQ(keysOfPublic, (std::vector<std::wstring>{L"Protocol", L"Address", L"Port",
                                                      L"MaxReceiveSize", L"DisableNagle"}));
  std::vector<std::wstring> files;
  for (const auto& call : Link().CallsStartingWith(L"profile:")) {
    // A recorded call has the form "profile:" followed by the path, then further parts split by
    // bars, with the key last. The prefix is 8 characters long, so the path starts at 8 and runs
    // to the first bar.
    const std::wstring path = call.substr(8, call.find(L'|') - 8);
    // Adding a path only when it differs from the previous one folds the five key reads of a file
    // into one entry. A file visited again after another would appear twice and fail the
    // comparison.
    if (files.empty() || files.back() != path) files.push_back(path);
  }
  EXPECT_EQ(files, (std::vector<std::wstring>{kPublicFile, kUserFile, kCurrentFile}));
}

// An address of 1500 characters is shortened rather than refused, and the result is still
// terminated: 1023 characters and the terminator make 1024.
TEST_F(LinkConfig, AddressIsCutTo1023Characters) {
  Link().Files[kCurrentFile] = S0({{L"Address", std::wstring(1500, L'a')}});
  simbus::EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  EXPECT_EQ(std::wstring(config.Address), std::wstring(1023, L'a'));
}

// --- folders that cannot be used are skipped --------------------------------

struct FolderCase {
  const char* name;
  bool publicFails, documentsFails;
  std::wstring currentDirectory;  // empty: the lookup fails
  std::vector<std::wstring> filesRead;
};

class FolderTable : public LinkConfig, public ::testing::WithParamInterface<FolderCase> {};

// A folder that gives no path must drop out alone. The files are left empty here, since only the
// attempted reads matter: the key lookups are recorded whether or not a file has anything to give.
TEST_P(FolderTable, SkipsWhatCannotBeFormed) {
  const FolderCase& c = GetParam();
  if (c.publicFails) Link().PublicDocuments.reset();
  if (c.documentsFails) Link().Documents.reset();
  if (c.currentDirectory.empty())
    Link().CurrentDirectory.reset();
  else
    Link().CurrentDirectory = c.currentDirectory;
  simbus::EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  std::vector<std::wstring> files;
  for (const auto& call : Link().CallsStartingWith(L"profile:")) {
    const std::wstring path = call.substr(8, call.find(L'|') - 8);
    if (files.empty() || files.back() != path) files.push_back(path);
  }
  EXPECT_EQ(files, c.filesRead);
}

// In the two long rows the directory has 3 + 256 = 259 and 3 + 257 = 260 characters. The first is
// short enough to be fetched, but a separator and the 10 characters of SimBus.cfg bring it to 270,
// so the join fails instead of the lookup. Both must end with the other two files still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderTable,
    ::testing::Values(
        FolderCase{"public_lookup_fails", true, false, L"C:\\Sim", {kUserFile, kCurrentFile}},
        FolderCase{"documents_lookup_fails", false, true, L"C:\\Sim", {kPublicFile, kCurrentFile}},
        FolderCase{"no_current_directory", false, false, L"", {kPublicFile, kUserFile}},
        // 259 characters fit the buffer; the joined path does not.
        FolderCase{"path_too_long_to_join", false, false, L"C:\\" + std::wstring(256, L'd'),
                   {kPublicFile, kUserFile}},
        // 260 characters and the terminator do not fit in 260.
        FolderCase{"current_directory_too_long", false, false, L"C:\\" + std::wstring(257, L'd'),
                   {kPublicFile, kUserFile}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the presence of a numbered section -------------------------------------

struct PresenceCase {
  const char* name;
  std::uint32_t index;
  ProfileFile publicFile, userFile, currentFile;
  bool present;
  // How many files were probed before the answer was settled: 0 when the index needs no section, 1
  // when the first file has it, 3 when the last one does or none does.
  int sectionsRead;
};

class PresenceTable : public LinkConfig, public ::testing::WithParamInterface<PresenceCase> {};

// The presence test only lists sections. It must read no key and no registry value, so asking it
// cannot change or depend on what a later load does.
TEST_P(PresenceTable, AnswersWhetherTheSectionHasAnEntry) {
  const PresenceCase& c = GetParam();
  Link().Files[kPublicFile] = c.publicFile;
  Link().Files[kUserFile] = c.userFile;
  Link().Files[kCurrentFile] = c.currentFile;
  EXPECT_EQ(simbus::ConfigSectionPresent(c.index), c.present);
  EXPECT_EQ(static_cast<int>(Link().CallsStartingWith(L"section:").size()), c.sectionsRead);
  EXPECT_TRUE(Link().CallsStartingWith(L"profile:").empty());
  EXPECT_TRUE(Link().CallsStartingWith(L"reg:").empty());
}

// Index 0 and the no-index value count as present without a probe, so a caller can go on to the
// defaults. For a numbered index a section without entries counts as missing, and [SimBus] does
// not stand in for [SimBus.3]. 4294967294 is the largest numbered index, one below the value that
// means no index.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceTable,
    ::testing::Values(
        PresenceCase{"index_0_reads_nothing", 0, {}, {}, {}, true, 0},
        PresenceCase{"no_index_reads_nothing", 0xFFFFFFFF, {}, {}, {}, true, 0},
        PresenceCase{"missing_everywhere", 3, S0({{L"Port", L"1"}}), {}, {}, false, 3},
        PresenceCase{"present_but_empty", 3, ProfileFile().Empty(L"SimBus.3"), {}, {}, false, 3},
        PresenceCase{"first_file_stops_the_search", 3, Section(L"SimBus.3", {{L"Port", L"1"}}), {}, {},
                     true, 1},
        PresenceCase{"found_in_the_current_directory", 4294967294u, {}, {},
                     Section(L"SimBus.4294967294", {{L"Port", L"1"}}), true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Index 0 has no suffix. The largest index gives the longest name, 7 characters of prefix and 10
// digits, so the buffer needs room for 17 characters and the terminator.
TEST(ConfigSectionName, FormatsTheIndex) {
  wchar_t name[simbus::kSectionNameCapacity];
  simbus::ConfigSectionName(0, name);
  EXPECT_STREQ(name, L"SimBus");
  simbus::ConfigSectionName(2, name);
  EXPECT_STREQ(name, L"SimBus.2");
  simbus::ConfigSectionName(4294967294u, name);
  EXPECT_STREQ(name, L"SimBus.4294967294");
}

// --- the registry port ------------------------------------------------------

struct PortCase {
  const char* name;
  bool keyExists;
  // Raw bytes rather than text, so that a value can lack its terminator, hold an odd number of
  // bytes or be no text at all.
  std::vector<std::uint8_t> data;  // empty with keyExists: no value
  bool read;
  std::wstring port;  // expected; "?" means any terminated text
};

// The vector starts out zeroed and only the characters are copied in, so the terminator, when
// asked for, is simply the last element left at zero. Without it the value ends at its last
// character, which a registry value is allowed to do.
std::vector<std::uint8_t> Text(const std::wstring& text, bool terminated = true) {
  std::vector<std::uint8_t> bytes((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
  return bytes;
}

class PortTable : public LinkConfig, public ::testing::WithParamInterface<PortCase> {};

// Whatever the registry holds, the caller gets a terminated string within the first
// kRegistryPortChars characters, and an empty one on failure. The return value tells only whether
// the value could be read, not whether a usable port came out of it.
TEST_P(PortTable, AlwaysLeavesATerminatedPort) {
  const PortCase& c = GetParam();
  if (c.keyExists) {
    // Indexing creates the key without values. Together with the check below, this separates a key
    // that lacks the value from a key that is missing.
    Link().Registry[kKey];
    if (!c.data.empty()) Link().SetRegistryBytes(kKey, kPortV6, c.data);
  }
  wchar_t port[simbus::kEndpointTextCapacity];
  for (auto& ch : port) ch = L'x';  // a string from before, unterminated
  EXPECT_EQ(simbus::ReadRegistryPort(true, port), c.read);
  // This one is an assertion that ends the test, because the string built from port below would
  // run past the buffer if no terminator were found.
  ASSERT_LT(wcsnlen(port, simbus::kRegistryPortChars), simbus::kRegistryPortChars);
  if (c.port != L"?") {
    EXPECT_EQ(std::wstring(port), c.port);
  }
  // An existing key means exactly one value is queried, even if it is absent or does not fit, and
  // it must be the IPv6 one. Without the key no query is made.
  EXPECT_EQ(Link().CallsStartingWith(L"reg:"),
            c.keyExists ? std::vector<std::wstring>{L"reg:" + kPortV6} : std::vector<std::wstring>{});
}

// The rows fix the window at 10 characters. Nine and a terminator fill it exactly; ten and a
// terminator make 11 and fail the read. Ten without a terminator fit, so the read succeeds, but
// there is no room left to end the text and the port comes back empty. The window full of 0xFF
// ends the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortTable,
    ::testing::Values(
        PortCase{"text", true, Text(L"8600"), true, L"8600"},
        PortCase{"nine_characters", true, Text(L"123456789"), true, L"123456789"},
        PortCase{"ten_characters_do_not_fit", true, Text(L"1234567890"), false, L""},
        PortCase{"ten_characters_fill_the_window_unterminated", true, Text(L"1234567890", false), true,
                 L""},
        PortCase{"text_without_terminator", true, Text(L"8600", false), true, L"8600"},
        PortCase{"binary_filling_the_window", true,
                 std::vector<std::uint8_t>(simbus::kRegistryPortChars * sizeof(wchar_t), 0xFF), true,
                 L""},
        PortCase{"odd_binary", true, {0x31, 0x00, 0x32}, true, L"?"},
        PortCase{"no_value", true, {}, false, L""},
        PortCase{"no_key", false, {}, false, L""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both values are present, so picking the wrong one gives the other protocol's port rather than a
// failure. The flag is true for IPv6.
TEST_F(LinkConfig, RegistryPortSelectsTheProtocolsValue) {
  Link().SetRegistryText(kKey, kPortV4, L"8500");
  Link().SetRegistryText(kKey, kPortV6, L"8600");
  wchar_t port[simbus::kEndpointTextCapacity];
  EXPECT_TRUE(simbus::ReadRegistryPort(false, port));
  EXPECT_STREQ(port, L"8500");
  EXPECT_TRUE(simbus::ReadRegistryPort(true, port));
  EXPECT_STREQ(port, L"8600");
}

// --- WinSock ----------------------------------------------------------------

TEST_F(LinkConfig, WinsockStartsOnceAndRetriesAfterAFailure) {
  simbus::fake::FailNextWsaStartup(10091);  // WSASYSNOTREADY
  EXPECT_FALSE(simbus::StartWinsockOnce());
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0);
  EXPECT_TRUE(simbus::StartWinsockOnce());
  EXPECT_TRUE(simbus::StartWinsockOnce());
  EXPECT_EQ(simbus::fake::Calls(), (std::vector<std::string>{"WSAStartup(2)", "WSAStartup(2)"}));
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
}

// --- text helpers -----------------------------------------------------------

TEST(TextToInt, ConvertsAsTheRunTimeDoes) {
  const std::vector<std::pair<std::wstring, std::int32_t>> cases = {
      {L"42", 42},   {L"  \t-17x", -17}, {L"+5", 5},       {L"yes", 0},
      {L"", 0},      {L"-1", -1},        {L"12 34", 12},   {L"99999999999", 2147483647},
      {L"-99999999999", -2147483647 - 1}};
  for (const auto& [text, value] : cases) EXPECT_EQ(simbus::TextToInt(text.c_str()), value) << text.size();
}


// --- what a user is told about the files ------------------------------------

// Lines, in the order given, each found in a later line than the one before.
::testing::AssertionResult LinesInOrder(const std::vector<std::string>& parts) {
  const std::vector<std::string> lines = fake::DebugLines();
  std::size_t at = 0;
  for (const std::string& part : parts) {
    while (at < lines.size() && lines[at].find(part) == std::string::npos) ++at;
    // Running out of lines means the part is missing or came too early. All lines are put in the
    // message because the reason is usually a changed wording, seen only by comparing them.
    if (at == lines.size()) {
      std::string all;
      for (const std::string& line : lines) all += "\n  " + line;
      return ::testing::AssertionFailure() << "no line (in order) with: " << part << "; lines:" << all;
    }
    // Stepping past the matched line keeps it from serving twice. The attempt chain further down
    // names the same pipe error first and last, and so needs two separate lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Also true when nothing was reported at all, so on its own it does not prove that the report ran;
// most callers pair it with a line that must be there.
bool NoLineHas(const std::string& part) {
  for (const std::string& line : fake::DebugLines())
    if (line.find(part) != std::string::npos) return false;
  return true;
}

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

// The paths from the top of the file as narrow text, the form in which the report lines show them.
// Both sets have to change together.
const std::string kPublicShown = "C:\\Users\\Public\\Documents\\SimBus.cfg";
const std::string kUserShown = "C:\\Users\\pilot\\Documents\\SimBus.cfg";
const std::string kCurrentShown = "C:\\Sim\\SimBus.cfg";

struct ReportCase {
  const char* name;
  ProfileFile currentFile;
  std::vector<std::uint8_t> currentBytes;  // the file's bytes, when they matter
  std::vector<std::string> lines;          // in this order
  std::vector<std::string> absent;         // in no line
  // The value after the load, whatever the report says about it: a complaint does not alter the
  // conversion or the rule that the limit only grows from 41088.
  std::uint32_t maxReceive;                // what the configuration takes all the same
  bool disableNagle;
};

class ReportTable : public LinkConfig, public ::testing::WithParamInterface<ReportCase> {};

// Checks the report and the configuration from one load. The entries decide the configuration and
// the raw bytes decide whether the file looks like text, so a row can pair sound settings with
// strange bytes and still expect no complaint about the section.
TEST_P(ReportTable, SaysWhatIsWrongAndTakesWhatItAlwaysTook) {
  const ReportCase& c = GetParam();
  Link().Files[kCurrentFile] = c.currentFile;
  // Rows without bytes leave the fake to answer from the entries alone. An empty vector here
  // therefore means "no special bytes", not a file of length zero.
  if (!c.currentBytes.empty()) Link().FileBytes[kCurrentFile] = c.currentBytes;
  EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  EXPECT_TRUE(LinesInOrder(c.lines));
  for (const std::string& part : c.absent) EXPECT_TRUE(NoLineHas(part)) << "a line has: " << part;
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // of every line and not merely that it occurs somewhere.
  for (const std::string& line : fake::DebugLines()) EXPECT_EQ(line.rfind("KVO SimBus: ", 0), 0u) << line;
  EXPECT_EQ(config.MaxReceiveSize, c.maxReceive);
  EXPECT_EQ(config.DisableNagle, c.disableNagle);
}

// Needs kCurrentShown to be built first; constants at this scope are initialised in the order they
// are written, so it has to stay below it.
const std::string kCurrentAt = "configuration " + kCurrentShown + " [SimBus]: ";

// Two values traced: -5 converts to a signed -5, which as an unsigned 32-bit number is 4294967296
// - 5 = 4294967291, above 41088 and so taken. 100000kB converts to 100000 and is taken too, but
// reported for its trailing text. The byte offsets count from 0 over the whole file: "[SimBus]"
// with its line end takes 10 bytes and "Port=" 5, so the stray 0x1B is at 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportTable,
    ::testing::Values(
        // The setting is unsigned, so -5 is what the framing's own bound leaves.
        ReportCase{"negative_receive_limit", S0({{L"MaxReceiveSize", L"-5"}}), {},
                   {kCurrentAt + "MaxReceiveSize=-5 is negative and reads as 4294967291; records up to the "
                                 "1048576 bytes a record may have are accepted"},
                   {"-5 is above"}, 4294967291u, false},
        ReportCase{"receive_limit_not_a_number", S0({{L"MaxReceiveSize", L"large"}}), {},
                   {kCurrentAt + "MaxReceiveSize=large is not a number; ignored"}, {"does not raise"}, 41088,
                   false},
        ReportCase{"receive_limit_with_a_unit", S0({{L"MaxReceiveSize", L"100000kB"}}), {},
                   {kCurrentAt + "MaxReceiveSize=100000kB (not a whole number: read as 100000); taken"}, {},
                   100000, false},
        ReportCase{"receive_limit_too_large_for_32_bits", S0({{L"MaxReceiveSize", L"99999999999"}}), {},
                   {kCurrentAt + "MaxReceiveSize=99999999999 (too large: read as 2147483647) is above the "
                                 "1048576 bytes"},
                   {}, 2147483647u, false},
        ReportCase{"plain_numbers_say_nothing_more", S0({{L"MaxReceiveSize", L"50000"}, {L"DisableNagle", L"1"}}),
                   {}, {"configuration file " + kCurrentShown + ": read"},
                   {"MaxReceiveSize", "DisableNagle", "unknown key", "no section"}, 50000, true},
        ReportCase{"disable_nagle_a_word", S0({{L"DisableNagle", L"yes"}}), {},
                   {kCurrentAt + "DisableNagle=yes is not a number; it reads as 0, so Nagle's algorithm is on"},
                   {}, 41088, false},
        ReportCase{"disable_nagle_with_text_after", S0({{L"DisableNagle", L"1 (off)"}}), {},
                   {kCurrentAt + "DisableNagle=1 (off) is not a number; it reads as 1, so Nagle's algorithm "
                                 "is off"},
                   {}, 41088, true},
        ReportCase{"unknown_keys", S0({{L"Colour", L"blue"}, {L"Port", L"5"}, {L"MaxRecieveSize", L"90000"}}), {},
                   {kCurrentAt + "unknown key Colour; ignored", kCurrentAt + "unknown key MaxRecieveSize; ignored"},
                   {"unknown key Port"}, 41088, false},
        ReportCase{"known_keys_in_any_case", S0({{L"maxreceivesize", L"50000"}, {L"PROTOCOL", L"pipe"}}), {},
                   {"configuration file " + kCurrentShown + ": read"}, {"unknown key"}, 50000, false},
        ReportCase{"without_the_section", Section(L"SimBus.2", {{L"Port", L"5"}}), {},
                   {"configuration file " + kCurrentShown + ": read",
                    "configuration file " + kCurrentShown + ": no section [SimBus] with entries; nothing taken"},
                   {"unknown key"}, 41088, false},
        ReportCase{"an_empty_section", ProfileFile().Empty(L"SimBus"), {},
                   {"configuration file " + kCurrentShown + ": no section [SimBus] with entries"}, {}, 41088,
                   false},
        // A picture saved under the name: its signature holds the end-of-file
        // mark 0x1A (allowed in text), then a NUL.
        ReportCase{"not_text_at_all", {},
                   Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 'I', 'H', 'D', 'R'}),
                   {"configuration file " + kCurrentShown +
                        ": read, but it does not look like text (character 0x00 at byte 8)",
                    "configuration file " + kCurrentShown + ": no section [SimBus] with entries"},
                   {}, 41088, false},
        ReportCase{"a_stray_control_character", S0({{L"Port", L"5"}}),
                   Bytes({'[', 'S', 'i', 'm', 'B', 'u', 's', ']', '\r', '\n', 'P', 'o', 'r', 't', '=', 0x1B, '5'}),
                   {"does not look like text (character 0x1B at byte 15)"}, {"no section"}, 41088, false},
        ReportCase{"utf16_text_with_its_mark", S0({{L"Port", L"5"}}),
                   Bytes({0xFF, 0xFE, '[', 0, 'S', 0, ']', 0, '\r', 0, '\n', 0}),
                   {"configuration file " + kCurrentShown + ": read"}, {"does not look like text"}, 41088, false},
        ReportCase{"utf16_big_endian_with_a_control", S0({{L"Port", L"5"}}),
                   Bytes({0xFE, 0xFF, 0, '[', 0, 0x01, 0, ']'}),
                   {"does not look like text (character 0x01 at byte 4)"}, {}, 41088, false},
        ReportCase{"an_empty_file", {}, {}, {"configuration file " + kCurrentShown + ": read; it is empty"},
                   {"no section"}, 41088, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the three outcomes for a file: missing, read, and present but unreadable. None of them
// may lead to a remark about sections here, since the one file that was read has its section.
TEST_F(LinkConfig, SaysWhichFilesWereReadInOrder) {
  Link().Files[kUserFile] = S0({{L"Port", L"5"}});
  Link().FileReadErrors[kCurrentFile] = 5;  // there, and not ours to read
  EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  EXPECT_TRUE(LinesInOrder({"configuration file " + kPublicShown + ": not found",
                            "configuration file " + kUserShown + ": read",
                            "configuration file " + kCurrentShown + ": cannot be read, error 5 (access denied)"}));
  EXPECT_TRUE(NoLineHas("no section")) << "a file that is not there has no sections to miss";
}

// Without a usable folder there is no path to show, so the line names the folder instead. The user
// folder works, and its absent file is reported by full path; that keeps "skipped" and "not found"
// apart.
TEST_F(LinkConfig, SaysWhichFolderGaveNoFile) {
  Link().PublicDocuments.reset();
  Link().CurrentDirectory = L"C:\\" + std::wstring(257, L'd');
  EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  EXPECT_TRUE(LinesInOrder({"configuration file in the public documents folder: skipped",
                            "configuration file " + kUserShown + ": not found",
                            "configuration file in the current directory: skipped"}));
}

// A system without a public documents folder (Linux) neither looks for a
// file there nor reports one skipped; its other folder goes by the name it
// has there.
TEST_F(LinkConfig, AFolderTheSystemLacksIsNeitherLookedForNorReported) {
  // A null name marks the folder as one the system does not have, unlike a lookup that fails. The
  // fake still holds its path, and a file with port 7 is placed there below, so any attempt to
  // read it would show in config.Port.
  Link().PublicDocumentsName = nullptr;
  Link().DocumentsName = "user configuration folder";
  Link().Documents.reset();
  Link().Files[kPublicFile] = S0({{L"Port", L"7"}});
  EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  EXPECT_TRUE(Link().CallsStartingWith(L"folder:public").empty());
  EXPECT_EQ(config.Port[0], 0) << "a file in a folder the system lacks was read";
  EXPECT_TRUE(NoLineHas("public documents folder"));
  EXPECT_TRUE(LinesInOrder({"configuration file in the user configuration folder: skipped",
                            "configuration file " + kCurrentShown + ": not found"}));
  // The section probe of a numbered index says the same.
  EXPECT_FALSE(simbus::ConfigSectionPresent(3));
  EXPECT_TRUE(NoLineHas("public documents folder"));
}

// The one line tells the user why a file that exists had no effect. The unknown key in it must not
// be reported, because the file is not opened.
TEST_F(LinkConfig, SaysThatNoIndexReadsNoFile) {
  Link().Files[kCurrentFile] = S0({{L"Colour", L"blue"}});
  EndpointConfig config;
  simbus::LoadEndpointConfig(simbus::kNoConfigIndex, config);
  EXPECT_TRUE(LinesInOrder({"configuration: index 4294967295 reads no file; the defaults stand"}));
  EXPECT_TRUE(NoLineHas("Colour"));
  EXPECT_TRUE(Link().Calls.empty());
}

// All three files are named: one that is missing, one that has only another section, and one whose
// section is there but has no entries, which is worded the same as having none.
TEST_F(LinkConfig, AMissingNumberedSectionSaysWhereItWasLookedFor) {
  Link().Files[kUserFile] = S0({{L"Port", L"5"}});
  Link().Files[kCurrentFile] = ProfileFile().Empty(L"SimBus.3");
  EXPECT_FALSE(simbus::ConfigSectionPresent(3));
  EXPECT_TRUE(LinesInOrder({"configuration file " + kPublicShown + ": not found",
                            "configuration file " + kUserShown + ": no section [SimBus.3] with entries",
                            "configuration file " + kCurrentShown + ": no section [SimBus.3] with entries"}));
  // The answer and what it read stay those of the presence test.
  EXPECT_EQ(Link().CallsStartingWith(L"section:").size(), 3u);
  EXPECT_TRUE(Link().CallsStartingWith(L"profile:").empty());
}

// Only a failed search needs explaining. A found section is reported when it is loaded, and a line
// here would say it twice.
TEST_F(LinkConfig, AFoundSectionSaysNothing) {
  Link().Files[kPublicFile] = Section(L"SimBus.3", {{L"Port", L"5"}});
  EXPECT_TRUE(simbus::ConfigSectionPresent(3));
  EXPECT_TRUE(fake::DebugLines().empty());
}

TEST_F(LinkConfig, ManyUnknownKeysAreCounted) {
  ProfileFile file;
  // Five keys more than the limit, each with its own name, so the report has to name the first
  // kMaxUnknownKeyLines and fold the other 5 into a single count.
  for (int i = 0; i < simbus::kMaxUnknownKeyLines + 5; ++i) file.Set(L"SimBus", L"Extra" + std::to_wstring(i), L"1");
  Link().Files[kCurrentFile] = file;
  EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  int unknown = 0;
  // A match adds 1 and anything else 0. The summary line says "unknown keys" without a name after
  // it, so it does not match and is not counted.
  for (const std::string& line : fake::DebugLines()) unknown += line.find("unknown key Extra") != std::string::npos;
  EXPECT_EQ(unknown, simbus::kMaxUnknownKeyLines);
  EXPECT_TRUE(LinesInOrder({kCurrentAt + "and 5 further unknown keys"}));
}

struct NonTextCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Index of the first byte that no text would have, or -1 if there is none, which includes empty
  // input.
  std::ptrdiff_t offset;
};

// With a UTF-16 mark the bytes are judged in pairs: 0x01, 0x00 after a big-endian mark is one
// ordinary character, though either byte alone would be refused. The offset is still in bytes and
// counts the mark, so a control character after the mark and one letter is at 4. Without a mark
// each byte stands alone, and UTF-16 text fails at its first zero byte.
TEST(FirstNonTextOffset, TellsTextFromTheRest) {
  const std::vector<NonTextCase> cases = {
      {"ascii lines", Bytes({'a', '=', '1', '\r', '\n', '\t', 0x0B, 0x0C}), -1},
      {"utf-8 with its mark", Bytes({0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9}), -1},
      {"ansi high bytes", Bytes({'a', 0xE9, 0xFF, 0x80}), -1},
      {"old end-of-file mark", Bytes({'a', 0x1A}), -1},
      {"nul", Bytes({'a', 'b', 0x00}), 2},
      {"escape", Bytes({0x1B, 'a'}), 0},
      {"utf-16 without a mark", Bytes({'[', 0, 'S', 0}), 1},
      {"utf-16le text", Bytes({0xFF, 0xFE, 'a', 0, 0xE9, 0, '\n', 0}), -1},
      {"utf-16le control", Bytes({0xFF, 0xFE, 'a', 0, 0x02, 0}), 4},
      {"utf-16be text", Bytes({0xFE, 0xFF, 0, 'a', 0x01, 0x00}), -1},
      {"utf-16be nul", Bytes({0xFE, 0xFF, 0, 'a', 0, 0}), 4},
      {"empty", {}, -1},
  };
  for (const NonTextCase& c : cases)
    EXPECT_EQ(simbus::FirstNonTextOffset(c.bytes.data(), c.bytes.size()), c.offset) << c.name;
}

// Sorts the same texts that TextToInt converts, so the report can say how a number was understood.
// The limits of 32 bits are still in range and the next value on either side is Beyond. "-0" is
// Whole because its value is not below zero, and 0x10 is a 0 followed by text.
TEST(NumberFormOf, ReadsAsTheConversionDoes) {
  using simbus::NumberForm;
  const std::vector<std::pair<std::wstring, NumberForm>> cases = {
      {L"41088", NumberForm::Whole},          {L"  +7 ", NumberForm::Whole},
      {L"-0", NumberForm::Whole},             {L"-5", NumberForm::Negative},
      {L"-2147483648", NumberForm::Negative}, {L"2147483647", NumberForm::Whole},
      {L"2147483648", NumberForm::Beyond},    {L"-2147483649", NumberForm::Beyond},
      {L"1e5", NumberForm::TrailingText},     {L"12 34", NumberForm::TrailingText},
      {L"yes", NumberForm::NotANumber},       {L"-", NumberForm::NotANumber},
      {L" ", NumberForm::NotANumber},         {L"0x10", NumberForm::TrailingText},
  };
  for (const auto& [text, form] : cases)
    EXPECT_EQ(simbus::NumberFormOf(text.c_str()), form) << std::string(text.begin(), text.end());
}

// --- ports no port has ------------------------------------------------------

TEST(PortOutOfRange, ReadsNumbersAndLeavesNames) {
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"1", false},      {L"65535", false},       {L"0500", false},  {L"", false},
      {L"http", false},   {L"+80", false},         {L"80x", false},   {L"0", true},
      {L"65536", true},   {L"99999", true},        {L"-1", true},     {L"-0", true},
      {L"000000000000000000000080", false},        {L"4294967377", true},
      {L"99999999999999999999999999", true},
  };
  for (const auto& [port, out] : cases)
    EXPECT_EQ(simbus::PortOutOfRange(port.c_str()), out) << std::string(port.begin(), port.end());
}

struct BadPortCase {
  const char* name;
  std::vector<std::pair<std::wstring, std::wstring>> config;
  std::wstring registryV4, registryV6;
  // Expected in order and in full. A port that was refused has no entry here, because the check
  // comes before name resolution.
  std::vector<std::wstring> attempts;  // pipe opens and name resolutions
  std::string line;
};

class BadPortTable : public LinkConfig, public ::testing::WithParamInterface<BadPortCase> {};

// The form in which the fake records an attempt to open the default pipe, with the name taken from
// the same macro the client is built with.
const std::wstring kDefaultPipeOpen = std::wstring(L"pipe:\\\\.\\pipe\\") + SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);

// A port no port has is an attempt that fails before it reaches the network,
// as an empty one does; the chain goes on in its order.
TEST_P(BadPortTable, FailsTheAttemptWithoutTouchingTheNetwork) {
  const BadPortCase& c = GetParam();
  ProfileFile file;
  for (const auto& [k, v] : c.config) file.Set(L"SimBus", k, v);
  Link().Files[kCurrentFile] = file;
  if (!c.registryV4.empty()) Link().SetRegistryText(kKey, kPortV4, c.registryV4);
  if (!c.registryV6.empty()) Link().SetRegistryText(kKey, kPortV6, c.registryV6);
  // Were a port resolved, it would connect: only the check stops it.
  Link().Endpoints[L"2|127.0.0.1|99999"] = {fake::ConnectOutcome::Connects};
  Link().Endpoints[L"23|::1|70000"] = {fake::ConnectOutcome::Connects};
  simbus::ClientConnection* connection = nullptr;
  EXPECT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kNoAttemptConnected);
  EXPECT_EQ(connection, nullptr);
  // Reached only if an attempt connected after all, which has already failed the test. Closing and
  // then completing the pending operations as cancelled keeps the connection from lasting into the
  // next test.
  if (connection != nullptr) {
    static_cast<void>(simbus::CloseConnection(connection));
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  }
  EXPECT_EQ(Link().CallsStartingWith({L"pipe:", L"resolve:"}), c.attempts);
  EXPECT_TRUE(Link().CallsStartingWith(L"socket:").empty());
  EXPECT_TRUE(LinesInOrder({c.line}));
  // A chain that ends without a connection must give everything back: no counted connection, no
  // open handle and no address list still allocated.
  EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
  EXPECT_EQ(fake::OpenHandleCount(), 0u);
  EXPECT_EQ(Link().OutstandingAddrInfo, 0);
}

// With no configuration the chain is pipe, IPv6, IPv4, pipe; with both registry ports out of range
// only the two pipe attempts remain. In the port-zero row the chain goes on from IPv6 to IPv4 with
// the registry's 8500, which does not resolve because no endpoint is set for it, and then to the
// pipe. For an address on another machine nothing follows the failed attempt, not even the pipe.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPortTable,
    ::testing::Values(
        BadPortCase{"configured_port_too_large",
                    {{L"Protocol", L"IPv4"}, {L"Address", L"127.0.0.1"}, {L"Port", L"99999"}}, L"8500", L"",
                    {kDefaultPipeOpen}, "open: IPv4 127.0.0.1 port 99999: not a port number (1 to 65535); not tried"},
        BadPortCase{"configured_port_zero",
                    {{L"Protocol", L"IPv6"}, {L"Address", L"::1"}, {L"Port", L"0"}}, L"8500", L"",
                    {L"resolve:2|127.0.0.1|8500", kDefaultPipeOpen}, "open: IPv6 ::1 port 0: not a port number"},
        BadPortCase{"registry_port_out_of_range", {}, L"-1", L"70000",
                    {kDefaultPipeOpen, kDefaultPipeOpen}, "open: IPv4 127.0.0.1 port -1: not a port number"},
        BadPortCase{"elsewhere_ends_the_chain",
                    {{L"Protocol", L"IPv4"}, {L"Address", L"sim.example"}, {L"Port", L"65536"}}, L"8500", L"8600",
                    {}, "open: IPv4 sim.example port 65536: not a port number"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- errors by name -----------------------------------------------------------

TEST(ErrorText, NamesTheErrorsTheClientMeets) {
  // Without system texts the names can come only from the client's own table. The last row,
  // 0xDEAD, is in neither and so shows as the bare number 57005. This test has no fixture to reset
  // the fake, hence the explicit clearing.
  Link().ErrorMessages.clear();
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {10061, "10061 (connection refused)"}, {10060, "10060 (connection timed out)"},
      {10065, "10065 (host unreachable)"},   {10051, "10051 (network unreachable)"},
      {10054, "10054 (connection reset)"},   {11001, "11001 (host not found)"},
      {2, "2 (file not found)"},             {231, "231 (all pipe instances busy)"},
      {109, "109 (pipe ended)"},             {5, "5 (access denied)"},
      {0xDEAD, "57005"},
  };
  char text[simbus::kErrorTextCapacity];
  for (const auto& [error, shown] : cases) EXPECT_EQ(std::string(simbus::ErrorText(error, text)), shown);
}

// The system's text is used only for numbers the client has no name for. A final period and line
// end are removed, each control or non-ASCII character becomes a question mark, and a text that is
// too long is left out whole, leaving the number, rather than cut in the middle.
TEST(ErrorText, FallsBackToTheSystemsText) {
  Link().ErrorMessages[4317] = "The operation identifier is not valid.\r\n";
  Link().ErrorMessages[4318] = std::string(400, 'x');  // longer than any line wants
  Link().ErrorMessages[4319] = "Tab\there, \x01 and \xE9.";
  char text[simbus::kErrorTextCapacity];
  EXPECT_STREQ(simbus::ErrorText(4317, text), "4317 (The operation identifier is not valid)");
  EXPECT_STREQ(simbus::ErrorText(4318, text), "4318");
  EXPECT_STREQ(simbus::ErrorText(4319, text), "4319 (Tab?here, ? and ?)");
  // A long text that must still be shown complete: "4320 (" and ")" add 7 characters, so the
  // result is kErrorTextCapacity - 10 long and leaves room for the terminator.
  Link().ErrorMessages[4320] = std::string(simbus::kErrorTextCapacity - 17, 'y');
  const std::string longest = simbus::ErrorText(4320, text);
  EXPECT_LT(longest.size(), simbus::kErrorTextCapacity);
  EXPECT_EQ(longest, "4320 (" + std::string(simbus::kErrorTextCapacity - 17, 'y') + ")");
  // Clears the messages set above, since no fixture does it and they would otherwise be found by
  // whatever test runs next.
  fake::ResetLink();
}

// Walks the whole chain for an empty configuration and expects each attempt to report its own
// cause. The IPv6 port has no endpoint in the fake and so fails to resolve; the IPv4 one resolves
// and is refused. The pipe is tried first and again at the end.
TEST_F(LinkConfig, AttemptsNameTheirErrors) {
  Link().SetRegistryText(kKey, kPortV6, L"8600");
  Link().SetRegistryText(kKey, kPortV4, L"8500");
  Link().Endpoints[L"2|127.0.0.1|8500"] = {fake::ConnectOutcome::Refused};
  simbus::ClientConnection* connection = nullptr;
  EXPECT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kNoAttemptConnected);
  const std::string pipe = "\\\\.\\pipe\\" SIMBUS_DEFAULT_PIPE_NAME;
  EXPECT_TRUE(LinesInOrder({"open: pipe " + pipe + ": error 2 (file not found)",
                            "open: IPv6 ::1 port 8600: the address or port does not resolve, error 11001 (host "
                            "not found)",
                            "open: IPv4 127.0.0.1 port 8500: error 10061 (connection refused)",
                            "open: pipe " + pipe + ": error 2 (file not found)"}));
  EXPECT_EQ(fake::OpenHandleCount(), 0u);
}

}  // namespace
