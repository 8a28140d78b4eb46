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
inline constexpr std::uint32_t kErrorPathNotFound = 3;     // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kErrorPipeBusy = 231;       // ERROR_PIPE_BUSY
inline constexpr std::uint32_t kErrorIoPending = 997;      // ERROR_IO_PENDING, WSA_IO_PENDING
inline constexpr std::uint32_t kErrorSemTimeout = 121;     // ERROR_SEM_TIMEOUT
inline constexpr std::uint32_t kErrorMoreData = 234;       // ERROR_MORE_DATA
inline constexpr std::uint32_t kErrorBrokenPipe = 109;     // ERROR_BROKEN_PIPE
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;  // ERROR_PIPE_NOT_CONNECTED
inline constexpr std::uint32_t kWsaConnAborted = 10053;    // WSAECONNABORTED
inline constexpr std::uint32_t kWsaConnReset = 10054;      // WSAECONNRESET
inline constexpr std::uint32_t kWsaConnRefused = 10061;    // WSAECONNREFUSED

inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusBufferOverflow = 0x80000005;
inline constexpr std::uint32_t kStatusCancelled = 0xC0000120;
inline constexpr std::uint32_t kStatusRemoteDisconnect = 0xC000013C;
inline constexpr std::uint32_t kStatusLinkFailed = 0xC000013E;
inline constexpr std::uint32_t kStatusPipeBroken = 0xC000014B;
inline constexpr std::uint32_t kStatusConnectionReset = 0xC000020D;
inline constexpr std::uint32_t kStatusPipeDisconnected = 0xC00000B0;
inline constexpr std::uint32_t kStatusConnectionAborted = 0xC0000241;

inline constexpr int kSocketError = -1;  // SOCKET_ERROR
inline constexpr int kIpProtoTcp = 6;    // IPPROTO_TCP
inline constexpr int kTcpNoDelay = 1;    // TCP_NODELAY
inline constexpr int kSdBoth = 2;        // SD_BOTH
inline constexpr int kSockStream = 1;    // SOCK_STREAM
inline constexpr int kSolSocket = 0xFFFF;          // SOL_SOCKET
inline constexpr int kSoProtocolInfoW = 0x2005;    // SO_PROTOCOL_INFOW
// dwServiceFlags1: the provider's sockets are real file handles, so the
// system's completion modes hold for them.
inline constexpr std::uint32_t kXp1IfsHandles = 0x00020000;  // XP1_IFS_HANDLES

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

// WSAPROTOCOL_INFOW, as getsockopt(SO_PROTOCOL_INFOW) fills it in.
struct Guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
struct ProtocolInfo {
  std::uint32_t dwServiceFlags1;
  std::uint32_t dwServiceFlags2;
  std::uint32_t dwServiceFlags3;
  std::uint32_t dwServiceFlags4;
  std::uint32_t dwProviderFlags;
  Guid ProviderId;
  std::uint32_t dwCatalogEntryId;
  struct {
    int ChainLen;  // 1: a base provider; more: a layered one over it
    std::uint32_t ChainEntries[7];
  } ProtocolChain;
  int iVersion;
  int iAddressFamily;
  int iMaxSockAddr;
  int iMinSockAddr;
  int iSocketType;
  int iProtocol;
  int iProtocolMaxOffset;
  int iNetworkByteOrder;
  int iSecurityScheme;
  std::uint32_t dwMessageSize;
  std::uint32_t dwProviderReserved;
  char16_t szProtocol[256];
};

// Room for a CRITICAL_SECTION (40 bytes on x64, 24 on x86) or the fake's mutex.
struct CriticalSection {
  alignas(8) unsigned char Storage[64];
};

// Known folders the client looks up.
enum class KnownFolder { PublicDocuments, Documents };
// Predefined registry roots.
enum class RegistryRoot { CurrentUser };

// A completion routine: it is given the completion's NTSTATUS and byte
// count as the system records them in the OVERLAPPED, whatever it passes as
// the routine's own arguments. A process binds one routine to all its handles.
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

// A slot of per-thread storage (TlsAlloc): one pointer-sized value per
// thread, null until set; kTlsOutOfIndexes when no slot is left. Reading a
// slot leaves GetLastError as it was.
inline constexpr std::uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;
std::uint32_t TlsAlloc();
void* TlsGetValue(std::uint32_t index);
bool TlsSetValue(std::uint32_t index, void* value);
bool TlsFree(std::uint32_t index);

// The process's standard output; the text is written as it stands.
void WriteStandardOutput(const char* text);
// One line for a debugger or a debug-output viewer (OutputDebugStringA).
void OutputDebugStringA(const char* text);
// The system's own text for a Win32 or WinSock error (FormatMessageA from
// the system's table, inserts ignored, line breaks folded), cut to the
// buffer and terminated; the length, 0 when the system has no text for it.
std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t capacity);

