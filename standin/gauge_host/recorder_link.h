// The host's handle on the recording SimBus.dll a gauge has loaded: finds it
// in the process and calls its Recorder_ exports. Windows only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvo::host {

class RecorderLink {
 public:
  // Finds the loaded SimBus.dll; false if none is loaded or it is not the
  // recorder.
  bool Attach();
  bool Attached() const { return deliver_ != nullptr; }
  // The full path of the SimBus.dll found, to show where the loader bound it.
  const std::string& Path() const { return path_; }

  // 1 delivered, 0 queued for the first dispatch, -1 refused (no session).
  std::int32_t Deliver(const std::vector<std::uint8_t>& record) const;
  void SetOpenResult(std::int32_t result) const;
  void Reset() const;
  std::vector<std::string> Calls() const;

 private:
  using Fn = void*;
  Fn reset_ = nullptr;
  Fn setOpenResult_ = nullptr;
  Fn callCount_ = nullptr;
  Fn callText_ = nullptr;
  Fn deliver_ = nullptr;
  std::string path_;
};

}  // namespace kvo::host
