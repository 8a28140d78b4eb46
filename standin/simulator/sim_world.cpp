/*
 * Holds the sessions and the simulator's lever positions, and decides whether an axis movement
 * reaches the simulator's own lever. MoveAxis collects the targets, sends to them and updates the
 * lever under one hold of mutex_, which also guards the session list and the generation counter.
 * Changed bumps that counter and wakes WaitUntil; it locks mutex_ itself, so it must be called
 * with the mutex free.
 */
#include "sim_world.h"

namespace simstandin {

SimWorld::SimWorld(std::uint32_t first_link_id, LogFn log)
    : log_(std::move(log)), next_link_id_(first_link_id) {}

std::shared_ptr<SimSession> SimWorld::NewSession(RecordSink* sink) {
  std::shared_ptr<SimSession> session;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and stay unique because forgotten sessions leave a null slot, so the vector
    // never shrinks.
    const auto id = static_cast<std::uint32_t>(sessions_.size() + 1);
    const std::uint32_t link_id = next_link_id_;
    // A first id of 0 stays 0 for every session. Otherwise the id counts up, and after 4294967295
    // the increment gives 0, which the next line turns into 1.
    if (next_link_id_ != 0) ++next_link_id_;
    if (next_link_id_ == 0 && link_id != 0) next_link_id_ = 1;  // never offer 0 by wrapping
    session = std::make_shared<SimSession>(id, link_id, sink, log_, [this] { Changed(); });
    sessions_.push_back(session);
  }
  Changed();
  return session;
}

MoveOutcome SimWorld::MoveAxis(std::string_view sim_event, std::int32_t value) {
  MoveOutcome outcome;
  // Movements are serialised so the lever and the records sent agree on order.
  std::unique_lock lock(mutex_);
  const auto sessions = sessions_;
  for (const auto& session : sessions) {
    if (!session) continue;
    for (const auto& target : session->TargetsOf(sim_event)) {
      EventDelivery d{session->Id(), target.group_id, target.client_event_id, target.masks, false};
      // A refused send is recorded but does not release the event: the target's masks flag still
      // counts below.
      d.sent = session->SendEvent(target.group_id, target.client_event_id, value);
      outcome.deliveries.push_back(d);
    }
  }
  bool masked = false;
  for (const auto& d : outcome.deliveries) masked = masked || d.masks;
  if (!masked) {
    auto lever = levers_.find(sim_event);
    if (lever == levers_.end()) lever = levers_.emplace(std::string(sim_event), 0).first;
    lever->second = value;
    outcome.applied = true;
  }
  // Also filled for a masked move, from the last applied value: after 0 is applied, a masked 8192
  // reports applied=false and position 0.
  if (auto lever = levers_.find(sim_event); lever != levers_.end()) outcome.position = lever->second;
  lock.unlock();

  if (log_) {
    std::string line = "move " + std::string(sim_event) + " " + std::to_string(value) +
                       (outcome.applied ? " applied" : " masked");
    line += " position=" + (outcome.position ? std::to_string(*outcome.position) : std::string("none"));
    log_(line);
    for (const auto& d : outcome.deliveries) {
      log_("event " + std::to_string(d.session_id) + " group=" + std::to_string(d.group_id) +
           " event=" + std::to_string(d.client_event_id) + " data=" + std::to_string(value) +
           (d.masks ? " masking" : " notify") + (d.sent ? "" : " unsent"));
    }
  }
  return outcome;
}

std::optional<std::int32_t> SimWorld::AppliedPosition(std::string_view sim_event) const {
  std::lock_guard lock(mutex_);
  const auto lever = levers_.find(sim_event);
  if (lever == levers_.end()) return std::nullopt;
  return lever->second;
}

bool SimWorld::IsMasked(std::string_view sim_event) const {
  for (const auto& session : Sessions()) {
    for (const auto& target : session->TargetsOf(sim_event)) {
      if (target.masks) return true;
    }
  }
  return false;
}

std::size_t SimWorld::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<SimSession> SimWorld::Session(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  if (id == 0 || id > sessions_.size()) return nullptr;
  return sessions_[id - 1];
}

std::shared_ptr<SimSession> SimWorld::SessionByLink(std::uint32_t link_id) const {
  std::lock_guard lock(mutex_);
  if (link_id == 0) return nullptr;
  for (const auto& s : sessions_) {
    if (s && s->LinkId() == link_id) return s;
  }
  return nullptr;
}

std::vector<std::shared_ptr<SimSession>> SimWorld::Sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SimSession>> kept;
  for (const auto& s : sessions_)
    if (s) kept.push_back(s);
  return kept;
}

std::size_t SimWorld::ForgetClosedSessions() {
  std::vector<std::shared_ptr<SimSession>> closed;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
      // The move leaves null in the slot, which keeps later sessions at index id - 1.
      if (s && s->Closed()) closed.push_back(std::move(s));
    }
  }
  // Freed outside the lock (a session's end notifies the world).
  return closed.size();
}

void SimWorld::Changed() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool SimWorld::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // done runs with mutex_ released, since it may call members such as IsMasked that lock it.
    // Reading the counter first means that a change during done shows as a different value and
    // brings another check instead of a missed wakeup.
    const auto seen = generation_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (generation_ != seen) continue;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && generation_ == seen) {
      lock.unlock();
      // The deadline passed with no change since the last check, so one final call decides.
      return done();
    }
  }
}

}  // namespace simstandin
