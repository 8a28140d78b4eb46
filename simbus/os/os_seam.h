// The operating-system seam: every OS service the SimBus client uses, declared
// once here and defined either by the Win32 backend (os/win32/) or by the
// scripted fake (tests/fakes/). The core never includes <windows.h>.
//
// The seam speaks Windows' own values: completions carry an NTSTATUS, calls
// that fail report a Win32 error through GetLastError / WSAGetLastError, and
// handles are opaque pointer-sized numbers. Each function maps to one Windows
// function of the same name; records the system reads or writes (OVERLAPPED,
// WSABUF, ADDRINFOW) are declared here with the system's layout, which the
// backend checks with static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simbus/simbus_api.h"  // KVO_CALL

namespace simbus::os {

// A kernel handle, a socket or a registry key. All ones means "none"
// (INVALID_HANDLE_VALUE, INVALID_SOCKET); events use 0 for a failed creation.
using OsHandle = std::uintptr_t;
inline constexpr OsHandle kInvalidHandle = ~OsHandle{0};
using WindowHandle = void*;

// ---- Windows' values the client depends on ---------------------------------
inline constexpr std::uint32_t kErrorInvalidHandle = 6;  // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kErrorFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorPipeBusy = 231;       // ERROR_PIPE_BUSY
inline constexpr std::uint32_t kErrorIoPending = 997;      // ERROR_IO_PENDING, WSA_IO_PENDING
inline constexpr std::uint32_t kErrorSemTimeout = 121;     // ERROR_SEM_TIMEOUT
inline constexpr std::uint32_t kErrorMoreData = 234;       // ERROR_MORE_DATA
inline constexpr std::uint32_t kWsaConnReset = 10054;      // WSAECONNRESET
inline constexpr std::uint32_t kWsaConnRefused = 10061;    // WSAECONNREFUSED

inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusBufferOverflow = 0x80000005;
inline constexpr std::uint32_t kStatusCancelled = 0xC0000120;
inline constexpr std::uint32_t kStatusRemoteDisconnect = 0xC000013C;
inline constexpr std::uint32_t kStatusLinkFailed = 0xC000013E;
inline constexpr std::uint32_t kStatusPipeBroken = 0xC000014B;
inline constexpr std::uint32_t kStatusConnectionReset = 0xC000020D;

inline constexpr int kSocketError = -1;  // SOCKET_ERROR
inline constexpr int kIpProtoTcp = 6;    // IPPROTO_TCP
inline constexpr int kTcpNoDelay = 1;    // TCP_NODELAY
inline constexpr int kSdBoth = 2;        // SD_BOTH
inline constexpr int kSockStream = 1;    // SOCK_STREAM

inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
inline constexpr std::uint32_t kSecuritySqosPresent = 0x00100000;
inline constexpr std::uint32_t kSecurityIdentification = 0x00010000;

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kWmCommand = 0x0111;

// ---- records with the system's layout --------------------------------------
// OVERLAPPED: the system writes the status into Internal and the byte count
// into InternalHigh; Event is the hEvent member.
struct Overlapped {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  std::uint32_t Offset;
  std::uint32_t OffsetHigh;
  OsHandle Event;
};

// WSABUF.
struct WsaBuf {
  std::uint32_t len;
  char* buf;
};

// ADDRINFOW; the address is a sockaddr the core only passes on.
struct AddrInfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  std::size_t ai_addrlen;
  wchar_t* ai_canonname;
  void* ai_addr;
  AddrInfo* ai_next;
};

// Room for a CRITICAL_SECTION (40 bytes on x64, 24 on x86) or the fake's mutex.
struct CriticalSection {
  alignas(8) unsigned char Storage[64];
};

// Known folders the client looks up.
enum class KnownFolder { PublicDocuments, Documents };
// Predefined registry roots.
enum class RegistryRoot { CurrentUser };

// A completion routine: it is given the completion's NTSTATUS, as Windows
// reports it in the OVERLAPPED, whatever the system passes as its error
// argument. A process binds one routine to all its handles.
typedef void(KVO_CALL* IoCompletionRoutine)(std::uint32_t status, std::uint32_t bytes,
                                            Overlapped* overlapped);

// ---- memory -----------------------------------------------------------------
// The process heap; null when no memory. The core allocates only through
// simbus/allocation.h, which calls these.
void* HeapAlloc(std::size_t bytes);
void HeapFree(void* memory);

