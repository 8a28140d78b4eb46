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
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"
#include "simbus/protocol_names.h"

namespace {

using simbus::fake::Link;
using simbus::fake::ProfileFile;
using simbus::EndpointConfig;
using simbus::LinkProtocol;

const std::wstring kPublicFile = L"C:\\Users\\Public\\Documents\\SimBus.cfg";
const std::wstring kUserFile = L"C:\\Users\\pilot\\Documents\\SimBus.cfg";
const std::wstring kCurrentFile = L"C:\\Sim\\SimBus.cfg";
const std::wstring kKey = SIMBUS_WIDE(SIMBUS_REGISTRY_KEY);
const std::wstring kPortV4 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4);
const std::wstring kPortV6 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6);

class LinkConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    simbus::fake::Reset();
    simbus::fake::ResetLink();
    simbus::Globals().WinsockStarted = 0;
  }
  void TearDown() override {
    EXPECT_EQ(Link().OutstandingFolderPaths, 0) << "folder path not released";
    EXPECT_EQ(Link().OpenRegistryKeys, 0) << "registry key left open";
  }
};

// --- the whole configuration, as a table -----------------------------------

struct ConfigCase {
  const char* name;
  std::uint32_t index;
  ProfileFile publicFile, userFile, currentFile;
  std::vector<std::pair<std::wstring, std::wstring>> registry;  // value, text
  LinkProtocol protocol;
  std::wstring address, port;
  std::uint32_t maxReceive;
  bool disableNagle;
  bool registryRead;
};

ProfileFile Section(const std::wstring& section,
                    std::vector<std::pair<std::wstring, std::wstring>> entries) {
  ProfileFile file;
  for (const auto& [k, v] : entries) file.Set(section, k, v);
  return file;
}
ProfileFile S0(std::vector<std::pair<std::wstring, std::wstring>> entries) {
  return Section(L"SimBus", std::move(entries));
}

const std::vector<ConfigCase>& ConfigCases() {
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

class ConfigTable : public LinkConfig, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTable, LoadsTheEndpoint) {
  const ConfigCase& c = GetParam();
  Link().Files[kPublicFile] = c.publicFile;
  Link().Files[kUserFile] = c.userFile;
  Link().Files[kCurrentFile] = c.currentFile;
  for (const auto& [value, text] : c.registry) Link().SetRegistryText(kKey, value, text);

  EndpointConfig config;
  config.Protocol = LinkProtocol::IPv4;  // not a default: LoadEndpointConfig must set it
  std::wcscpy(config.Address, L"stale");
  simbus::LoadEndpointConfig(c.index, config);

  EXPECT_EQ(config.Protocol, c.protocol);
  EXPECT_EQ(std::wstring(config.Address), c.address);
  EXPECT_EQ(std::wstring(config.Port), c.port);
  EXPECT_EQ(config.MaxReceiveSize, c.maxReceive);
  EXPECT_EQ(config.DisableNagle, c.disableNagle);
  EXPECT_EQ(!Link().CallsStartingWith(L"reg:").empty(), c.registryRead);
  if (c.index == 0xFFFFFFFF) {
    EXPECT_TRUE(Link().Calls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigTable, ::testing::ValuesIn(ConfigCases()),
                         [](const auto& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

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
    const std::wstring path = call.substr(8, call.find(L'|') - 8);
    if (files.empty() || files.back() != path) files.push_back(path);
  }
  EXPECT_EQ(files, (std::vector<std::wstring>{kPublicFile, kUserFile, kCurrentFile}));
}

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
  int sectionsRead;
};

class PresenceTable : public LinkConfig, public ::testing::WithParamInterface<PresenceCase> {};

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
  std::vector<std::uint8_t> data;  // empty with keyExists: no value
  bool read;
  std::wstring port;  // expected; "?" means any terminated text
};

std::vector<std::uint8_t> Text(const std::wstring& text, bool terminated = true) {
  std::vector<std::uint8_t> bytes((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
  return bytes;
}

class PortTable : public LinkConfig, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTable, AlwaysLeavesATerminatedPort) {
  const PortCase& c = GetParam();
  if (c.keyExists) {
    Link().Registry[kKey];
    if (!c.data.empty()) Link().SetRegistryBytes(kKey, kPortV6, c.data);
  }
  wchar_t port[simbus::kEndpointTextCapacity];
  for (auto& ch : port) ch = L'x';  // a string from before, unterminated
  EXPECT_EQ(simbus::ReadRegistryPort(true, port), c.read);
  ASSERT_LT(wcsnlen(port, simbus::kRegistryPortChars), simbus::kRegistryPortChars);
  if (c.port != L"?") {
    EXPECT_EQ(std::wstring(port), c.port);
  }
  EXPECT_EQ(Link().CallsStartingWith(L"reg:"),
            c.keyExists ? std::vector<std::wstring>{L"reg:" + kPortV6} : std::vector<std::wstring>{});
}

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


}  // namespace
