// Where the POSIX backend finds SimBus.cfg, how it reads one, and the port
// from SIMBUS_PORT; through the core's own configuration steps, so that what
// is tested is what SimBus_Open does.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "simbus/client_globals.h"
#include "simbus/link_config.h"
#include "simbus/os/os_seam.h"
#include "simbus/simbus_api.h"
#include "tests/unit/posix/test_folder.h"

namespace {

namespace os = simbus::os;
using posixtest::TestFolder;

// Each byte becomes one wchar_t with no UTF-8 decoding, so the result is right for ASCII paths
// only.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring DocumentsFolder() {
  wchar_t* path = nullptr;
  const std::int32_t hr = os::SHGetKnownFolderPath(os::KnownFolder::Documents, &path);
  std::wstring found = hr >= 0 && path ? path : L"<none>";
  os::CoTaskMemFree(path);
  return found;
}

struct FolderCase {
  const char* name;
  const char* xdg;  // null: unset; "@" stands for the test's folder
  bool home;        // HOME set
  const char* expected;  // under the test's folder; null: no folder
};

class ConfigFolders : public ::testing::TestWithParam<FolderCase> {};

// HOME is only ever removed here, and a null xdg sets nothing. The rows therefore rely on
// TestFolder to start with XDG_CONFIG_HOME unset and HOME at the "home" folder under its root.
TEST_P(ConfigFolders, TheUserFolderFollowsXdgConfigHome) {
  TestFolder folder;
  const FolderCase& c = GetParam();
  if (c.xdg) {
    std::string xdg = c.xdg;
    // "@/xdg" becomes the root followed by "/xdg". Indexing the empty row's string is defined: it
    // gives the terminator, which is not '@'.
    if (xdg[0] == '@') xdg = folder.Root().string() + xdg.substr(1);
    TestFolder::Set("XDG_CONFIG_HOME", xdg);
  }
  if (!c.home) TestFolder::Unset("HOME");
  EXPECT_EQ(DocumentsFolder(), c.expected ? Wide(folder.Root().string() + c.expected) : L"<none>");
}

