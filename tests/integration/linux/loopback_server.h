// A native test server for the Linux client: the simulator stand-in's
// protocol core (sessions answering Open with the 308-byte reply, keeping
// mappings, groups and priorities, recording every byte received) served
// over TCP on 127.0.0.1 and ::1, on ports the system chooses, with the faults
// a test scripts: records or raw bytes of its choosing, writes cut into
// pieces (one byte per write), a stall, an orderly close, a reset, and how
// each connection is taken as it is accepted.
//
// Typical use:
//   loopback::LoopbackServer server({});
//   ASSERT_TRUE(server.Start());
//   loopback::WriteClientConfig(".", loopback::Family::IPv4, server.Port(loopback::Family::IPv4));
//   ... SimBus_Open ...
//   server.WaitForRequests(1, 1, 30s);
//   server.SendBytes(1, bytes);                  // as the server writes them
//   auto all = server.ReceivedBytes(1);          // what the client wrote, as it came
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_link.h"
#include "served_connection.h"
#include "sim_world.h"

namespace loopback {

// What happens to a connection as it is accepted.
enum class AcceptAction {
  Serve,                  // read and answer
  Stall,                  // accept, never read (until StallConnection(id, false))
  Close,                  // accept and close at once
  Reset,                  // accept and reset at once
  ServeWithoutOpenReply,  // read and record, never answer the Open request
};

struct LoopbackOptions {
  bool serve_ipv4 = true;
  // ::1 where the machine has it; Port(IPv6) answers 0 where it has not.
  bool serve_ipv6 = true;
  std::uint32_t first_link_id = 1;
  simstandin::LogFn log;  // one line per event, without a newline
};

struct ConnectionInfo {
  std::uint32_t id = 0;
  std::string kind;  // "ipv4", "ipv6"
  std::uint32_t link_id = 0;
  bool opened = false;
  std::string application_name;
  bool ended = false;
  std::string end_reason;  // "peer-closed", "closed", "reset", ...
  std::size_t request_count = 0;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackOptions options);
  ~LoopbackServer();  // Stop()

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on what the options ask for; false when IPv4 cannot listen.
  bool Start();
  // Stops listening, ends every connection and joins its thread.
  void Stop();
  std::uint16_t Port(Family family) const;

  void SetAcceptAction(AcceptAction action);
  // Cut every outgoing write of every connection into writes of these sizes
  // (cycled), `gap` apart; empty sizes: each write whole again.
  void SetOutputPieces(std::vector<std::size_t> sizes, std::chrono::milliseconds gap = std::chrono::milliseconds(2));
  bool StallConnection(std::uint32_t id, bool stalled);
  bool CloseConnection(std::uint32_t id);  // orderly end (FIN)
  bool ResetConnection(std::uint32_t id);  // abortive end (RST)
  // Bytes of the server's choosing, whether or not they make records, in one
  // write (or the pieces asked for), never interleaved with a reply. False
  // when the connection is unknown or its socket refused them.
  bool SendBytes(std::uint32_t id, const std::vector<std::uint8_t>& bytes);
  bool SendBytes(std::uint32_t id, const std::uint8_t* data, std::size_t size);

  // The simulator's side of the axes (event records to the groups that hold
  // the event, or the movement applied).
  simstandin::MoveOutcome MoveAxis(std::string_view sim_event, std::int32_t value);
  simstandin::SimWorld& World() { return world_; }

  // Connections are numbered 1, 2, ... in the order accepted over both
  // families; they stay known after they end.
  std::size_t ConnectionCount() const;
  std::size_t OpenConnectionCount() const;
  std::optional<ConnectionInfo> Connection(std::uint32_t id) const;
  // Every request record received (length field included), in order; and
  // every byte received, as it came.
  std::vector<std::vector<std::uint8_t>> Requests(std::uint32_t id) const;
  std::vector<std::uint8_t> ReceivedBytes(std::uint32_t id) const;

  // Waits; each answers whether the condition held within `timeout`.
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout);
  bool WaitForRequests(std::uint32_t id, std::size_t count, std::chrono::milliseconds timeout);
  bool WaitForEnd(std::uint32_t id, std::chrono::milliseconds timeout);
  bool WaitForMasked(std::string_view sim_event, bool masked, std::chrono::milliseconds timeout);

 private:
  void Accept(std::unique_ptr<simstandin::ByteLink> link);
  std::shared_ptr<simstandin::ServedConnection> Find(std::uint32_t id) const;

  LoopbackOptions options_;
  simstandin::SimWorld world_;
  std::unique_ptr<Listener> ipv4_;
  std::unique_ptr<Listener> ipv6_;
  mutable std::mutex mutex_;
  AcceptAction accept_action_ = AcceptAction::Serve;
  simstandin::OutputShaping shaping_;
  std::vector<std::shared_ptr<simstandin::ServedConnection>> connections_;
};

// Writes `folder`/SimBus.cfg naming the server's port of `family`
// ("[SimBus]", Protocol, Address 127.0.0.1 or ::1, Port), then `extra`
// lines as they are. False when the file cannot be written.
bool WriteClientConfig(const std::string& folder, Family family, std::uint16_t port, const std::string& extra = "");

}  // namespace loopback
