/*
 * Runs a test server inside the test process: listeners feed Accept, which turns each link into a
 * ServedConnection that tests then steer and observe by id. Calls that act on a connection go
 * through Find, while request history and the waits ask world_ for the session with that id.
 * Accept runs on listener threads, so mutex_ guards the connection list, the accept action and the
 * output shaping. Ended connections stay listed until Stop, so their ids can still be found.
 */
#include "loopback_server.h"

#include <fstream>

namespace loopback {

using simstandin::LinkEnd;
using simstandin::ServedConnection;

// world_ is built from options_, so options_ has to be declared first in the class; the order
// written here does not decide it.
LoopbackServer::LoopbackServer(LoopbackOptions options)
    : options_(std::move(options)), world_(options_.first_link_id, options_.log) {}

LoopbackServer::~LoopbackServer() { Stop(); }

// Failing to listen on IPv4 fails the start, while a missing IPv6 loopback is just logged and the
// result stays true. A listener that already exists is kept, so a second call does not change its
// port.
bool LoopbackServer::Start() {
  auto accept = [this](std::unique_ptr<simstandin::ByteLink> link) { Accept(std::move(link)); };
  if (options_.serve_ipv4 && !ipv4_) {
    ipv4_ = std::make_unique<Listener>(Family::IPv4, accept);
    if (!ipv4_->Start()) {
      ipv4_.reset();
      return false;
    }
    if (options_.log) options_.log("listening ipv4 127.0.0.1:" + std::to_string(ipv4_->Port()));
  }
  if (options_.serve_ipv6 && !ipv6_) {
    ipv6_ = std::make_unique<Listener>(Family::IPv6, accept);
    if (!ipv6_->Start()) {
      ipv6_.reset();
      if (options_.log) options_.log("no ipv6 loopback");
    } else if (options_.log) {
      options_.log("listening ipv6 [::1]:" + std::to_string(ipv6_->Port()));
    }
  }
  return true;
}

void LoopbackServer::Stop() {
  // Listeners first, so nothing new arrives while connections are ended.
  if (ipv4_) ipv4_->Stop();
  if (ipv6_) ipv6_->Stop();
  std::vector<std::shared_ptr<ServedConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but destroyed after it, so joining the connection threads does not
    // hold up callers that need mutex_, such as Find.
    connections.swap(connections_);
  }
  connections.clear();  // each destructor ends its link and joins its thread
  // With the listeners gone, Port returns 0 and Start can create new ones.
  ipv4_.reset();
  ipv6_.reset();
}

std::uint16_t LoopbackServer::Port(Family family) const {
  const auto& l = family == Family::IPv4 ? ipv4_ : ipv6_;
  return l ? l->Port() : 0;
}

// Affects connections accepted from now on; those already listed keep the treatment they got.
void LoopbackServer::SetAcceptAction(AcceptAction action) {
  std::lock_guard lock(mutex_);
  accept_action_ = action;
}

// Changes both current and future connections. Accept holds the same mutex while it builds and
// lists a connection, so a new one is either in the copied list or is built with the new shaping.
void LoopbackServer::SetOutputPieces(std::vector<std::size_t> sizes, std::chrono::milliseconds gap) {
  std::vector<std::shared_ptr<ServedConnection>> connections;
  simstandin::OutputShaping shaping;
  {
    std::lock_guard lock(mutex_);
    shaping_.pieces = std::move(sizes);
    shaping_.gap = gap;
    shaping = shaping_;
    connections = connections_;
  }
  for (const auto& c : connections) c->SetShaping(shaping);
}

void LoopbackServer::Accept(std::unique_ptr<simstandin::ByteLink> link) {
  // Held while the connection is numbered, so that whoever learns of the new
  // number can already find the connection.
  std::lock_guard lock(mutex_);
  // Connections closed or reset at once are numbered too, so a test can
  // tell that its attempt reached the server.
  const bool stalled = accept_action_ == AcceptAction::Stall || accept_action_ == AcceptAction::Close ||
                       accept_action_ == AcceptAction::Reset;
  // The last argument is false just for ServeWithoutOpenReply. With Reset, for example, the
  // connection starts stalled, has true here, is ended below and is still listed.
  auto connection = std::make_shared<ServedConnection>(world_, std::move(link), shaping_, stalled, options_.log,
                                                       accept_action_ != AcceptAction::ServeWithoutOpenReply);
  if (accept_action_ == AcceptAction::Close) connection->End(LinkEnd::Close);
  if (accept_action_ == AcceptAction::Reset) connection->End(LinkEnd::Reset);
  connections_.push_back(std::move(connection));
}

// The shared pointer keeps the connection alive for the caller even if Stop empties the list
// meanwhile. An unknown id gives nullptr.
std::shared_ptr<ServedConnection> LoopbackServer::Find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : connections_) {
    if (c->Id() == id) return c;
  }
  return nullptr;
}

