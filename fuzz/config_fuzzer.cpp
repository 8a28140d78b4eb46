// libFuzzer target for the configuration files: the input holds the bytes of
// up to three SimBus.cfg files (public documents, the user's documents, the
// current directory), which the scripted fake OS serves through the seam
// after the harness's profile reader has parsed them (profile_text.h), and
// picks the configuration index, which folders and files exist and what the
// registry publishes. The client's own code reads them: ConfigSectionName,
// ConfigSectionPresent and LoadEndpointConfig, then (when the input asks)
// SimBus_Open end to end, with nothing answering on any pipe or address, so
// that the whole fallback chain runs on what was read.
//
// Checked against a model of what the README promises (later files override
// earlier ones key by key; Protocol is Auto, Pipe, IPv4 or IPv6 without
// regard to case and anything else leaves it; a switch to TCP with a port
// already named takes the registry's port; Address and Port only when not
// empty, cut to their capacity; MaxReceiveSize only raises the default of
// 41088; DisableNagle is "not 0"; a TCP port written as a number no port
// has, 0, negative or above 65535, is an attempt that fails unresolved, as an
// empty one does): every value equal to the model's, the
// protocol one of its three values, both texts terminated within their 1024
// characters, the section name within its 40, no folder path, registry key,
// address list, handle, connection or allocation left behind, WinSock
// started as often as stopped, and SimBus_Open's answer and its attempts
// (pipe names, name resolutions, registry reads, in order) those the chain
// makes from the model's configuration. The debug lines name each file the
// loading looked for, in order, found or not, and start with the client's tag.
//
// Input layout:
//   byte 0   the configuration index: kIndexes[byte & 7]
//   byte 1   bits 0-1 the folders (kFolders); bits 2-3 the registry
//            (kRegistries); bit 4 SimBus_Open as well; bits 5-7 which of
//            the three files exist (public, documents, current directory)
//   the rest the three files' bytes, one after the other, cut at the byte
//            0x1E (a third one and later stay in the last file)
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/profile_text.h"
#include "simbus/client_globals.h"
#include "simbus/client_module.h"
#include "simbus/link_config.h"
#include "simbus/protocol_names.h"
#include "simbus/session_open.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"

namespace {

namespace fake = simbus::fake;
using simbus::LinkProtocol;

constexpr std::uint8_t kFileSeparator = 0x1E;

constexpr std::uint32_t kIndexes[] = {0, 1, 2, 7, 10, 123456, 4294967294u, simbus::kNoConfigIndex};

// Folders as the system gives them, and whether the client can form the
// file's path in each (the fake's paths hold 259 characters at most).
struct Folders {
  std::optional<std::wstring> Public, Documents, Current;
  bool Formed[3];
};
const Folders& FoldersOf(int which) {
  static const Folders kFolders[] = {
      {L"C:\\Users\\Public\\Documents", L"C:\\Users\\pilot\\Documents", L"C:\\Sim", {true, true, true}},
      // The public folder's lookup fails.
      {std::nullopt, L"C:\\Users\\pilot\\Documents", L"C:\\Sim", {false, true, true}},
      // A documents folder too long to take the file name.
      {L"C:\\Users\\Public\\Documents\\", L"C:\\" + std::wstring(247, L'd'), L"C:\\Sim\\", {true, false, true}},
      // A current directory longer than the client's buffer.
      {L"C:\\Users\\Public\\Documents", L"C:\\Users\\pilot\\Documents", L"C:\\" + std::wstring(297, L'c'),
       {true, true, false}},
  };
  return kFolders[which];
}

// What the simulator published: the value of each port, if it can be read.
struct Registry {
  bool Key;
  std::optional<std::wstring> V4, V6;  // as text the client accepts
  bool Unterminated;                   // the values fill the window without a terminator
};
const Registry& RegistryOf(int which) {
  static const Registry kRegistries[] = {
      {false, std::nullopt, std::nullopt, false},
      {true, L"5000", L"5001", false},
      {true, std::nullopt, std::nullopt, true},
      {true, std::nullopt, std::nullopt, false},
  };
  return kRegistries[which];
}

const std::wstring kRegistryKey = SIMBUS_WIDE(SIMBUS_REGISTRY_KEY);
const std::wstring kPortV4 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4);
const std::wstring kPortV6 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6);
const std::wstring kDefaultPipe = SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);
const std::wstring kFileName = SIMBUS_WIDE(SIMBUS_CONFIG_FILE);

