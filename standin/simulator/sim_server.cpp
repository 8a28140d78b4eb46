/*
 * Ties the listeners, the served connections and the simulated world together behind one
 * interface. Listeners hand each new link to Accept(), which wraps it in a ServedConnection, and
 * that takes a session from the world. Commands on a connection find it by its number, while axis,
 * request and wait calls go to the world. The connection list is guarded by mutex_, but
 * connections are dropped outside it because their destructors join threads. Listeners exist only
 * between Start() and Stop().
 */
#include "sim_server.h"

#include <algorithm>
#include <iterator>

#include "port_registry.h"

namespace simstandin {

// world_ is built from options_, not from the moved-from parameter, so options_ has to be declared
// before world_ in the class.
SimServer::SimServer(SimServerOptions options)
    : options_(std::move(options)), world_(options_.first_link_id, options_.log) {}

SimServer::~SimServer() { Stop(); }

void SimServer::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool SimServer::Start() {
  if (started_) return true;
  auto accept = [this](std::unique_ptr<ByteLink> link) { Accept(std::move(link)); };
  if (options_.serve_ipv4 || options_.serve_ipv6) {
    if (!StartWinsock()) {
      Log("error winsock");
      return false;
    }
    winsock_ = true;
  }
  bool ok = true;
  if (options_.serve_pipe) {
    pipe_ = std::make_unique<PipeListener>(FullPipeName(options_.pipe_name), accept, options_.log,
                                           options_.pipe_message_mode);
    ok = pipe_->Start(true);
  }
  // Each later listener is started only if the earlier ones were, so the first failure decides the
  // result.
  if (ok && options_.serve_ipv4) {
    ipv4_ = std::make_unique<TcpListener>(TcpFamily::IPv4, options_.ipv4_port, accept, options_.log);
    ok = ipv4_->Start(true);
  }
  if (ok && options_.serve_ipv6) {
    ipv6_ = std::make_unique<TcpListener>(TcpFamily::IPv6, options_.ipv6_port, accept, options_.log);
    ok = ipv6_->Start(true);
  }
  // Set even after a failure, because Stop() returns at once while started_ is false and would
  // leave the listeners that did start.
  started_ = true;
  if (!ok) {
    Stop();
    return false;
  }
  if (options_.publish_ports && !PublishPorts()) Log("error registry publish");
  return true;
}

void SimServer::Stop() {
  if (!started_) return;
  // Listeners first, so nothing new arrives while connections are ended.
  if (pipe_) pipe_->Stop();
  if (ipv4_) ipv4_->Stop();
  if (ipv6_) ipv6_->Stop();
  std::vector<std::shared_ptr<ServedConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and destroyed after it, since each destructor waits for its serving
    // thread.
    connections.swap(connections_);
  }
  connections.clear();  // each destructor ends its link and joins its thread
  if (options_.publish_ports && options_.unpublish_at_stop) UnpublishPorts();
  pipe_.reset();
  ipv4_.reset();
  ipv6_.reset();
  if (winsock_) StopWinsock();
  winsock_ = false;
  started_ = false;
}

std::uint16_t SimServer::Port(Transport t) const {
  if (t == Transport::IPv4 && ipv4_) return ipv4_->Port();
  if (t == Transport::IPv6 && ipv6_) return ipv6_->Port();
  return 0;
}

std::wstring SimServer::PipeName() const { return pipe_ ? pipe_->Name() : std::wstring(); }

bool SimServer::PublishPorts() {
  std::optional<std::uint16_t> v4, v6;
  // A switched-off listener counts as having no port, so its value is deleted: IPv4 on at 5000
  // with IPv6 off writes "5000" and removes the IPv6 value.
  if (ipv4_ && ipv4_->Enabled()) v4 = ipv4_->Port();
  if (ipv6_ && ipv6_->Enabled()) v6 = ipv6_->Port();
  // The qualifier is needed because the member of the same name hides the free function.
  const bool ok = simstandin::PublishPorts(v4, v6);
  Log(std::string("registry SimBus_Port_IPv4=") + (v4 ? std::to_string(*v4) : "none") +
      " SimBus_Port_IPv6=" + (v6 ? std::to_string(*v6) : "none") + (ok ? "" : " failed"));
  return ok;
}

bool SimServer::UnpublishPorts() {
  const bool ok = simstandin::UnpublishPorts();
  Log(std::string("registry removed") + (ok ? "" : " failed"));
  return ok;
}

// Changes only the listener; the registry values are left to PublishPorts() and UnpublishPorts().
// False means either no listener or a switch that did not take effect, and only the second is
// logged here.
bool SimServer::SetTransportEnabled(Transport t, bool enabled) {
  bool done;
  if (t == Transport::Pipe && pipe_) {
    done = pipe_->SetEnabled(enabled);
  } else if (t == Transport::IPv4 && ipv4_) {
    done = ipv4_->SetEnabled(enabled);
  } else if (t == Transport::IPv6 && ipv6_) {
    done = ipv6_->SetEnabled(enabled);
  } else {
    return false;
  }
  // Indexed by the enum's value, so the order must match that of Transport.
  static const char* const names[] = {"pipe", "ipv4", "ipv6"};
  Log(std::string("transport ") + names[static_cast<int>(t)] + (enabled ? " on" : " off") +
      (done ? "" : " failed"));
  return done;
}

void SimServer::SetAcceptAction(AcceptAction action) {
  std::lock_guard lock(mutex_);
  accept_action_ = action;
}

bool SimServer::HoldPipeBusy(std::chrono::milliseconds duration) {
  return pipe_ && pipe_->HoldBusy(duration);
}

