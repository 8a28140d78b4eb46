// The simulator's side of all connections together: its sessions, its own
// lever positions, and the decision, for each axis movement, whether a client
// takes the event away or the simulator applies it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_session.h"

namespace simstandin {

// One event record sent (or attempted) for a movement.
struct EventDelivery {
  std::uint32_t session_id = 0;
  std::uint32_t group_id = 0;
  std::uint32_t client_event_id = 0;
  bool masks = false;
  bool sent = false;  // false: the transport refused it
};

struct MoveOutcome {
  bool applied = false;                    // the simulator moved its own lever
  std::optional<std::int32_t> position;    // its lever position after the move
  std::vector<EventDelivery> deliveries;   // in session, then group order
};

class SimWorld {
 public:
  // `first_link_id` is the link id of the first session, then one more per
  // session; 0 offers no in-process link to anyone.
  explicit SimWorld(std::uint32_t first_link_id = 1, LogFn log = {});

  // A new session numbered after the last, sending through `sink`.
  std::shared_ptr<SimSession> NewSession(RecordSink* sink);

  // The pilot moves an axis. Every group holding the event gets an event
  // record; the simulator applies the value to its own lever unless one of
  // them masks it.
  MoveOutcome MoveAxis(std::string_view sim_event, std::int32_t value);

  // The simulator's own position of the lever an event drives; nothing until
  // a movement of it has been applied.
  std::optional<std::int32_t> AppliedPosition(std::string_view sim_event) const;

  // Whether some open session masks `sim_event` right now.
  bool IsMasked(std::string_view sim_event) const;

  std::size_t SessionCount() const;  // forgotten ones included
  std::shared_ptr<SimSession> Session(std::uint32_t id) const;  // null if unknown or forgotten
  std::shared_ptr<SimSession> SessionByLink(std::uint32_t link_id) const;
  std::vector<std::shared_ptr<SimSession>> Sessions() const;  // those not forgotten

  // Lets go of every closed session (its number stays taken); answers how
  // many. For long runs, whose sessions would otherwise all be kept.
  std::size_t ForgetClosedSessions();

  // Waits (up to `timeout`) until `done` holds; re-checked whenever any
  // session changes. True when it held.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  void Changed();

  LogFn log_;
  std::uint32_t next_link_id_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<SimSession>> sessions_;  // by id - 1; null once forgotten
  std::map<std::string, std::int32_t, std::less<>> levers_;
};

}  // namespace simstandin