// A relative or empty XDG_CONFIG_HOME counts as unset and falls back to HOME. An absolute one is
// enough without HOME, and with neither there is no folder.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigFolders,
    ::testing::Values(FolderCase{"xdg_set", "@/xdg", true, "/xdg/simbus"},
                      FolderCase{"xdg_unset", nullptr, true, "/home/.config/simbus"},
                      FolderCase{"xdg_relative", "relative/xdg", true, "/home/.config/simbus"},
                      FolderCase{"xdg_empty", "", true, "/home/.config/simbus"},
                      FolderCase{"nothing", nullptr, false, nullptr},
                      FolderCase{"xdg_without_home", "@/xdg", false, "/xdg/simbus"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PosixConfig, ThereIsNoPublicDocumentsFolder) {
  TestFolder folder;
  // A non-null start value, so the null check below shows that the failing call itself cleared the
  // pointer. It must never be dereferenced or freed.
  wchar_t* path = reinterpret_cast<wchar_t*>(1);
  EXPECT_LT(os::SHGetKnownFolderPath(os::KnownFolder::PublicDocuments, &path), 0);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(os::KnownFolderName(os::KnownFolder::PublicDocuments), nullptr);
  EXPECT_NE(os::KnownFolderName(os::KnownFolder::Documents), nullptr);
}

// Both files are read, key by key, the current directory's last: it wins.
TEST(PosixConfig, TheCurrentFoldersFileWins) {
  TestFolder folder;
  TestFolder::Set("XDG_CONFIG_HOME", (folder.Root() / "xdg").string());
  // The two files overlap in Port alone. Protocol and address must survive from this one, while
  // Port goes from 1111 to 2222. The second file also differs in section and key case, in the
  // spaces around '=' and in its CRLF line ends.
  TestFolder::Write(folder.Root() / "xdg" / "simbus" / "SimBus.cfg",
                    "[SimBus]\nProtocol=IPv4\nAddress=192.0.2.7\nPort=1111\n");
  TestFolder::Write(folder.Cwd() / "SimBus.cfg", "[simbus]\r\nport = 2222\r\n");
  ::testing::internal::CaptureStderr();
  simbus::EndpointConfig config;
  simbus::LoadEndpointConfig(0, config);
  // This ends the capture. GoogleTest allows one stderr capture at a time, so each start needs
  // this call before the next one.
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(config.Protocol, simbus::LinkProtocol::IPv4);
  EXPECT_EQ(std::wstring(config.Address), L"192.0.2.7");
  EXPECT_EQ(std::wstring(config.Port), L"2222");
  const std::string user = (folder.Root() / "xdg" / "simbus" / "SimBus.cfg").string();
  const std::string current = (folder.Cwd() / "SimBus.cfg").string();
  const auto userAt = lines.find("configuration file " + user + ": read");
  const auto currentAt = lines.find("configuration file " + current + ": read");
  // Both searches must be checked for npos before the order is compared: npos is the largest
  // value, so a missing second line would pass the less-than check by itself.
  EXPECT_NE(userAt, std::string::npos) << lines;
  EXPECT_NE(currentAt, std::string::npos) << lines;
  EXPECT_LT(userAt, currentAt) << "the current folder's file is read last";
  EXPECT_EQ(lines.find("public documents"), std::string::npos) << lines;
}

// Reads one value, with "dflt" marking a key that was not found, as distinct from one that is
// empty. The buffer starts full of '#', so the length check fails unless the call ends its text
// right after the n characters it reports. room includes that terminator: 10 leaves 9 characters.
std::wstring Value(const std::wstring& file, const wchar_t* section, const wchar_t* key, std::uint32_t room = 2048) {
  std::wstring out(room, L'#');
  const std::uint32_t n = os::GetPrivateProfileStringW(section, key, L"dflt", out.data(), room, file.c_str());
  EXPECT_EQ(n, std::wcslen(out.c_str()));
  return out.substr(0, n);
}

TEST(PosixConfig, AProfileFileReadsAsTheSystemsReaderReadsIt) {
  TestFolder folder;
  const std::string long3000(3000, 'v');
  TestFolder::Write(folder.Cwd() / "a.cfg",
                    "; a comment\nStray=before any section\n[First]\n  Key = spaced value  \n"
                    "Quoted=\"in quotes\"\nSingle='single'\nEmpty=\nLong=" + long3000 +
                    "\nnovalue\n[ second ]\nkey=two\n[FIRST]\nKey=later one\nExtra=added\n");
  const std::wstring file = Wide((folder.Cwd() / "a.cfg").string());
  // The later [FIRST] section holds Key again, but the first match is the one returned.
  EXPECT_EQ(Value(file, L"first", L"KEY"), L"spaced value") << "names match without regard to case";
  EXPECT_EQ(Value(file, L"First", L"Quoted"), L"in quotes");
  EXPECT_EQ(Value(file, L"First", L"Single"), L"single");
  EXPECT_EQ(Value(file, L"First", L"Empty"), L"");
  EXPECT_EQ(Value(file, L"First", L"Long"), std::wstring(2047, L'v')) << "cut to 2047 characters";
  EXPECT_EQ(Value(file, L"First", L"Long", 10), std::wstring(9, L'v'));
  EXPECT_EQ(Value(file, L"Second", L"key"), L"two");
  EXPECT_EQ(Value(file, L"First", L"Extra"), L"added") << "a second section of a name adds to the first";
  EXPECT_EQ(Value(file, L"First", L"Stray"), L"dflt");
  EXPECT_EQ(Value(file, L"First", L"Missing"), L"dflt");
  EXPECT_EQ(Value(Wide((folder.Cwd() / "none.cfg").string()), L"First", L"Key"), L"dflt");
  wchar_t keys[256];
  // A null key asks for the names of the section's keys, each ended by a NUL.
  const std::uint32_t n = os::GetPrivateProfileStringW(L"first", nullptr, L"", keys, 256, file.c_str());
  // The length is given because the literal holds NULs: 4+7+7+6+5+4+6 = 39. Key appears twice,
  // once for each section of that name, and the line without '=' is not listed.
  EXPECT_EQ(std::wstring(keys, n), std::wstring(L"Key\0Quoted\0Single\0Empty\0Long\0Key\0Extra\0", 39));
  wchar_t cut[8];
  // A list ends in two NULs, so 8 places hold 6 characters of names, where a single value gives up
  // only one place.
  EXPECT_EQ(os::GetPrivateProfileStringW(L"first", nullptr, L"", cut, 8, file.c_str()), 6u) << "capacity - 2";
  wchar_t entries[64];
  EXPECT_GT(os::GetPrivateProfileSectionW(L"second", entries, 64, file.c_str()), 0u);
  EXPECT_EQ(std::wstring(entries), L"key=two");
}

TEST(PosixConfig, UnicodeFilesReadWithTheirMarks) {
  TestFolder folder;
  // The literal is split before the 'e' because a hex escape takes every hex digit that follows,
  // and 'e' is one.
  TestFolder::Write(folder.Cwd() / "utf8.cfg", "\xEF\xBB\xBF[S]\nName=Gr\xC3\xBC\xC3\x9F" "e\n");
  // Little-endian UTF-16 with its mark. The explicit 18 is the byte count, needed because the text
  // would otherwise stop at its first NUL.
  const std::string utf16("\xFF\xFE[\0S\0]\0\n\0K\0=\0\xE9\0\n\0", 18);
  TestFolder::Write(folder.Cwd() / "utf16.cfg", utf16);
  EXPECT_EQ(Value(Wide((folder.Cwd() / "utf8.cfg").string()), L"S", L"Name"), L"Gr\u00FC\u00DFe");
  EXPECT_EQ(Value(Wide((folder.Cwd() / "utf16.cfg").string()), L"s", L"k"), L"\u00E9");
}

TEST(PosixConfig, TheFirstBytesOfAFileAndTheErrorsOfThoseThatCannotBeRead) {
  TestFolder folder;
  TestFolder::Write(folder.Cwd() / "head.cfg", "0123456789");
  char head[4];
  std::uint32_t read = 99;
  EXPECT_EQ(os::ReadFileHead(Wide((folder.Cwd() / "head.cfg").string()).c_str(), head, 4, &read), 0u);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(head, 4), "0123");
  EXPECT_EQ(os::ReadFileHead(Wide((folder.Cwd() / "none.cfg").string()).c_str(), head, 4, &read),
            os::kErrorFileNotFound);
  // read still held 4 from the call before, so zero shows that a failing call resets it.
  EXPECT_EQ(read, 0u);
  // A missing parent folder gives the same error as a missing file.
  EXPECT_EQ(os::ReadFileHead(Wide((folder.Cwd() / "none" / "x.cfg").string()).c_str(), head, 4, &read),
            os::kErrorFileNotFound);
  EXPECT_EQ(os::ReadFileHead(Wide(folder.Cwd().string()).c_str(), head, 4, &read), 5u) << "a folder: access denied";
}