// Applies to connections already served and, through shaping_, to those accepted later. An empty
// list sends each record in one write again.
void SimServer::SetOutputPieces(std::vector<std::size_t> sizes, std::chrono::milliseconds gap) {
  std::vector<std::shared_ptr<ServedConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    shaping_.pieces = std::move(sizes);
    shaping_.gap = gap;
    connections = connections_;
  }
  for (const auto& c : connections) c->SetShaping(shaping_);
}

void SimServer::Accept(std::unique_ptr<ByteLink> link) {
  // Held while the connection is numbered, so that whoever learns of the new
  // number can already find the connection.
  std::lock_guard lock(mutex_);
  // Connections that are closed or reset at once are still numbered and
  // logged, so a test can tell that its attempt reached the server.
  const bool stalled = accept_action_ == AcceptAction::Stall || accept_action_ == AcceptAction::Close ||
                       accept_action_ == AcceptAction::Reset;
  // Close and reset start out stalled because the serving thread runs from the constructor on: it
  // must not read client bytes before End() below has placed its request, which Serve() checks
  // ahead of the stall.
  auto connection = std::make_shared<ServedConnection>(world_, std::move(link), shaping_, stalled, options_.log,
                                                       accept_action_ != AcceptAction::ServeWithoutOpenReply);
  if (accept_action_ == AcceptAction::Close) connection->End(LinkEnd::Close);
  if (accept_action_ == AcceptAction::Reset) connection->End(LinkEnd::Reset);
  connections_.push_back(std::move(connection));
}

// The shared pointer keeps the connection alive for the caller after the lock is released, even if
// it is dropped from the list meanwhile.
std::shared_ptr<ServedConnection> SimServer::Find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : connections_) {
    if (c->Id() == id) return c;
  }
  return nullptr;
}

bool SimServer::StallConnection(std::uint32_t id, bool stalled) {
  auto c = Find(id);
  if (!c) return false;
  c->SetStalled(stalled);
  Log("stall " + std::to_string(id) + (stalled ? " on" : " off"));
  return true;
}

bool SimServer::CloseConnection(std::uint32_t id) {
  auto c = Find(id);
  if (!c) return false;
  c->End(LinkEnd::Close);
  return true;
}

bool SimServer::ResetConnection(std::uint32_t id) {
  auto c = Find(id);
  if (!c) return false;
  c->End(LinkEnd::Reset);
  return true;
}

// False for an unknown number, for no bytes and for a send that the session reports as failed.
bool SimServer::SendBytes(std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
  auto c = Find(id);
  return c && !bytes.empty() && c->Session()->SendBytes(bytes.data(), bytes.size());
}

std::size_t SimServer::OpenConnectionCount() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& c : connections_) open += c->Ended() ? 0 : 1;
  return open;
}

std::size_t SimServer::ForgetEndedConnections() {
  std::vector<std::shared_ptr<ServedConnection>> ended;
  {
    std::lock_guard lock(mutex_);
    // partition may reorder the connections, which does not matter because they are looked up by
    // number.
    auto kept = std::partition(connections_.begin(), connections_.end(),
                               [](const auto& c) { return !c->Ended(); });
    ended.assign(std::make_move_iterator(kept), std::make_move_iterator(connections_.end()));
    connections_.erase(kept, connections_.end());
  }
  // Joined outside the lock: a serving thread may be about to take it.
  return ended.size();
}

MoveOutcome SimServer::MoveAxis(std::string_view sim_event, std::int32_t value) {
  return world_.MoveAxis(sim_event, value);
}

std::optional<std::int32_t> SimServer::AppliedPosition(std::string_view sim_event) const {
  return world_.AppliedPosition(sim_event);
}

bool SimServer::IsMasked(std::string_view sim_event) const { return world_.IsMasked(sim_event); }

std::size_t SimServer::ConnectionCount() const { return world_.SessionCount(); }

// Searches the connections still held, so after ForgetEndedConnections() or Stop() an ended one
// gives nothing; Requests() and ReceivedBytes() ask the world instead.
std::optional<ConnectionInfo> SimServer::Connection(std::uint32_t id) const {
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

std::vector<std::vector<std::uint8_t>> SimServer::Requests(std::uint32_t id) const {
  auto s = world_.Session(id);
  return s ? s->Requests() : std::vector<std::vector<std::uint8_t>>{};
}

std::vector<std::uint8_t> SimServer::ReceivedBytes(std::uint32_t id) const {
  auto s = world_.Session(id);
  return s ? s->ReceivedBytes() : std::vector<std::uint8_t>{};
}

bool SimServer::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  return world_.WaitUntil([&] { return world_.SessionCount() >= count; }, timeout);
}

// An unknown number is not an error: the check stays false until that connection appears, so a
// script may wait ahead of it. More requests than asked for also satisfy it.
bool SimServer::WaitForRequests(std::uint32_t id, std::size_t count,
                                std::chrono::milliseconds timeout) {
  return world_.WaitUntil(
      [&] {
        auto s = world_.Session(id);
        return s && s->RequestCount() >= count;
      },
      timeout);
}

bool SimServer::WaitForEnd(std::uint32_t id, std::chrono::milliseconds timeout) {
  return world_.WaitUntil(
      [&] {
        auto s = world_.Session(id);
        return s && s->Closed();
      },
      timeout);
}

// Compares with the wanted state, so waiting for unmasked ends at once when no client masks the
// event.
bool SimServer::WaitForMasked(std::string_view sim_event, bool masked,
                              std::chrono::milliseconds timeout) {
  return world_.WaitUntil([&] { return world_.IsMasked(sim_event) == masked; }, timeout);
}

}  // namespace simstandin
