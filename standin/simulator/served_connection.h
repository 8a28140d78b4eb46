// One accepted connection being served: a thread that reads its link into a
// session, the session's records written back through the link, and the
// faults a test can put on it (stall, close, reset, odd pieces).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "byte_link.h"
#include "sim_world.h"

namespace simstandin {

// How outgoing records are cut: sizes of successive writes, repeated, and a
// pause between them so the client sees each piece on its own. No sizes:
// each record leaves in one write.
struct OutputShaping {
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds gap{2};
};

class ServedConnection final : public RecordSink {
 public:
  // Takes the link and starts serving it at once, or stalled: accepted and
  // not read until SetStalled(false). Without `answer_open` the session
  // never replies to the Open request.
  ServedConnection(SimWorld& world, std::unique_ptr<ByteLink> link, const OutputShaping& shaping,
                   bool stalled, LogFn log, bool answer_open = true);
  ~ServedConnection() override;

  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  std::uint32_t Id() const { return session_->Id(); }
  const std::shared_ptr<SimSession>& Session() const { return session_; }
  const char* Kind() const { return kind_; }

  // Stops (true) or resumes (false) reading the client's bytes.
  void SetStalled(bool stalled);
  // Ends the link as the client will see it (done by the serving thread,
  // soon after); the session closes.
  void End(LinkEnd how);
  void SetShaping(const OutputShaping& shaping);
  bool Ended() const { return ended_.load(); }

  bool SendRecord(const std::uint8_t* data, std::size_t size) override;

 private:
  void Serve();

  LogFn log_;
  std::unique_ptr<ByteLink> link_;
  const char* kind_;
  std::shared_ptr<SimSession> session_;
  std::atomic<bool> stalled_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::mutex end_mutex_;
  std::optional<LinkEnd> end_request_;
  std::mutex shaping_mutex_;
  OutputShaping shaping_;
  std::thread thread_;
};

}  // namespace simstandin
