// The client's diagnostics as a debug-output viewer sees them under Wine:
// the ctest registration runs this with Wine's debug-string channel on and
// looks for the lines in what the process wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "sim_server.h"
#include "simbus/simbus_api.h"

namespace {

// SimBus.cfg in the test's own folder, the one the client reads last.
class CurrentFolderConfig {
 public:
  explicit CurrentFolderConfig(const std::string& text) {
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    path_ = std::wstring(folder) + L"\\SimBus.cfg";
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    written_ = written == text.size();
  }
  ~CurrentFolderConfig() { DeleteFileW(path_.c_str()); }
  bool Written() const { return written_; }

 private:
  std::wstring path_;
  bool written_ = false;
};

TEST(Diagnostics, AWrongValueAndTheOpenAttemptAreTold) {
  simstandin::SimServerOptions options;
  options.pipe_name = L"KVO diagnostics test";
  options.serve_ipv4 = options.serve_ipv6 = false;
  options.publish_ports = false;
  auto server = std::make_unique<simstandin::SimServer>(options);
  ASSERT_TRUE(server->Start());
  CurrentFolderConfig config("[SimBus]\r\nProtocol=Bogus\r\nPort=KVO diagnostics test\r\n");
  ASSERT_TRUE(config.Written());
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
}

}  // namespace
