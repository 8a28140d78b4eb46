// The fake seam's configuration services: folders, profile files, registry.
#include "fake_link_os.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "simbus/os/os_seam.h"
#include "simbus/os/profile_text.h"
#include "tests/fakes/fake_os.h"

namespace simbus::fake {
namespace {
// The one LinkOs that all the calls below read and record into. It lives on the heap so that
// ResetLink can swap in a fresh object instead of clearing each member.
LinkOs* g_link = new LinkOs();
}  // namespace

// Profile files match names as the platform's reader does.
bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  return os::profile::SameNoCase(a.data(), a.size(), b.data(), b.size());
}

// Null stands both for an unknown file and for a file without that section. The path must match
// exactly, case included, while section names ignore case. The pointer leads into Link().Files, so
// it ends with a change to that file's sections or with ResetLink.
const std::vector<std::pair<std::wstring, std::wstring>>* FindSection(const wchar_t* path,
                                                                      const wchar_t* section) {
  auto file = Link().Files.find(path);
  if (file == Link().Files.end()) return nullptr;
  // The first section of that name wins; a later duplicate is not looked at.
  for (const auto& [name, entries] : file->second.Sections)
    if (SameNoCase(name, section)) return &entries;
  return nullptr;
}

// Copies as the profile reader does: cut to the buffer, always terminated.
std::uint32_t CopyOut(const std::wstring& text, wchar_t* out, std::uint32_t capacity) {
  return os::profile::CopyValue(text.data(), text.size(), out, capacity);
}

// Adds an entry and replaces none. After Set(s, "Port", "1") and Set(s, "PORT", "2") a lookup of
// the key finds "1", the first match, while the section and key lists show both. Returning the
// file lets a test chain calls.
ProfileFile& ProfileFile::Set(const std::wstring& section, const std::wstring& key,
                              const std::wstring& value) {
  for (auto& [name, entries] : Sections) {
    if (SameNoCase(name, section)) {
      entries.emplace_back(key, value);
      return *this;
    }
  }
  Sections.push_back({section, {{key, value}}});
  return *this;
}

ProfileFile& ProfileFile::Empty(const std::wstring& section) {
  // No check for an existing section: when one of that name is already there, FindSection keeps
  // finding the earlier one with its entries.
  Sections.push_back({section, {}});
  return *this;
}

void LinkOs::SetRegistryText(const std::wstring& key, const std::wstring& value,
                             const std::wstring& text, bool terminated) {
  // The vector starts zeroed, so the extra element is the terminator without being written. With a
  // two-byte wchar_t, "ab" takes 6 bytes terminated and 4 without, which lets a test play a value
  // stored with no terminator.
  std::vector<std::uint8_t> bytes((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t), 0);
  // Empty text without a terminator leaves an empty vector, whose data() may be null and must not
  // reach memcpy.
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
  Registry[key][value] = std::move(bytes);
}

void LinkOs::SetRegistryBytes(const std::wstring& key, const std::wstring& value,
                              std::vector<std::uint8_t> bytes) {
  Registry[key][value] = std::move(bytes);
}

std::vector<std::wstring> LinkOs::CallsStartingWith(const std::wstring& prefix) const {
  std::vector<std::wstring> found;
  for (const auto& call : Calls)
    if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
  return found;
}

// The outer loop runs over the calls, so the result keeps call order whatever the order of the
// prefixes.
std::vector<std::wstring> LinkOs::CallsStartingWith(std::initializer_list<std::wstring> prefixes) const {
  std::vector<std::wstring> found;
  for (const auto& call : Calls)
    for (const auto& prefix : prefixes)
      if (call.compare(0, prefix.size(), prefix) == 0) {
        found.push_back(call);
        // Without this, a call that matches two of the prefixes would be listed twice.
        break;
      }
  return found;
}

// No lock guards this state, so calls that reach it must not overlap across threads.
LinkOs& Link() { return *g_link; }

