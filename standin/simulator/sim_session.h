// One client's conversation with the simulator, whatever carries it: cuts and
// records its requests, answers Open, and keeps its event mappings,
// notification groups and group priorities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_stream.h"

namespace simstandin {

// Where a session's outgoing records go: its transport, or an in-process
// client. SendRecord is called from any thread and must keep records whole
// and in order.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual bool SendRecord(const std::uint8_t* data, std::size_t size) = 0;
};

// One line for the log, already formatted ("request 1 open ...").
using LogFn = std::function<void(const std::string&)>;

struct GroupMember {
  std::uint32_t client_event_id = 0;
  std::uint32_t maskable = 0;  // as the client sent it
};

struct NotificationGroup {
  std::vector<GroupMember> members;  // in the order added, no event twice
  std::optional<std::uint32_t> priority;
};

// A group of this session that holds a simulator event.
struct EventTarget {
  std::uint32_t group_id = 0;
  std::uint32_t client_event_id = 0;
  bool masks = false;  // maskable member of a group at the masking priority
};

class SimSession {
 public:
  // `id` numbers the session in the log and the API; `link_id` goes into the
  // Open reply (0 offers no in-process link). `changed` runs after every
  // request handled and when the session closes, without the session's lock.
  SimSession(std::uint32_t id, std::uint32_t link_id, RecordSink* sink, LogFn log,
             std::function<void()> changed);

  std::uint32_t Id() const { return id_; }
  std::uint32_t LinkId() const { return link_id_; }

  // Bytes from the transport: every whole request is recorded and handled.
  // False once the stream has gone bad; nothing more is handled then.
  bool OnBytes(const std::uint8_t* data, std::size_t size);

  // One whole request record (length field included), as the in-process
  // link hands them over. Recorded among Requests(), not ReceivedBytes().
  void OnRequest(const std::vector<std::uint8_t>& record);

  // Sends an event record of `group_id` to the client.
  bool SendEvent(std::uint32_t group_id, std::uint32_t client_event_id, std::int32_t data);
  // Sends bytes as they are, never interleaved with a record being sent.
  bool SendBytes(const std::uint8_t* data, std::size_t size);

  // Off: the Open request is recorded and never answered (a server that
  // hangs); set before the first bytes arrive.
  void SetAnswersOpen(bool answers);

  // The groups that hold `sim_event` through this session's mappings, in
  // group id order. Empty once the session is closed.
  std::vector<EventTarget> TargetsOf(std::string_view sim_event) const;

  // The transport has ended; the session stops taking events.
  void MarkClosed(const std::string& why);
  bool Closed() const;

  // Swaps where replies go (the in-process link takes over the transport's).
  void SetSink(RecordSink* sink);

  // What the session has seen, for tests and the dump command.
  std::vector<std::vector<std::uint8_t>> Requests() const;
  std::vector<std::uint8_t> ReceivedBytes() const;
  std::size_t RequestCount() const;
  std::size_t LinkRequestCount() const;  // of RequestCount, those given by OnRequest
  bool Opened() const;
  std::string ApplicationName() const;
  std::map<std::uint32_t, std::string> EventMappings() const;
  std::map<std::uint32_t, NotificationGroup> Groups() const;
  std::string CloseReason() const;

 private:
  void HandleLocked(const std::vector<std::uint8_t>& record, std::vector<std::uint8_t>* reply);
  void Log(const std::string& line) const;

  const std::uint32_t id_;
  const std::uint32_t link_id_;
  LogFn log_;
  std::function<void()> changed_;

  mutable std::mutex mutex_;
  std::mutex send_mutex_;  // guards sink_ and keeps each record's writes together
  RecordSink* sink_;
  RecordStream stream_;
  std::vector<std::uint8_t> received_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::size_t link_requests_ = 0;
  bool opened_ = false;
  bool answers_open_ = true;
  std::string application_name_;
  std::map<std::uint32_t, std::string> mappings_;
  std::map<std::uint32_t, NotificationGroup> groups_;
  bool closed_ = false;
  std::string close_reason_;
};

// Text of a fixed name field: up to its first zero, never past the field.
std::string NameFieldText(const std::uint8_t* field, std::size_t size);

}  // namespace simstandin
