// What the end-to-end tests share: the stage folder where simhost and the
// gauges lie, a client configuration of the test's own in a folder of its
// own, the stand-in serving a pipe only this test names, and frames run
// until a condition holds.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "sim_server.h"

namespace simstandin {

using namespace std::chrono_literals;

inline std::string Stage() { return KVO_E2E_STAGE; }
inline std::wstring SimhostPath() {
  const std::string s = Stage() + "\\simhost.exe";
  return std::wstring(s.begin(), s.end());
}

// The client's configuration in the current directory (the test's own
// folder), naming a pipe of this test's own, or the TCP port, so that other
// programs on the default pipe or in the registry cannot meet this test.
// It overrides whatever the documents folders hold for these keys.
class ClientConfig {
 public:
  // A folder of this process's own becomes the current directory (a second
  // gauge process inherits it), so that test runs side by side never read
  // each other's file.
  ClientConfig() {
    char here[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, here);
    home_ = here;
    folder_ = home_ + "\\run-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder_.c_str(), nullptr);
    SetCurrentDirectoryA(folder_.c_str());
  }
  ~ClientConfig() {
    DeleteFileA(kFile);
    SetCurrentDirectoryA(home_.c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  static void Write(const std::string& body) {
    FILE* f = std::fopen(kFile, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(("[SimBus]\n" + body).c_str(), f);
    std::fclose(f);
  }
  const std::string& Folder() const { return folder_; }

 private:
  static constexpr const char* kFile = "SimBus.cfg";
  std::string home_, folder_;
};

inline std::string PipeName() { return "KVO e2e " + std::to_string(GetCurrentProcessId()); }

inline SimServerOptions PipeOnly() {
  ClientConfig::Write("Protocol=Pipe\nAddress=.\nPort=" + PipeName() + "\n");
  SimServerOptions o;
  const std::string name = PipeName();
  o.pipe_name = std::wstring(name.begin(), name.end());
  o.serve_ipv4 = o.serve_ipv6 = false;
  o.publish_ports = false;
  return o;
}

inline SimServerOptions Ipv4Only() {
  SimServerOptions o;
  o.serve_pipe = false;
  o.serve_ipv6 = false;
  o.publish_ports = false;
  return o;
}

inline void ConfigureTcp(const SimServer& server) {
  ClientConfig::Write("Protocol=IPv4\nAddress=127.0.0.1\nPort=" +
                      std::to_string(server.Port(Transport::IPv4)) + "\n");
}

// Runs frames until `done` holds; false after `timeout`.
inline bool FramesUntil(const std::function<void()>& frame, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    frame();
  }
  return true;
}

}  // namespace simstandin