// References from Link(), section pointers and open registry keys all point into the old object
// and are dead after this. The outstanding counts start again at 0, so a test has to check them
// first.
void ResetLink() {
  delete g_link;
  g_link = new LinkOs();
}

}  // namespace simbus::fake

namespace simbus::os {

using simbus::fake::Link;
using simbus::fake::CopyOut;
using simbus::fake::FindSection;
using simbus::fake::SameNoCase;

// Any folder other than PublicDocuments is answered as Documents. A path that is handed out must
// come back through CoTaskMemFree, which matches the new[] here and lowers the count; a count
// above 0 at the end of a test shows a leak.
std::int32_t SHGetKnownFolderPath(KnownFolder folder, wchar_t** path) {
  const bool isPublic = folder == KnownFolder::PublicDocuments;
  Link().Calls.push_back(isPublic ? L"folder:public" : L"folder:documents");
  const auto& found = isPublic ? Link().PublicDocuments : Link().Documents;
  *path = nullptr;
  if (!found) return static_cast<std::int32_t>(0x80070002);  // not found
  *path = new wchar_t[found->size() + 1];
  std::wmemcpy(*path, found->c_str(), found->size() + 1);
  ++Link().OutstandingFolderPaths;
  return 0;
}

void CoTaskMemFree(void* memory) {
  // Leaves before the count is touched, so freeing the null path of a failed lookup does not upset
  // the balance.
  if (memory == nullptr) return;
  delete[] static_cast<wchar_t*>(memory);
  --Link().OutstandingFolderPaths;
}

// For "C:\Sim", 6 characters long, a capacity of 7 copies the text and answers 6, while a capacity
// of 6 copies nothing and answers 7. An answer of 0 means the lookup itself failed.
std::uint32_t GetCurrentDirectoryW(std::uint32_t capacity, wchar_t* buffer) {
  Link().Calls.push_back(L"cwd");
  if (!Link().CurrentDirectory) return 0;
  const std::wstring& dir = *Link().CurrentDirectory;
  // The system answers the size needed, terminator included, when it does not fit.
  if (dir.size() + 1 > capacity) return static_cast<std::uint32_t>(dir.size() + 1);
  std::wmemcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<std::uint32_t>(dir.size());
}

// Plain joining with one backslash where the folder lacks it; dots and an absolute second part are
// not resolved as the platform would. The caller's buffer must hold 260 characters, as no capacity
// is passed.
wchar_t* PathCombineW(wchar_t* out, const wchar_t* folder, const wchar_t* file) {
  std::wstring joined = folder;
  if (!joined.empty() && joined.back() != L'\\') joined += L'\\';
  joined += file;
  // The longest path that passes has 259 characters, the terminator being the 260th. A longer one
  // leaves an empty string and answers null.
  if (joined.size() + 1 > 260) {
    out[0] = 0;
    return nullptr;
  }
  std::wmemcpy(out, joined.c_str(), joined.size() + 1);
  return out;
}

int lstrcmpiW(const wchar_t* left, const wchar_t* right) { return profile::CompareNoCase(left, right); }

const char* KnownFolderName(KnownFolder folder) {
  return folder == KnownFolder::PublicDocuments ? Link().PublicDocumentsName : Link().DocumentsName;
}

bool WindowMessagesAvailable() { return Link().WindowMessages; }

namespace {
// A list of NUL-terminated entries, as the profile calls give one: it ends
// in a double terminator, and a list cut to fit answers capacity - 2.
std::uint32_t CopyList(const std::wstring& all, wchar_t* out, std::uint32_t capacity) {
  return profile::CopyList(all.data(), all.size(), out, capacity);
}
}  // namespace

std::uint32_t GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                                       const wchar_t* fallback, wchar_t* out,
                                       std::uint32_t capacity, const wchar_t* path) {
  if (key == nullptr) {
    // The section's key names, each terminated, the list ending in a second
    // terminator; cut as the system cuts it (capacity - 2 answered).
    Link().Calls.push_back(std::wstring(L"keys:") + path + L"|" + section);
    std::wstring all;
    // A missing file or section gives an empty list here; the fallback plays no part when key
    // names are asked for.
    if (const auto* entries = FindSection(path, section))
      for (const auto& entry : *entries) {
        all += entry.first;
        // The terminators are part of the string, so its size() must go along with it; reading it
        // as a C string would stop after the first key.
        all += L'\0';
      }
    return CopyList(all, out, capacity);
  }
  Link().Calls.push_back(std::wstring(L"profile:") + path + L"|" + section + L"|" + key);
  // A missing file, section or key falls through to the fallback. A key that is present with an
  // empty value answers the empty text instead.
  if (const auto* entries = FindSection(path, section)) {
    for (const auto& [name, value] : *entries)
      if (SameNoCase(name, key)) return CopyOut(value, out, capacity);
  }
  return CopyOut(fallback, out, capacity);
}

