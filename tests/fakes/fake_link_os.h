// The scripted side of the fake OS that reaching the simulator uses: known
// folders, current directory, profile files, the registry, WinSock's start,
// name resolution and connects, pipe opens and waits, the simulator's window
// (found, whose process, the messages sent to it) and a test clock behind Sleep. Every call is recorded, in order, so that a
// test can see which files, values, pipes and sockets were touched.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simbus::fake {

// One profile file: sections and keys are matched without regard to case,
// as the platform's reader matches them; entries keep their order.
struct ProfileFile {
  std::vector<std::pair<std::wstring, std::vector<std::pair<std::wstring, std::wstring>>>> Sections;
  ProfileFile& Set(const std::wstring& section, const std::wstring& key, const std::wstring& value);
  // A section with its header line and no entries.
  ProfileFile& Empty(const std::wstring& section);
};

// What a pipe open meets, one entry per CreateFileW of that name.
enum class PipeOutcome { Opens, Busy, Missing };

// What connect meets on one resolved endpoint.
enum class ConnectOutcome { Connects, Refused };

struct LinkOs {
  // Known folders (nullopt: the lookup fails) and the current directory.
  std::optional<std::wstring> PublicDocuments = L"C:\\Users\\Public\\Documents";
  std::optional<std::wstring> Documents = L"C:\\Users\\pilot\\Documents";
  std::optional<std::wstring> CurrentDirectory = L"C:\\Sim";
  // How diagnostics name the two known folders (KnownFolderName); null
  // plays a system without that folder.
  const char* PublicDocumentsName = "public documents folder";
  const char* DocumentsName = "documents folder";
  // Whether the system has window messages (WindowMessagesAvailable).
  bool WindowMessages = true;
  std::map<std::wstring, ProfileFile> Files;  // by full path
  // The bytes of a file, by full path, for ReadFileHead. A file in Files
  // without bytes here reads as its sections written out as text (ASCII,
  // CR LF); a path in neither does not exist. A file may have bytes without
  // sections: the profile reader then finds nothing in it.
  std::map<std::wstring, std::vector<std::uint8_t>> FileBytes;
  // Files that exist but cannot be read: ReadFileHead answers the error.
  std::map<std::wstring, std::uint32_t> FileReadErrors;
  // The system's text of errors, for FormatMessageA; none for the others.
  std::map<std::uint32_t, std::string> ErrorMessages;

  // HKEY_CURRENT_USER: key path -> value name -> raw bytes.
  std::map<std::wstring, std::map<std::wstring, std::vector<std::uint8_t>>> Registry;
  void SetRegistryText(const std::wstring& key, const std::wstring& value, const std::wstring& text,
                       bool terminated = true);
  void SetRegistryBytes(const std::wstring& key, const std::wstring& value,
                        std::vector<std::uint8_t> bytes);

  // Scripted pipes: each CreateFileW of a name takes the next outcome; the
  // last one repeats. Unknown names are missing.
  std::map<std::wstring, std::vector<PipeOutcome>> Pipes;
  std::map<std::wstring, int> PipeOpens;  // how far each script has run
  std::vector<bool> PipeWaits;            // WaitNamedPipeW results, in order; then false
  // Endpoints that resolve, as "family|node|service"; each maps to the
  // outcomes of the addresses it resolves to, in order.
  std::map<std::wstring, std::vector<ConnectOutcome>> Endpoints;

  std::optional<std::uint32_t> HostWindowProcess;  // the simulator's window, by its process
  // The window's procedure for SendMessageW, so a test can play the
  // simulator; runs on the sending thread before SendMessageW returns.
  std::function<std::intptr_t(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)> HostWindowProcedure;
  std::uint32_t ProcessId = 4242;

  // Everything recorded, in call order: "folder:public", "folder:documents", "cwd",
  // "profile:<path>|<section>|<key>", "keys:<path>|<section>" (the profile reader
  // asked for a section's key names), "section:<path>|<section>", "head:<path>",
  // "reg:<value>",
  // "resolve:<family>|<node>|<service>", "socket:<family>", "connect:<family>|<node>|<service>#<n>",
  // "pipe:<name>", "wait:<name>|<ms>", "window:<class>", "send:<message>|<wParam>" (SendMessageW, in hex).
  std::vector<std::wstring> Calls;
  // The arguments of the last CreateFileW.
  std::uint32_t LastCreateAccess = 0, LastCreateShare = 0, LastCreateCreation = 0, LastCreateFlags = 0;
  int OutstandingFolderPaths = 0;
  int OutstandingAddrInfo = 0;
  int OpenRegistryKeys = 0;

  // Calls whose text starts with any of the prefixes, in order.
  std::vector<std::wstring> CallsStartingWith(std::initializer_list<std::wstring> prefixes) const;
  std::vector<std::wstring> CallsStartingWith(const std::wstring& prefix) const;
};

// The one scripted OS of a test; Reset gives a fresh one.
LinkOs& Link();
void ResetLink();

}  // namespace simbus::fake