// ---- overlapped I/O on pipes and sockets ------------------------------------
bool ReadFile(OsHandle file, void* buffer, std::uint32_t length, std::uint32_t* bytesRead,
              Overlapped* overlapped);
bool WriteFile(OsHandle file, const void* buffer, std::uint32_t length,
               std::uint32_t* bytesWritten, Overlapped* overlapped);
bool CancelIo(OsHandle file);
// The older binding, whose routine holds no module reference: the client's
// own handles are bound with CreateThreadpoolIo (below) instead.
bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t flags);
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: a call that succeeds at once queues no
// completion; its caller handles it. The byte count then comes from the
// call's own output.
inline constexpr std::uint8_t kFileSkipCompletionPortOnSuccess = 0x1;
bool SetFileCompletionNotificationModes(OsHandle file, std::uint8_t flags);
// A pipe handle's state (GetNamedPipeHandleState's lpState): how it reads
// and whether it waits.
inline constexpr std::uint32_t kPipeReadModeMessage = 0x2;  // PIPE_READMODE_MESSAGE
bool GetNamedPipeHandleStateW(OsHandle pipe, std::uint32_t* state);

// ---- the thread pool, and the module its callbacks run in --------------------
// Every callback of the client's on the pool holds a reference on the module
// that carries the client's code (the DLL the host loaded, found from the
// address of the client's own code), taken when the callback is armed and
// given back by the pool once the callback has returned
// (FreeLibraryWhenCallbackReturns). So a host that frees the module as soon
// as the last close has returned cannot unmap code a pool thread is about
// to run or is still returning through: the module goes when that callback
// is done.

// A handle bound to the pool's completions (TP_IO); null when none.
using IoBinding = void*;
// CreateThreadpoolIo: completions of overlapped calls on the handle reach the
// routine; null on failure (see GetLastError). A handle has one binding.
IoBinding CreateThreadpoolIo(OsHandle file, IoCompletionRoutine routine);
// StartThreadpoolIo, before every overlapped call on a bound handle: the pool
// expects one completion, and the module stays loaded until the routine has
// handled it.
void StartThreadpoolIo(IoBinding io);
// CancelThreadpoolIo, after a call started with StartThreadpoolIo that will
// deliver no completion (failed at once, or done at once with
// kFileSkipCompletionPortOnSuccess); its module reference goes back.
void CancelThreadpoolIo(IoBinding io);
// CloseThreadpoolIo, once nothing is outstanding on the binding; allowed in
// the binding's own completion routine.
void CloseThreadpoolIo(IoBinding io);

// A routine run once on a thread of the system pool
// (TrySubmitThreadpoolCallback), the module held until it has returned.
// False when it could not be queued (see GetLastError).
typedef std::uint32_t(KVO_CALL* WorkRoutine)(void* context);
bool TrySubmitThreadpoolCallback(WorkRoutine routine, void* context);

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
// *valueLength: the room at value in, the bytes written out.
int getsockopt(OsHandle socket, int level, int name, void* value, int* valueLength);
int shutdown(OsHandle socket, int how);
int closesocket(OsHandle socket);

// ---- configuration: folders, paths, profile files, registry ------------------
// HRESULT; on success *path is released with CoTaskMemFree.
std::int32_t SHGetKnownFolderPath(KnownFolder folder, wchar_t** path);
// How diagnostics name the folder a known folder stands for on this system
// ("documents folder"); null when the system has no such folder, whose
// file is then neither looked for nor reported.
const char* KnownFolderName(KnownFolder folder);
// What diagnostics say of the other place a port may come from when a TCP
// attempt has none ("none published in the registry").
const char* UnpublishedPortText();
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
// The first bytes of a file, so that a configuration file that is not text
// can be told: opened for reading with every kind of sharing (a file the
// user has open in an editor still reads), read up to `capacity` bytes,
// closed. The one composite of the seam (CreateFileW, ReadFile, CloseHandle):
// a file is read whole nowhere else. 0, or the Win32 error (2: no such file).
std::uint32_t ReadFileHead(const wchar_t* path, void* buffer, std::uint32_t capacity,
                           std::uint32_t* bytesRead);
// Win32 error results (0 = ERROR_SUCCESS).
std::int32_t RegOpenKeyExW(RegistryRoot root, const wchar_t* subKey, std::uint32_t options,
                           std::uint32_t access, OsHandle* key);
std::int32_t RegQueryValueExW(OsHandle key, const wchar_t* valueName, std::uint32_t* type,
                              void* data, std::uint32_t* dataLength);
std::int32_t RegCloseKey(OsHandle key);

// ---- windows and messages ---------------------------------------------------
// Whether this system has windows and their messages at all: where it has
// none, an application cannot be notified through one.
bool WindowMessagesAvailable();
WindowHandle FindWindowW(const wchar_t* className, const wchar_t* windowName);
std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId);
std::intptr_t SendMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam);
bool PostMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam);

}  // namespace simbus::os