std::uint32_t GetPrivateProfileSectionW(const wchar_t* section, wchar_t* out,
                                        std::uint32_t capacity, const wchar_t* path) {
  Link().Calls.push_back(std::wstring(L"section:") + path + L"|" + section);
  std::wstring all;
  if (const auto* entries = FindSection(path, section)) {
    // Entries Port=500 and Host=sim become "Port=500", NUL, "Host=sim", NUL, in the order they
    // were set; CopyList sees to the end of the list.
    for (const auto& [name, value] : *entries) {
      all += name + L"=" + value;
      all += L'\0';
    }
  }
  return CopyList(all, out, capacity);
}

std::uint32_t ReadFileHead(const wchar_t* path, void* buffer, std::uint32_t capacity,
                           std::uint32_t* bytesRead) {
  Link().Calls.push_back(std::wstring(L"head:") + path);
  *bytesRead = 0;
  // The sources are tried in order: a scripted error hides any content, and raw bytes hide the
  // sections of the same path. The error is the return value; the last error is not set.
  if (auto error = Link().FileReadErrors.find(path); error != Link().FileReadErrors.end()) return error->second;
  std::vector<std::uint8_t> bytes;
  if (auto raw = Link().FileBytes.find(path); raw != Link().FileBytes.end()) {
    bytes = raw->second;
  } else if (auto file = Link().Files.find(path); file != Link().Files.end()) {
    std::wstring text;
    for (const auto& [name, entries] : file->second.Sections) {
      text += L"[" + name + L"]\r\n";
      for (const auto& [key, value] : entries) text += key + L"=" + value + L"\r\n";
    }
    // One byte per wchar_t, so offsets in the text and in the bytes agree; anything beyond ASCII
    // becomes a question mark.
    for (wchar_t c : text) bytes.push_back(c < 0x80 ? static_cast<std::uint8_t>(c) : '?');
  } else {
    return kErrorFileNotFound;
  }
  // A longer file is cut to the capacity and still answers 0, so a caller cannot tell a cut file
  // from one that fits exactly.
  const std::size_t n = bytes.size() < capacity ? bytes.size() : capacity;
  if (n != 0) std::memcpy(buffer, bytes.data(), n);
  *bytesRead = static_cast<std::uint32_t>(n);
  return 0;
}