// ---- synchronisation, time, errors, output ----------------------------------
void InitializeCriticalSection(CriticalSection* section);
bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, std::uint32_t spinCount);
void EnterCriticalSection(CriticalSection* section);
void LeaveCriticalSection(CriticalSection* section);
void DeleteCriticalSection(CriticalSection* section);

// Unnamed event, no security attributes; 0 on failure (see GetLastError).
OsHandle CreateEventW(bool manualReset, bool initialState);
bool SetEvent(OsHandle event);
bool CloseHandle(OsHandle handle);

void Sleep(std::uint32_t milliseconds);
std::uint32_t GetLastError();
std::uint32_t GetCurrentProcessId();
// Never 0, so 0 can stand for no thread.
std::uint32_t GetCurrentThreadId();

// The process's standard output; the text is written as it stands.
void WriteStandardOutput(const char* text);
// One line for a debugger or a debug-output viewer (OutputDebugStringA).
void OutputDebugStringA(const char* text);

// ---- overlapped I/O on pipes and sockets ------------------------------------
bool ReadFile(OsHandle file, void* buffer, std::uint32_t length, std::uint32_t* bytesRead,
              Overlapped* overlapped);
bool WriteFile(OsHandle file, const void* buffer, std::uint32_t length,
               std::uint32_t* bytesWritten, Overlapped* overlapped);
bool CancelIo(OsHandle file);
bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t flags);
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: a call that succeeds at once queues no
// completion; its caller handles it. The byte count then comes from the
// call's own output.
inline constexpr std::uint8_t kFileSkipCompletionPortOnSuccess = 0x1;
bool SetFileCompletionNotificationModes(OsHandle file, std::uint8_t flags);

// A routine run once on a thread of the system pool (QueueUserWorkItem, flags
// 0). False when it could not be queued (see GetLastError).
typedef std::uint32_t(KVO_CALL* WorkRoutine)(void* context);
bool QueueUserWorkItem(WorkRoutine routine, void* context);

// Security attributes and template are always none.
OsHandle CreateFileW(const wchar_t* name, std::uint32_t access, std::uint32_t share,
                     std::uint32_t creation, std::uint32_t flagsAndAttributes);
bool WaitNamedPipeW(const wchar_t* name, std::uint32_t timeoutMs);

// ---- WinSock ----------------------------------------------------------------
int WSAStartup(std::uint16_t version);
int WSACleanup();
int WSAGetLastError();
int WSARecv(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes,
            std::uint32_t* flags, Overlapped* overlapped);
int WSASend(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes,
            std::uint32_t flags, Overlapped* overlapped);
int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const AddrInfo* hints,
                 AddrInfo** result);
void FreeAddrInfoW(AddrInfo* info);
// An overlapped-capable socket (WSASocket semantics of socket()); kInvalidHandle on failure.
OsHandle socket(int family, int type, int protocol);
int connect(OsHandle socket, const void* address, int addressLength);
int setsockopt(OsHandle socket, int level, int name, const void* value, int valueLength);
int shutdown(OsHandle socket, int how);
int closesocket(OsHandle socket);

// ---- configuration: folders, paths, profile files, registry ------------------
// HRESULT; on success *path is released with CoTaskMemFree.
std::int32_t SHGetKnownFolderPath(KnownFolder folder, wchar_t** path);
void CoTaskMemFree(void* memory);
std::uint32_t GetCurrentDirectoryW(std::uint32_t bufferLength, wchar_t* buffer);
// destination holds 260 characters; null when the joined path does not fit.
wchar_t* PathCombineW(wchar_t* destination, const wchar_t* directory, const wchar_t* file);
std::uint32_t GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                                       const wchar_t* defaultValue, wchar_t* buffer,
                                       std::uint32_t bufferLength, const wchar_t* fileName);
std::uint32_t GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer,
                                        std::uint32_t bufferLength, const wchar_t* fileName);
int lstrcmpiW(const wchar_t* left, const wchar_t* right);
// Win32 error results (0 = ERROR_SUCCESS).
std::int32_t RegOpenKeyExW(RegistryRoot root, const wchar_t* subKey, std::uint32_t options,
                           std::uint32_t access, OsHandle* key);
std::int32_t RegQueryValueExW(OsHandle key, const wchar_t* valueName, std::uint32_t* type,
                              void* data, std::uint32_t* dataLength);
std::int32_t RegCloseKey(OsHandle key);

// ---- windows and messages ---------------------------------------------------
WindowHandle FindWindowW(const wchar_t* className, const wchar_t* windowName);
std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId);
std::intptr_t SendMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam);
bool PostMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam);

}  // namespace simbus::os