TEST(PosixConfig, SimbusPortAnswersBothPortValues) {
  TestFolder folder;
  wchar_t port[simbus::kEndpointTextCapacity];
  EXPECT_FALSE(simbus::ReadRegistryPort(false, port)) << "no SIMBUS_PORT, no port";
  // port was never initialised, so the call must write an empty string even when it finds nothing.
  EXPECT_EQ(port[0], 0);
  // Set but empty counts as no port.
  TestFolder::Set("SIMBUS_PORT", "");
  EXPECT_FALSE(simbus::ReadRegistryPort(true, port));
  TestFolder::Set("SIMBUS_PORT", "5017");
  for (bool ipv6 : {false, true}) {
    ASSERT_TRUE(simbus::ReadRegistryPort(ipv6, port));
    EXPECT_EQ(std::wstring(port), L"5017");
  }
}

// With no file and no SIMBUS_PORT the whole chain is tried: the pipe fails
// with its own error, each TCP attempt says no port is configured.
TEST(PosixConfig, AnOpenWithNothingConfiguredSaysWhatEachAttemptLacked) {
  TestFolder folder;
  SimBusHandle handle = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SimBus_Open(&handle, "test", nullptr, 0, nullptr, 0), kSimBusFail);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(handle, nullptr);
  // The three positions check the order of the attempts: pipe first, then IPv6, then IPv4.
  const auto pipeAt = lines.find(": error 50");
  const auto v6At = lines.find("open: IPv6 ::1: no port");
  const auto v4At = lines.find("open: IPv4 127.0.0.1: no port");
  EXPECT_NE(pipeAt, std::string::npos) << lines;
  EXPECT_NE(v6At, std::string::npos) << lines;
  EXPECT_NE(v4At, std::string::npos) << lines;
  EXPECT_LT(pipeAt, v6At);
  EXPECT_LT(v6At, v4At);
  EXPECT_NE(lines.find("open: no attempt reached the simulator"), std::string::npos) << lines;
  // The count belongs to the whole process, so this also needs earlier tests in the same run to
  // have left no connection open.
  EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
}

}  // namespace
