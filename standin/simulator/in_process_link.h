// The simulator's side of the in-process link: what its main window does with
// a client's link records, the five functions it hands out (buffers for
// requests, the serving of requests, the return of delivered records, the
// teardown), and, every panel frame, the delivery of queued records and the
// call of the client's all-connections pump. Records of a registered session
// go to the client through DeliverHostRecord instead of its transport.
//
// One link per process: the host functions are plain functions and find it
// as the process's current link.
//
//   InProcessLink link(server.World(), log);
//   HostWindow window([&](void* r) { link.OnRecord(r); });
//   window.Create();
//   ... ModuleStart ...
//   every frame: link.Frame();   (deliveries, then the pump)
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host_link_records.h"
#include "sim_world.h"

namespace simstandin {

struct LinkStats {
  std::uint32_t teardown_queries = 0;
  std::uint32_t dispatch_entries = 0;
  std::uint32_t registrations = 0;
  std::uint32_t refused_records = 0;  // unknown type, wrong size, unknown link id, duplicate
  std::uint32_t accepted = 0;         // AcceptHostFunctions answered 1
  std::uint32_t not_accepted = 0;     // it answered 0
  std::uint64_t allocations = 0;
  std::uint64_t discards = 0;
  std::uint64_t sends = 0;            // requests served from HostSend
  std::uint64_t deliveries = 0;       // records handed to DeliverHostRecord
  std::uint64_t releases = 0;
  std::uint64_t dropped = 0;          // queued records never delivered (connection ended)
  std::uint64_t bad_calls = 0;        // a buffer or link the simulator never gave out, an oversized send
  std::uint64_t pumps = 0;
  std::uint32_t teardowns = 0;
  std::uint64_t teardown_argument = 0;  // what the last HostTeardown was given
  std::uint64_t dispatch_entry = 0;     // the entry the client registered (0: none, or torn down)
  std::uint64_t registered_entry = 0;   // the last one registered, kept after teardown
  std::size_t allocated_outstanding = 0;  // from HostAllocate, neither sent nor discarded
  std::size_t delivered_outstanding = 0;  // delivered, not yet released
  std::size_t queued = 0;
};

struct LinkRegistration {
  std::uint32_t link_id = 0;
  std::uint32_t serial = 0;
  std::uint32_t session_id = 0;
  std::uint64_t accept_entry = 0;
  std::uint64_t deliver_entry = 0;
  bool accepted = false;  // the client took the host functions
  bool ended = false;     // teardown, or the session closed
};

class InProcessLink {
 public:
  InProcessLink(SimWorld& world, LogFn log = {});
  ~InProcessLink();

  InProcessLink(const InProcessLink&) = delete;
  InProcessLink& operator=(const InProcessLink&) = delete;

  // A link record whose address came with WM_COMMAND; on the window's thread.
  void OnRecord(void* record);

  // One panel frame: queued records go to their connections, then the pump
  // runs when a dispatch entry is registered. True when it ran.
  bool Frame();
  // The first half of a frame alone: queued records to their connections.
  void DeliverQueued();

  // Stops delivering to every connection and drops what is queued (the
  // gauge has stopped).
  void EndAll();

  // Lets go of the registrations whose session has closed (their counts
  // stay in Stats); answers how many. For long runs.
  std::size_t ForgetClosed();

  LinkStats Stats() const;
  std::vector<LinkRegistration> Registrations() const;
  bool HasDispatchEntry() const;

  // The functions handed to the client.
  static void* SIM_HOST_CALL HostAllocate(std::uint32_t link_id, std::uint32_t serial, std::uint32_t size);
  static void SIM_HOST_CALL HostDiscard(std::uint32_t link_id, std::uint32_t serial, void* buffer);
  static void SIM_HOST_CALL HostSend(std::uint32_t link_id, std::uint32_t serial, std::uint32_t length,
                                     void* buffer);
  static void SIM_HOST_CALL HostRelease(std::uint32_t link_id, std::uint32_t serial, void* buffer);
  static void SIM_HOST_CALL HostTeardown(void* dispatch_entry);

 private:
  class Sink;
  struct Registration {
    LinkRegistration info;
    std::shared_ptr<SimSession> session;
    std::unique_ptr<Sink> sink;
  };
  struct Buffer {
    std::uint32_t link_id = 0;
    std::uint32_t serial = 0;
    std::uint32_t size = 0;
  };
  struct Pending {
    std::uint32_t link_id = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
  };

  static InProcessLink* Current();
  bool Queue(std::uint32_t link_id, const std::uint8_t* data, std::size_t size);
  void Register(const RegisterConnection& record);
  Registration* FindLocked(std::uint32_t link_id, std::uint32_t serial);
  void EndAllLocked();
  void Log(const std::string& line) const;

  SimWorld& world_;
  LogFn log_;
  mutable std::mutex mutex_;
  LinkStats stats_;
  std::map<std::uint32_t, Registration> registrations_;  // by link id
  std::map<void*, Buffer> allocated_;
  std::map<void*, Buffer> delivered_;
  std::deque<Pending> queue_;
};

}  // namespace simstandin
