/*
 * Finds the SimBus.dll already loaded in the process and calls its recorder exports through
 * untyped pointers, each cast back to its function type at the call. Attach has to succeed first;
 * until then the other methods do nothing or return -1 or an empty list.
 */
#include "recorder_link.h"

#include <windows.h>

#include "simbus_recorder.h"

namespace kvo::host {

bool RecorderLink::Attach() {
  // Neither loads the DLL nor adds a reference, so the pointers found below hold only while
  // something else keeps it loaded.
  HMODULE module = GetModuleHandleW(L"SimBus.dll");
  if (module == nullptr) return false;
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
  reset_ = find(kRecorderReset);
  setOpenResult_ = find(kRecorderSetOpenResult);
  callCount_ = find(kRecorderCallCount);
  callText_ = find(kRecorderCallText);
  deliver_ = find(kRecorderDeliver);
  if (!reset_ || !setOpenResult_ || !callCount_ || !callText_ || !deliver_) {
    // Attached and Deliver test deliver_ alone, so clearing it marks the link as unattached.
    deliver_ = nullptr;
    return false;
  }
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  // A result of 0 means failure and MAX_PATH a cut-off path; both leave path_ empty.
  path_.assign(path, n < MAX_PATH ? n : 0);
  return true;
}

std::int32_t RecorderLink::Deliver(const std::vector<std::uint8_t>& record) const {
  if (!deliver_) return -1;
  return reinterpret_cast<RecorderDeliverFn>(deliver_)(record.data(), static_cast<std::uint32_t>(record.size()));
}

void RecorderLink::SetOpenResult(std::int32_t result) const {
  if (setOpenResult_) reinterpret_cast<RecorderSetOpenResultFn>(setOpenResult_)(result);
}

void RecorderLink::Reset() const {
  if (reset_) reinterpret_cast<RecorderResetFn>(reset_)();
}

std::vector<std::string> RecorderLink::Calls() const {
  std::vector<std::string> calls;
  if (!callCount_) return calls;
  const std::uint32_t count = reinterpret_cast<RecorderCallCountFn>(callCount_)();
  const auto text = reinterpret_cast<RecorderCallTextFn>(callText_);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The first call, without a buffer, returns the length less the terminator: a text of 10
    // characters needs 11 bytes.
    std::vector<char> buffer(text(i, nullptr, 0) + 1);
    text(i, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    calls.emplace_back(buffer.data());
  }
  return calls;
}

}  // namespace kvo::host