// False means that no connection has this id.
bool LoopbackServer::StallConnection(std::uint32_t id, bool stalled) {
  auto c = Find(id);
  if (!c) return false;
  c->SetStalled(stalled);
  return true;
}

bool LoopbackServer::CloseConnection(std::uint32_t id) {
  auto c = Find(id);
  if (!c) return false;
  c->End(LinkEnd::Close);
  return true;
}

bool LoopbackServer::ResetConnection(std::uint32_t id) {
  auto c = Find(id);
  if (!c) return false;
  c->End(LinkEnd::Reset);
  return true;
}

bool LoopbackServer::SendBytes(std::uint32_t id, const std::uint8_t* data, std::size_t size) {
  auto c = Find(id);
  // Tested in this order, an unknown id or zero size returns false before the session is used, so
  // an empty vector's possibly null data pointer is not passed on.
  return c && size > 0 && c->Session()->SendBytes(data, size);
}

bool LoopbackServer::SendBytes(std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
  return SendBytes(id, bytes.data(), bytes.size());
}

simstandin::MoveOutcome LoopbackServer::MoveAxis(std::string_view sim_event, std::int32_t value) {
  return world_.MoveAxis(sim_event, value);
}

std::size_t LoopbackServer::ConnectionCount() const { return world_.SessionCount(); }

// Counts listed connections that have not ended: three listed with one ended gives 2, and after
// Stop the result is 0.
std::size_t LoopbackServer::OpenConnectionCount() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& c : connections_) open += c->Ended() ? 0 : 1;
  return open;
}

// The fields are read one call at a time, so a connection still being served may change between
// them. Here ended comes from the session's Closed, whereas OpenConnectionCount asks the
// connection's Ended.
std::optional<ConnectionInfo> LoopbackServer::Connection(std::uint32_t id) const {
  auto c = Find(id);
  if (!c) return std::nullopt;
  const auto& s = c->Session();
  ConnectionInfo info;
  info.id = id;
  info.kind = c->Kind();
  info.link_id = s->LinkId();
  info.opened = s->Opened();
  info.application_name = s->ApplicationName();
  info.ended = s->Closed();
  info.end_reason = s->CloseReason();
  info.request_count = s->RequestCount();
  return info;
}

// An unknown id gives an empty list, just like a session without requests.
std::vector<std::vector<std::uint8_t>> LoopbackServer::Requests(std::uint32_t id) const {
  auto s = world_.Session(id);
  return s ? s->Requests() : std::vector<std::vector<std::uint8_t>>{};
}

std::vector<std::uint8_t> LoopbackServer::ReceivedBytes(std::uint32_t id) const {
  auto s = world_.Session(id);
  return s ? s->ReceivedBytes() : std::vector<std::uint8_t>{};
}

// count is a total, not a number of new arrivals: with two sessions counted, waiting for one more
// means passing 3.
bool LoopbackServer::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  return world_.WaitUntil([&] { return world_.SessionCount() >= count; }, timeout);
}

bool LoopbackServer::WaitForRequests(std::uint32_t id, std::size_t count, std::chrono::milliseconds timeout) {
  return world_.WaitUntil(
      [&] {
        // Looked up afresh at each check, so the wait may begin before the connection exists. Even
        // a count of 0 needs the session to be there.
        auto s = world_.Session(id);
        return s && s->RequestCount() >= count;
      },
      timeout);
}

bool LoopbackServer::WaitForEnd(std::uint32_t id, std::chrono::milliseconds timeout) {
  return world_.WaitUntil(
      [&] {
        auto s = world_.Session(id);
        // An id without a session does not count as ended.
        return s && s->Closed();
      },
      timeout);
}

bool LoopbackServer::WaitForMasked(std::string_view sim_event, bool masked, std::chrono::milliseconds timeout) {
  return world_.WaitUntil([&] { return world_.IsMasked(sim_event) == masked; }, timeout);
}

// Replaces any existing file; the folder must already exist. extra is written unchanged after the
// Port line, so it must bring its own line endings, and its settings fall under [SimBus] unless it
// opens another section.
bool WriteClientConfig(const std::string& folder, Family family, std::uint16_t port, const std::string& extra) {
  std::ofstream file(folder + "/SimBus.cfg", std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file << "[SimBus]\r\n"
       << "Protocol=" << (family == Family::IPv4 ? "IPv4" : "IPv6") << "\r\n"
       << "Address=" << (family == Family::IPv4 ? "127.0.0.1" : "::1") << "\r\n"
       << "Port=" << port << "\r\n"
       << extra;
  // Closing flushes the buffer, so a write that fails only then still turns the result false.
  file.close();
  return static_cast<bool>(file);
}

}  // namespace loopback