std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t capacity) {
  auto found = Link().ErrorMessages.find(error);
  // The text must fit with its terminator: 4 characters need a capacity of 5. Otherwise nothing is
  // cut to fit; the answer is 0 and an empty string, if there is room for even that.
  if (capacity == 0 || found == Link().ErrorMessages.end() || found->second.size() >= capacity) {
    if (capacity != 0) buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
  return static_cast<std::uint32_t>(found->second.size());
}

std::int32_t RegOpenKeyExW(RegistryRoot, const wchar_t* subKey, std::uint32_t, std::uint32_t,
                           OsHandle* key) {
  // The root is ignored, and the key path must match exactly, case included. The handle set below
  // is the address of the key's value map, which stays put when other keys are added. Only a
  // successful open is counted, so only that one needs RegCloseKey.
  auto found = Link().Registry.find(subKey);
  *key = kInvalidHandle;
  if (found == Link().Registry.end()) return 2;  // ERROR_FILE_NOT_FOUND
  *key = reinterpret_cast<OsHandle>(&found->second);
  ++Link().OpenRegistryKeys;
  return 0;
}

std::int32_t RegQueryValueExW(OsHandle key, const wchar_t* valueName, std::uint32_t* type,
                              void* data, std::uint32_t* dataLength) {
  Link().Calls.push_back(std::wstring(L"reg:") + valueName);
  auto* values = reinterpret_cast<std::map<std::wstring, std::vector<std::uint8_t>>*>(key);
  auto found = values->find(valueName);
  if (found == values->end()) return 2;
  if (type) *type = 1;  // REG_SZ; the client does not look
  const auto& raw = found->second;
  // The room has to be read before the same variable takes the value's size. The size is reported
  // in both outcomes: 6 bytes into room for 4 copies nothing, sets 6 and answers 234, so the
  // caller can retry with enough room.
  const std::uint32_t room = *dataLength;
  *dataLength = static_cast<std::uint32_t>(raw.size());
  if (raw.size() > room) return 234;  // ERROR_MORE_DATA
  // An empty value has no bytes to copy (and its vector may hold no buffer).
  if (!raw.empty()) std::memcpy(data, raw.data(), raw.size());
  return 0;
}

std::int32_t RegCloseKey(OsHandle) {
  --Link().OpenRegistryKeys;
  return 0;
}

// ---- pipes -------------------------------------------------------------------

OsHandle CreateFileW(const wchar_t* name, std::uint32_t access, std::uint32_t share,
                     std::uint32_t creation, std::uint32_t flagsAndAttributes) {
  auto& link = Link();
  link.Calls.push_back(std::wstring(L"pipe:") + name);
  link.LastCreateAccess = access;
  link.LastCreateShare = share;
  link.LastCreateCreation = creation;
  link.LastCreateFlags = flagsAndAttributes;
  // Stays Missing for a name without a script and for one whose script is empty.
  fake::PipeOutcome outcome = fake::PipeOutcome::Missing;
  auto script = link.Pipes.find(name);
  if (script != link.Pipes.end() && !script->second.empty()) {
    int& next = link.PipeOpens[name];
    // The index stops at the last entry, which then repeats. A script of Busy, Opens answers Busy
    // to the first open and Opens to the second and all later ones.
    const int at = next < static_cast<int>(script->second.size()) ? next : static_cast<int>(script->second.size()) - 1;
    outcome = script->second[at];
    ++next;
  }
  switch (outcome) {
    case fake::PipeOutcome::Opens:
      // The handle comes from the shared fake of handles and I/O, so the overlapped calls and
      // CloseHandle accept it.
      return fake::OpenHandle();
    case fake::PipeOutcome::Busy:
      fake::SetLastError(kErrorPipeBusy);
      return kInvalidHandle;
    case fake::PipeOutcome::Missing:
      break;
  }
  fake::SetLastError(kErrorFileNotFound);
  return kInvalidHandle;
}

bool WaitNamedPipeW(const wchar_t* name, std::uint32_t timeoutMs) {
  auto& link = Link();
  link.Calls.push_back(std::wstring(L"wait:") + name + L"|" + std::to_wstring(timeoutMs));
  // Results are used up in order whatever the pipe's name, and the call returns at once. A true
  // result does not advance the pipe's script: the next CreateFileW still takes its own next
  // outcome.
  if (link.PipeWaits.empty()) {
    fake::SetLastError(kErrorSemTimeout);
    return false;
  }
  const bool freed = link.PipeWaits.front();
  link.PipeWaits.erase(link.PipeWaits.begin());
  if (!freed) fake::SetLastError(kErrorSemTimeout);
  return freed;
}

// ---- name resolution and sockets ------------------------------------------------

namespace {
// What a resolved address stands for in the fake: its endpoint and place.
struct FakeAddress {
  // Takes the place of a socket address behind ai_addr. It carries its own outcome, so connect
  // needs no lookup and accepts only addresses made by GetAddrInfoW.
  std::wstring Endpoint;
  int Index;
  fake::ConnectOutcome Outcome;
};
}  // namespace

int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const AddrInfo* hints,
                 AddrInfo** result) {
  auto& link = Link();
  const std::wstring endpoint = std::to_wstring(hints->ai_family) + L"|" + node + L"|" + service;
  link.Calls.push_back(L"resolve:" + endpoint);
  *result = nullptr;
  auto found = link.Endpoints.find(endpoint);
  // An endpoint with no outcomes counts as unresolved, so success always brings at least one
  // address. The error is returned, not left as the last error.
  if (found == link.Endpoints.end() || found->second.empty()) return 11001;  // WSAHOST_NOT_FOUND
  // Points at the link to fill next, first the caller's result and then each ai_next, which keeps
  // the addresses in scripted order.
  AddrInfo** tail = result;
  int index = 0;
  for (fake::ConnectOutcome outcome : found->second) {
    auto* info = new AddrInfo{};
    info->ai_family = hints->ai_family;
    info->ai_socktype = hints->ai_socktype;
    info->ai_protocol = hints->ai_protocol;
    info->ai_addr = new FakeAddress{endpoint, index++, outcome};
    info->ai_addrlen = sizeof(FakeAddress);
    *tail = info;
    tail = &info->ai_next;
  }
  // Counted once for the whole list, as FreeAddrInfoW takes the head and counts down once.
  ++link.OutstandingAddrInfo;
  return 0;
}

