// The simulator stand-in as one object: serves the wire protocol on its named
// pipe and on TCP loopback, publishes its ports, moves axes, records every
// request, and puts the faults a test asks for on its transports.
//
// Typical test use:
//   simstandin::SimServer sim({});            // default pipe, both TCP ports chosen
//   sim.Start();
//   ... open a client ...
//   sim.WaitForRequests(1, 8, 5s);
//   auto outcome = sim.MoveAxis("AXIS_THROTTLE1_SET", 8192);   // masked or applied
//   auto bytes = sim.Requests(1);                               // raw, in order
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipe_transport.h"
#include "served_connection.h"
#include "sim_world.h"
#include "tcp_transport.h"

namespace simstandin {

enum class Transport { Pipe, IPv4, IPv6 };

// What happens to a connection as it is accepted.
enum class AcceptAction {
  Serve,  // read and answer
  Stall,  // accept, never read (until StallConnection(id, false))
  Close,  // accept and close at once
  Reset,  // accept and reset at once
  // Read and record, never answer the Open request; everything else served.
  ServeWithoutOpenReply,
};

struct SimServerOptions {
  bool serve_pipe = true;
  std::wstring pipe_name = kDefaultPipeName;  // full path, or a bare pipe name (see FullPipeName)
  bool pipe_message_mode = false;             // a message pipe: each record sent is one message
  bool serve_ipv4 = true;
  std::uint16_t ipv4_port = 0;  // 0: chosen by the system
  bool serve_ipv6 = true;
  std::uint16_t ipv6_port = 0;
  // Write the listening ports to the registry at Start (values of transports
  // not served are deleted); delete them again at Stop.
  bool publish_ports = true;
  bool unpublish_at_stop = true;
  std::uint32_t first_link_id = 1;  // 0: every Open reply carries link id 0
  LogFn log;                        // one line per event, without a newline
};

// What a test can ask about one connection.
struct ConnectionInfo {
  std::uint32_t id = 0;
  std::string kind;  // "pipe", "ipv4", "ipv6"
  std::uint32_t link_id = 0;
  bool opened = false;
  std::string application_name;
  bool ended = false;
  std::string end_reason;  // "peer-closed", "closed", "reset", ...
  std::size_t request_count = 0;
};

class SimServer {
 public:
  explicit SimServer(SimServerOptions options);
  ~SimServer();  // Stop()

  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Starts every transport the options ask for; false (after starting none)
  // when one of them cannot. Publishes the ports when asked to.
  bool Start();
  void Stop();

  // Listening port of a TCP transport (0 when not served).
  std::uint16_t Port(Transport t) const;
  std::wstring PipeName() const;
  bool PublishPorts();    // the ports of the enabled TCP transports
  bool UnpublishPorts();

  // Runtime switches and faults.
  // Off: the pipe or port stops listening, so new clients are refused;
  // open connections are kept. Returns once in effect; false for a transport
  // not started.
  bool SetTransportEnabled(Transport t, bool enabled);
  void SetAcceptAction(AcceptAction action);
  // Every pipe instance taken for `duration`, then one freed (pipe only).
  // Returns once the pipe is busy.
  bool HoldPipeBusy(std::chrono::milliseconds duration);
  // Cut every outgoing record of every connection into writes of these sizes
  // (cycled), `gap` apart; empty sizes: whole records again.
  void SetOutputPieces(std::vector<std::size_t> sizes, std::chrono::milliseconds gap = std::chrono::milliseconds(2));
  bool StallConnection(std::uint32_t id, bool stalled);
  bool CloseConnection(std::uint32_t id);  // orderly end
  bool ResetConnection(std::uint32_t id);  // abortive end
  // Bytes of the server's choosing, whether or not they make records, sent
  // as a record would be (cut into the pieces asked for). False when the
  // connection is unknown or its link refused them (ended, or the client
  // went away).
  bool SendBytes(std::uint32_t id, const std::vector<std::uint8_t>& bytes);

  // The simulator's side of the axes.
  MoveOutcome MoveAxis(std::string_view sim_event, std::int32_t value);
  std::optional<std::int32_t> AppliedPosition(std::string_view sim_event) const;
  bool IsMasked(std::string_view sim_event) const;

  // Connections are numbered 1, 2, ... in the order accepted, over all
  // transports; they stay known after they end.
  std::size_t ConnectionCount() const;
  // Connections whose link has not ended yet.
  std::size_t OpenConnectionCount() const;
  // Lets go of every connection whose link has ended (its serving thread is
  // joined, its handles closed); their sessions stay known. Answers how
  // many. For long runs that must not grow with the connections they made.
  std::size_t ForgetEndedConnections();
  std::optional<ConnectionInfo> Connection(std::uint32_t id) const;
  // Every request record received on a connection, length field included,
  // in order; and all bytes received, as they came.
  std::vector<std::vector<std::uint8_t>> Requests(std::uint32_t id) const;
  std::vector<std::uint8_t> ReceivedBytes(std::uint32_t id) const;

  // Waits; each answers whether the condition held within `timeout`.
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout);
  bool WaitForRequests(std::uint32_t id, std::size_t count, std::chrono::milliseconds timeout);
  bool WaitForEnd(std::uint32_t id, std::chrono::milliseconds timeout);
  bool WaitForMasked(std::string_view sim_event, bool masked, std::chrono::milliseconds timeout);

  SimWorld& World() { return world_; }

 private:
  void Accept(std::unique_ptr<ByteLink> link);
  std::shared_ptr<ServedConnection> Find(std::uint32_t id) const;
  void Log(const std::string& line) const;

  SimServerOptions options_;
  SimWorld world_;
  bool started_ = false;
  bool winsock_ = false;
  std::unique_ptr<PipeListener> pipe_;
  std::unique_ptr<TcpListener> ipv4_;
  std::unique_ptr<TcpListener> ipv6_;
  mutable std::mutex mutex_;
  AcceptAction accept_action_ = AcceptAction::Serve;
  OutputShaping shaping_;
  std::vector<std::shared_ptr<ServedConnection>> connections_;
};

}  // namespace simstandin