void ScriptRegistry(const Registry& registry) {
  if (!registry.Key) return;
  fake::Link().Registry[kRegistryKey];  // the key, with no values yet
  if (registry.V4) fake::Link().SetRegistryText(kRegistryKey, kPortV4, *registry.V4);
  if (registry.V6) fake::Link().SetRegistryText(kRegistryKey, kPortV6, *registry.V6);
  if (registry.Unterminated) {
    const std::wstring ten(simbus::kRegistryPortChars, L'7');
    fake::Link().SetRegistryText(kRegistryKey, kPortV4, ten, false);
    fake::Link().SetRegistryText(kRegistryKey, kPortV6, ten, false);
  }
}

std::wstring PathOf(const std::wstring& folder) {
  return folder.back() == L'\\' ? folder + kFileName : folder + L"\\" + kFileName;
}

// ---- the model ------------------------------------------------------------------

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<std::wint_t>(a[i])) != std::towlower(static_cast<std::wint_t>(b[i]))) return false;
  return true;
}

// Up to the first NUL, as a C string reads it, and at most `capacity` - 1
// characters, as a buffer of that capacity holds it.
std::wstring AsText(const std::wstring& value, std::size_t capacity) {
  std::wstring text = value.substr(0, value.find(L'\0'));
  if (text.size() > capacity - 1) text.resize(capacity - 1);
  return text;
}