void FreeAddrInfoW(AddrInfo* info) {
  if (info == nullptr) return;
  --Link().OutstandingAddrInfo;
  while (info != nullptr) {
    // Read before the node is deleted, since the link goes with it.
    AddrInfo* next = info->ai_next;
    delete static_cast<FakeAddress*>(info->ai_addr);
    delete info;
    info = next;
  }
}

OsHandle socket(int family, int, int) {
  Link().Calls.push_back(L"socket:" + std::to_wstring(family));
  return fake::OpenHandle();
}

int connect(OsHandle, const void* address, int) {
  const auto* target = static_cast<const FakeAddress*>(address);
  Link().Calls.push_back(L"connect:" + target->Endpoint + L"#" + std::to_wstring(target->Index));
  // The attempt is recorded before its outcome is known, so refused addresses show up in Calls
  // too.
  if (target->Outcome == fake::ConnectOutcome::Refused) {
    fake::SetLastError(kWsaConnRefused);
    return kSocketError;
  }
  return 0;
}

// ---- the simulator's window -------------------------------------------------------

WindowHandle FindWindowW(const wchar_t* className, const wchar_t*) {
  Link().Calls.push_back(std::wstring(L"window:") + className);
  // The value only has to be non-null: the window calls below ignore the handle they are given.
  return Link().HostWindowProcess ? reinterpret_cast<WindowHandle>(std::uintptr_t{0x5150}) : nullptr;
}

std::uint32_t GetWindowThreadProcessId(WindowHandle, std::uint32_t* processId) {
  if (processId) *processId = Link().HostWindowProcess.value_or(0);
  return 1;
}

std::uint32_t GetCurrentProcessId() { return Link().ProcessId; }

std::intptr_t SendMessageW(WindowHandle, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  wchar_t text[48];
  // Message 0x4A with wParam 255 is recorded as "send:4A|FF"; lParam is left out. The longest
  // text, 30 characters, fits the buffer. Recording comes before the procedure runs, so a nested
  // send is listed after the one that caused it.
  std::swprintf(text, 48, L"send:%X|%llX", message, static_cast<unsigned long long>(wParam));
  Link().Calls.push_back(text);
  // A copy, so that the procedure may send again (as a window may).
  const auto procedure = Link().HostWindowProcedure;
  return procedure ? procedure(message, wParam, lParam) : 0;
}

}  // namespace simbus::os
