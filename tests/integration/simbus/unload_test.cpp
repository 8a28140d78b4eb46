// The client as a host meets it: SimBus.dll loaded with LoadLibraryW, reached
// only through its exports, and freed with FreeLibrary as soon as the last
// SimBus_Close has returned, while a server floods the link. Whatever of the
// client's the system's pool still has to run (a completion for a read the
// close ended, the continuation of a run of reads) must find its code
// mapped: the module stays loaded until that callback has returned, then
// goes. A process that survives every round and a module that is gone after
// each show both.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_server.h"
#include "simbus/simbus_api.h"

namespace {

using namespace std::chrono_literals;
using simstandin::SimServer;
using simstandin::SimServerOptions;
using simstandin::Transport;
using Bytes = std::vector<std::uint8_t>;

std::wstring g_dllPath;

using OpenFn = SimBusResult(KVO_CALL*)(SimBusHandle*, const char*, void*, std::uint32_t, void*, std::uint32_t);
using DispatchFn = SimBusResult(KVO_CALL*)(SimBusHandle, DispatchProc, void*);
using CloseFn = SimBusResult(KVO_CALL*)(SimBusHandle);

// A condition polled with a generous bound; the machine may be loaded.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    Sleep(1);
  }
  return true;
}

bool Mapped() { return GetModuleHandleW(g_dllPath.c_str()) != nullptr; }

// The client's exports, from the module loaded by path.
struct Client {
  HMODULE Module = nullptr;
  OpenFn Open = nullptr;
  DispatchFn Dispatch = nullptr;
  CloseFn Close = nullptr;

  bool Load() {
    Module = LoadLibraryW(g_dllPath.c_str());
    if (!Module) return false;
    Open = reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(Module, "SimBus_Open")));
    Dispatch = reinterpret_cast<DispatchFn>(reinterpret_cast<void*>(GetProcAddress(Module, "SimBus_CallDispatch")));
    Close = reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(Module, "SimBus_Close")));
    return Open && Dispatch && Close;
  }
};

void PutWord(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `count` event records of 24 bytes.
Bytes Records(std::uint32_t count) {
  Bytes b(static_cast<std::size_t>(count) * 24);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * 24;
    PutWord(b, at, 24);
    PutWord(b, at + 4, 4);
    PutWord(b, at + 8, 4);
    PutWord(b, at + 12, 1);
    PutWord(b, at + 16, 2);
    PutWord(b, at + 20, i);
  }
  return b;
}

void KVO_CALL CountRecord(void*, std::uint32_t, void* context) {
  ++*static_cast<std::uint64_t*>(context);
}

enum class Link { Pipe, Tcp };

class ModuleUnload : public ::testing::TestWithParam<Link> {
 protected:
  static std::wstring PipeName() { return L"KVO unload " + std::to_wstring(GetCurrentProcessId()); }

  void SetUp() override {
    ASSERT_FALSE(g_dllPath.empty()) << "usage: simbus_unload_tests PATH-OF-SimBus.dll";
    ASSERT_FALSE(Mapped()) << "the client is loaded before the test loads it";
    SimServerOptions options;
    options.pipe_name = PipeName();
    options.serve_ipv6 = false;
    options.publish_ports = false;
    sim_ = std::make_unique<SimServer>(options);
    ASSERT_TRUE(sim_->Start());
    std::string endpoint;
    if (GetParam() == Link::Pipe) {
      std::string name;
      for (wchar_t c : PipeName()) name.push_back(static_cast<char>(c));
      endpoint = "Protocol=Pipe\r\nAddress=.\r\nPort=" + name + "\r\n";
    } else {
      endpoint = "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(sim_->Port(Transport::IPv4)) + "\r\n";
    }
    const std::string text = "[SimBus]\r\n" + endpoint;
    HANDLE file = CreateFileW(L"SimBus.cfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }

  void TearDown() override {
    sim_.reset();
    DeleteFileW(L"SimBus.cfg");
  }

  // Opens and dispatches until the Open reply is in; answers the server's
  // number of this connection.
  std::uint32_t OpenLink(Client& client, SimBusHandle* h, HANDLE event = nullptr) {
    const std::size_t before = sim_->ConnectionCount();
    EXPECT_EQ(client.Open(h, "KVOUnload", nullptr, 0, event, 0), kSimBusOk);
    std::uint64_t seen = 0;
    EXPECT_TRUE(PollUntil([&] {
      client.Dispatch(*h, &CountRecord, &seen);
      return seen >= 1;
    }));
    return static_cast<std::uint32_t>(before + 1);
  }

  std::unique_ptr<SimServer> sim_;
};

// The close ends the reads and the continuations the flood queued; the host
// frees the module the moment SimBus_Close returns. Round after round the
// process lives on, and the module is gone once its callbacks are done.
TEST_P(ModuleUnload, FreedRightAfterTheLastCloseDuringAFlood) {
  constexpr int kRounds = 25;
  int stillMapped = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Client client;
    ASSERT_TRUE(client.Load());
    SimBusHandle h = nullptr;
    const std::uint32_t id = OpenLink(client, &h);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> writes{0};
    std::thread flood([&] {
      const Bytes chunk = Records(2730);  // a 64 KiB write, many reads in a row
      while (!stop.load() && sim_->SendBytes(id, chunk)) ++writes;
    });
    ASSERT_TRUE(PollUntil([&] { return writes.load() >= 4; }));
    EXPECT_EQ(client.Close(h), kSimBusOk);
    ASSERT_TRUE(FreeLibrary(client.Module));
    stillMapped += Mapped() ? 1 : 0;
    stop = true;
    flood.join();
    EXPECT_TRUE(PollUntil([] { return !Mapped(); })) << "a reference on the module was never given back";
  }
  std::printf("[ unload   ] %d of %d rounds: the module outlived FreeLibrary until its callbacks were done\n",
              stillMapped, kRounds);
}

// The host frees the module with a link still open and its read outstanding
// (it never stopped the module): the read's reference keeps the code mapped,
// the completion that comes when the server ends the link runs in it and
// breaks the link, and then the module goes.
TEST_P(ModuleUnload, AReadOutstandingKeepsTheModuleUntilItsCompletionHasRun) {
  Client client;
  ASSERT_TRUE(client.Load());
  HANDLE broken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(broken, nullptr);
  SimBusHandle h = nullptr;
  const std::uint32_t id = OpenLink(client, &h, broken);
  ResetEvent(broken);
  ASSERT_TRUE(FreeLibrary(client.Module));
  EXPECT_TRUE(Mapped()) << "unmapped with a read of the client's outstanding";
  ASSERT_TRUE(sim_->CloseConnection(id));
  EXPECT_EQ(WaitForSingleObject(broken, 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the completion did not break the link";
  EXPECT_TRUE(PollUntil([] { return !Mapped(); })) << "the module stayed after its last callback";
  CloseHandle(broken);
}

INSTANTIATE_TEST_SUITE_P(Links, ModuleUnload, ::testing::Values(Link::Pipe, Link::Tcp),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return info.param == Link::Pipe ? std::string("Pipe") : std::string("Tcp");
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    // A path of the build tree, as Wine's drive Z: sees it.
    std::string path = argv[1];
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
      if (c == '/') c = '\\';
    g_dllPath.assign(path.begin(), path.end());
  }
  return RUN_ALL_TESTS();
}