// The decimal conversion of a profile value: blanks, a sign, digits, clamped
// to 32 bits; 0 without digits.
std::int32_t Decimal(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > (std::int64_t{1} << 40)) value = std::int64_t{1} << 40;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// A port written as a number (digits, or a minus and digits) that is not
// 1 to 65535.
bool NoSuchPort(const std::wstring& port) {
  std::wstring digits = port;
  const bool negative = !digits.empty() && digits[0] == L'-';
  if (negative) digits.erase(0, 1);
  if (digits.empty() || digits.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  if (negative) return true;
  digits.erase(0, digits.find_first_not_of(L'0'));
  return digits.empty() || digits.size() > 5 || std::stoul(digits) > 65535;
}

struct ModelConfig {
  LinkProtocol Protocol = LinkProtocol::Pipe;
  std::wstring Address, Port;
  std::uint32_t MaxReceiveSize = simbus::kConfiguredReceiveSizeDefault;
  bool DisableNagle = false;
};

class Model {
 public:
  Model(std::uint32_t index, const Folders& folders, const Registry& registry,
        const std::optional<fake::ProfileFile> (&files)[3])
      : index_(index), folders_(folders), registry_(registry), files_(files) {
    section_ = SIMBUS_WIDE(SIMBUS_CONFIG_SECTION);
    if (index != 0) section_ += L"." + std::to_wstring(index);
  }

  const std::wstring& Section() const { return section_; }

  bool SectionPresent() const {
    if (index_ == 0 || index_ == simbus::kNoConfigIndex) return true;
    for (int which = 0; which < 3; ++which)
      if (const auto* entries = Find(which); entries && !entries->empty()) return true;
    return false;
  }

  // The configuration, and the registry reads it took ("reg:<value>").
  ModelConfig Load(std::vector<std::wstring>& calls) const {
    ModelConfig config;
    if (index_ == simbus::kNoConfigIndex) return config;
    for (int which = 0; which < 3; ++which) {
      if (!folders_.Formed[which]) continue;
      const std::wstring protocol = Value(which, L"Protocol");
      if (SameNoCase(protocol, L"Auto") || SameNoCase(protocol, L"Pipe")) {
        config.Protocol = LinkProtocol::Pipe;
      } else if (SameNoCase(protocol, L"IPv4") || SameNoCase(protocol, L"IPv6")) {
        const bool ipv6 = SameNoCase(protocol, L"IPv6");
        config.Protocol = ipv6 ? LinkProtocol::IPv6 : LinkProtocol::IPv4;
        if (!config.Port.empty()) config.Port = RegistryPort(ipv6, calls);
      }
      if (const std::wstring v = Value(which, L"Address"); !v.empty())
        config.Address = AsText(v, simbus::kEndpointTextCapacity);
      if (const std::wstring v = Value(which, L"Port"); !v.empty()) config.Port = AsText(v, simbus::kEndpointTextCapacity);
      if (const std::wstring v = Value(which, L"MaxReceiveSize"); !v.empty()) {
        const auto limit = static_cast<std::uint32_t>(Decimal(v));
        if (limit > config.MaxReceiveSize) config.MaxReceiveSize = limit;
      }
      if (const std::wstring v = Value(which, L"DisableNagle"); !v.empty()) config.DisableNagle = Decimal(v) != 0;
    }
    return config;
  }

  // SimBus_Open's attempts along the chain when nothing answers: pipe names,
  // name resolutions and registry reads, in order.
  void Chain(ModelConfig config, std::vector<std::wstring>& calls) const {
    enum class Step { Pipe, IPv6, IPv4, LastPipe } step =
        config.Protocol == LinkProtocol::IPv6   ? Step::IPv6
        : config.Protocol == LinkProtocol::IPv4 ? Step::IPv4
                                                : Step::Pipe;
    for (;;) {
      switch (step) {
        case Step::Pipe:
          calls.push_back(L"pipe:" + PipeName(config.Address, config.Port));
          if (!config.Address.empty() && config.Address != L".") return;
          config.Address = L"::1";
          config.Port = RegistryPort(true, calls);
          step = Step::IPv6;
          break;
        case Step::IPv6:
        case Step::IPv4: {
          const bool ipv6 = step == Step::IPv6;
          // Without a port, or with a number no port has, the attempt is
          // made and fails before resolving.
          if (!config.Port.empty() && !NoSuchPort(config.Port))
            calls.push_back(L"resolve:" + std::to_wstring(ipv6 ? 23 : 2) + L"|" + config.Address + L"|" + config.Port);
          if (ipv6) {
            if (!SameNoCase(config.Address, L"::1")) return;
            config.Address = L"127.0.0.1";
            config.Port = RegistryPort(false, calls);
            step = Step::IPv4;
          } else {
            if (!SameNoCase(config.Address, L"127.0.0.1")) return;
            step = Step::LastPipe;
          }
          break;
        }
        case Step::LastPipe:
          calls.push_back(L"pipe:" + PipeName(L".", L""));
          return;
      }
    }
  }

 private:
  static std::wstring PipeName(const std::wstring& address, const std::wstring& port) {
    std::wstring name = L"\\\\" + (address.empty() ? std::wstring(L".") : address) + L"\\pipe\\" +
                        (port.empty() ? kDefaultPipe : port);
    if (name.size() > simbus::kPipeNameCapacity - 1) name.resize(simbus::kPipeNameCapacity - 1);
    return name;
  }

  std::wstring RegistryPort(bool ipv6, std::vector<std::wstring>& calls) const {
    if (!registry_.Key) return L"";
    calls.push_back(L"reg:" + (ipv6 ? kPortV6 : kPortV4));
    const auto& text = ipv6 ? registry_.V6 : registry_.V4;
    return text ? *text : L"";
  }

  // The first section of that name in the file, if the file is there.
  const std::vector<std::pair<std::wstring, std::wstring>>* Find(int which) const {
    if (!folders_.Formed[which] || !files_[which]) return nullptr;
    for (const auto& [name, entries] : files_[which]->Sections)
      if (SameNoCase(name, section_)) return &entries;
    return nullptr;
  }

  // A key's value as the client's buffer holds it; empty when absent.
  std::wstring Value(int which, const wchar_t* key) const {
    if (const auto* entries = Find(which))
      for (const auto& [name, value] : *entries)
        if (SameNoCase(name, key)) return AsText(value, simbus::kConfigValueCapacity);
    return L"";
  }

  std::uint32_t index_;
  const Folders& folders_;
  const Registry& registry_;
  const std::optional<fake::ProfileFile> (&files_)[3];
  std::wstring section_;
};

// ---- checks -------------------------------------------------------------------------

template <std::size_t N>
std::wstring Terminated(const wchar_t (&text)[N]) {
  const wchar_t* end = std::wmemchr(text, L'\0', N);
  FUZZ_CHECK(end != nullptr);
  return std::wstring(text, end);
}

void CheckConfig(const simbus::EndpointConfig& config, const ModelConfig& expected) {
  FUZZ_CHECK(config.Protocol == LinkProtocol::Pipe || config.Protocol == LinkProtocol::IPv4 ||
             config.Protocol == LinkProtocol::IPv6);
  FUZZ_CHECK(config.Protocol == expected.Protocol);
  FUZZ_CHECK(Terminated(config.Address) == expected.Address);
  FUZZ_CHECK(Terminated(config.Port) == expected.Port);
  FUZZ_CHECK(config.MaxReceiveSize >= simbus::kConfiguredReceiveSizeDefault);
  FUZZ_CHECK(config.MaxReceiveSize == expected.MaxReceiveSize);
  std::uint8_t nagle;
  std::memcpy(&nagle, &config.DisableNagle, 1);
  FUZZ_CHECK(nagle == 0 || nagle == 1);
  FUZZ_CHECK(config.DisableNagle == expected.DisableNagle);
}

// The client asked only for what it reads, in the files it could name, and
// gave back every folder path and registry key.
void CheckSeamUse(const Model& model, const Folders& folders) {
  static const wchar_t* const kKeys[] = {L"Protocol", L"Address", L"Port", L"MaxReceiveSize", L"DisableNagle"};
  std::vector<std::wstring> allowed;
  for (int which = 0; which < 3; ++which) {
    if (!folders.Formed[which]) continue;
    const std::wstring& folder = which == 0 ? *folders.Public : which == 1 ? *folders.Documents : *folders.Current;
    const std::wstring where = PathOf(folder) + L"|" + model.Section();
    allowed.push_back(L"section:" + where);
    allowed.push_back(L"keys:" + where);
    allowed.push_back(L"head:" + PathOf(folder));
    for (const wchar_t* key : kKeys) allowed.push_back(L"profile:" + where + L"|" + key);
  }
  for (const std::wstring& call : fake::Link().Calls) {
    if (call.compare(0, 8, L"profile:") != 0 && call.compare(0, 8, L"section:") != 0 &&
        call.compare(0, 5, L"keys:") != 0 && call.compare(0, 5, L"head:") != 0)
      continue;
    bool known = false;
    for (const std::wstring& one : allowed) known = known || call == one;
    FUZZ_CHECK(known);
  }
  FUZZ_CHECK(fake::Link().OutstandingFolderPaths == 0);
  FUZZ_CHECK(fake::Link().OpenRegistryKeys == 0);
  FUZZ_CHECK(fake::Link().OutstandingAddrInfo == 0);
}

// The loading named each file it looked for, in order: "read" (or empty,
// or unreadable) for one that is there, "not found" for one that is not.
void CheckFileLines(const Folders& folders, const std::optional<fake::ProfileFile> (&files)[3],
                    std::size_t from) {
  const std::vector<std::string> lines = fake::DebugLines();
  for (const std::string& line : lines) FUZZ_CHECK(line.rfind("KVO SimBus: ", 0) == 0);
  std::size_t at = from;
  for (int which = 0; which < 3; ++which) {
    if (!folders.Formed[which]) continue;
    const std::wstring& folder = which == 0 ? *folders.Public : which == 1 ? *folders.Documents : *folders.Current;
    const std::wstring path = PathOf(folder);
    const std::string shown = "KVO SimBus: configuration file " + std::string(path.begin(), path.end()) + ": ";
    while (at < lines.size() && lines[at].rfind(shown, 0) != 0) ++at;
    FUZZ_CHECK(at < lines.size());
    const std::string said = lines[at].substr(shown.size());
    FUZZ_CHECK((said == "not found") == !files[which].has_value());
    ++at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SimBusClientAttach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t index = kIndexes[data[0] & 7];
  const std::uint8_t flags = data[1];
  const Folders& folders = FoldersOf(flags & 3);
  const Registry& registry = RegistryOf((flags >> 2) & 3);
  const bool open = (flags & 0x10) != 0;

  fake::Reset();
  fake::ResetLink();
  simbus::Globals().WinsockStarted = 0;
  const std::int64_t liveBefore = fake::LiveAllocations();
  fake::Link().PublicDocuments = folders.Public;
  fake::Link().Documents = folders.Documents;
  fake::Link().CurrentDirectory = folders.Current;
  ScriptRegistry(registry);

  // The three files' bytes, in order.
  std::optional<fake::ProfileFile> files[3];
  {
    const std::uint8_t* at = data + 2;
    const std::uint8_t* const end = data + size;
    for (int which = 0; which < 3; ++which) {
      const std::uint8_t* cut = which < 2 ? static_cast<const std::uint8_t*>(std::memchr(at, kFileSeparator, end - at))
                                          : nullptr;
      const std::uint8_t* stop = cut ? cut : end;
      if (flags & (0x20 << which)) {
        files[which] = kvo_fuzz::ParseProfileText(at, stop - at);
        const std::optional<std::wstring>& folder =
            which == 0 ? folders.Public : which == 1 ? folders.Documents : folders.Current;
        // A file is where its folder is, whether or not the client can name it.
        if (folder) {
          fake::Link().Files[PathOf(*folder)] = *files[which];
          // The same bytes, for the client's look at whether it is text.
          fake::Link().FileBytes[PathOf(*folder)] = std::vector<std::uint8_t>(at, stop);
        }
      }
      at = cut ? cut + 1 : end;
    }
  }
  const Model model(index, folders, registry, files);

  // The section's name.
  wchar_t section[simbus::kSectionNameCapacity];
  std::wmemset(section, L'#', simbus::kSectionNameCapacity);
  simbus::ConfigSectionName(index, section);
  const std::wstring name = Terminated(section);
  if (index != simbus::kNoConfigIndex) FUZZ_CHECK(name == model.Section());

  // Whether it is there.
  FUZZ_CHECK(simbus::ConfigSectionPresent(index) == model.SectionPresent());

  // What it says, over whatever the configuration held before.
  std::vector<std::wstring> expectedReads;
  const ModelConfig expected = model.Load(expectedReads);
  {
    auto* config = new simbus::EndpointConfig;
    std::wmemset(config->Address, L'A', simbus::kEndpointTextCapacity);
    std::wmemset(config->Port, L'P', simbus::kEndpointTextCapacity);
    config->Protocol = LinkProtocol::IPv6;
    config->MaxReceiveSize = 7;
    config->DisableNagle = true;
    fake::Link().Calls.clear();
    const std::size_t linesBefore = fake::DebugLines().size();
    simbus::LoadEndpointConfig(index, *config);
    CheckConfig(*config, expected);
    if (index != simbus::kNoConfigIndex) CheckFileLines(folders, files, linesBefore);
    FUZZ_CHECK(fake::Link().CallsStartingWith(L"reg:") == expectedReads);
    delete config;
  }
  CheckSeamUse(model, folders);

  // The whole open on that configuration, with nothing to reach.
  if (open) {
    fake::Link().Calls.clear();
    SimBusHandle handle = reinterpret_cast<SimBusHandle>(std::uintptr_t{0x5EED});
    const SimBusResult result = SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, index);
    FUZZ_CHECK(handle == nullptr);
    std::vector<std::wstring> attempts;
    if (model.SectionPresent()) {
      FUZZ_CHECK(result == kSimBusFail);
      model.Load(attempts);
      model.Chain(expected, attempts);
    } else {
      FUZZ_CHECK(result == kSimBusInvalidArg);
    }
    FUZZ_CHECK(fake::Link().CallsStartingWith({L"pipe:", L"resolve:", L"reg:"}) == attempts);
    CheckSeamUse(model, folders);
    FUZZ_CHECK(simbus::Globals().ConnectionCount.load() == 0);
    FUZZ_CHECK(simbus::Globals().LiveChannelCount.load() == 0);
    FUZZ_CHECK(simbus::Globals().WinsockStarted == 0);
    FUZZ_CHECK(fake::CountCalls("WSAStartup") == fake::CountCalls("WSACleanup"));
    FUZZ_CHECK(fake::OpenHandleCount() == 0);
    FUZZ_CHECK(fake::Violations().empty());
  }
  FUZZ_CHECK(fake::LiveAllocations() == liveBefore);
  // The fake's records of this input go now, so that the input frees what it
  // allocated (else libFuzzer looks for a leak after every one).
  fake::ResetLink();
  fake::Reset();
  return 0;
}
