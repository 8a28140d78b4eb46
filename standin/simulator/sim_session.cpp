/*
 * Turns one client's incoming requests into session state and replies. Transport bytes pass
 * through the record stream and whole records from the in-process link come in directly, but both
 * end in one handler that runs under mutex_. Replies wait until that lock is released and go out
 * under send_mutex_, so a slow client never blocks readers of the state. The two locks are never
 * held together here, and the changed callback runs with neither held. The log callback, however,
 * can run while mutex_ is held, so it must not call back into the session's locking methods.
 */
#include "sim_session.h"

#include <cstdio>
#include <cstring>

#include "sim_wire_records.h"

namespace simstandin {
namespace {

std::string Hex32(std::uint32_t v) {
  // "0x", eight digits and the terminator take 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// A reply record of kind `kind`, header filled in.
template <typename Record>
Record MakeReply(std::uint32_t kind) {
  Record r;
  // Zeroed first, so fields the caller leaves unset go out as zeros rather than stack contents.
  std::memset(&r, 0, sizeof r);
  r.Header.Size = sizeof(Record);
  r.Header.Version = kReplyVersion;
  r.Header.Kind = kind;
  return r;
}

template <typename Record>
std::vector<std::uint8_t> Bytes(const Record& r) {
  // The raw memory is the wire form only because the record structs are packed and the host is
  // little-endian.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
  return std::vector<std::uint8_t>(p, p + sizeof r);
}

// The request as its struct; false when the record is too short for it.
template <typename Request>
bool View(const std::vector<std::uint8_t>& record, Request* out) {
  // A longer record passes and its extra bytes are ignored; only a shorter one fails, leaving *out
  // untouched.
  if (record.size() < sizeof(Request)) return false;
  std::memcpy(out, record.data(), sizeof(Request));
  return true;
}

}  // namespace

std::string NameFieldText(const std::uint8_t* field, std::size_t size) {
  const void* end = std::memchr(field, 0, size);
  // With no zero in the field the whole field is the text, so 256 non-zero bytes give 256
  // characters.
  const std::size_t n = end ? static_cast<const std::uint8_t*>(end) - field : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The sink is borrowed, not owned: it must outlive its use here or be swapped out through SetSink
// first.
SimSession::SimSession(std::uint32_t id, std::uint32_t link_id, RecordSink* sink, LogFn log,
                       std::function<void()> changed)
    : id_(id), link_id_(link_id), log_(std::move(log)), changed_(std::move(changed)), sink_(sink) {}

void SimSession::Log(const std::string& line) const {
  if (log_) log_(line);
}

bool SimSession::OnBytes(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> replies;
  bool good;
  {
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), data, data + size);
    stream_.Append(data, size);
    // One chunk may complete several records or none, so replies are gathered in request order.
    while (auto record = stream_.Next()) {
      std::vector<std::uint8_t> reply;
      HandleLocked(*record, &reply);
      if (!reply.empty()) replies.push_back(std::move(reply));
    }
    good = !stream_.Bad();
  }
  if (!good) Log("protocol " + std::to_string(id_) + " bad-length");
  // Runs even after a bad length, so requests cut before the bad one still get their answers.
  for (const auto& reply : replies) {
    std::lock_guard send_lock(send_mutex_);
    if (sink_) sink_->SendRecord(reply.data(), reply.size());
  }
  // Once per call, not per record: a chunk completing three records, or none, gives one
  // notification.
  if (changed_) changed_();
  return good;
}

void SimSession::OnRequest(const std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> reply;
  {
    std::lock_guard lock(mutex_);
    // Not transport bytes: ReceivedBytes stays what the pipe or socket carried.
    ++link_requests_;
    HandleLocked(record, &reply);
  }
  if (!reply.empty()) {
    std::lock_guard send_lock(send_mutex_);
    if (sink_) sink_->SendRecord(reply.data(), reply.size());
  }
  if (changed_) changed_();
}

// The caller holds mutex_. An empty *reply means nothing to send, and only Open fills it. In the
// switch, return means handled, while break leads to the short-record log at the end: a 20-byte
// map request has a readable header but lacks the 276 bytes of its struct, so it breaks.
void SimSession::HandleLocked(const std::vector<std::uint8_t>& record,
                              std::vector<std::uint8_t>* reply) {
  // Recorded before any check, so short and unknown requests count too.
  requests_.push_back(record);
  const std::string who = std::to_string(id_);
  RequestHeader header{};
  if (!View(record, &header)) {
    Log("request " + who + " short size=" + std::to_string(record.size()));
    return;
  }
  const std::string send = " send=" + std::to_string(header.SendNumber);
  switch (header.RecordId) {
    case kRecordIdOpen: {
      OpenRequest open;
      if (!View(record, &open)) break;
      // Set before the withheld check, so an unanswered Open still counts as opened.
      opened_ = true;
      application_name_ = NameFieldText(reinterpret_cast<const std::uint8_t*>(open.ApplicationName),
                                        kNameFieldSize);
      Log("request " + who + " open name=" + application_name_ + send);
      if (!answers_open_) {
        Log("reply " + who + " open withheld");
        return;
      }
      auto r = MakeReply<OpenReply>(kRecordKindOpenReply);
      // sizeof counts the terminator: 17 bytes.
      std::memcpy(r.ApplicationName, "SimHost stand-in", sizeof "SimHost stand-in");
      r.ApplicationVersion[0] = 4;
      r.InterfaceVersion[0] = 4;
      r.LinkId = link_id_;
      *reply = Bytes(r);
      Log("reply " + who + " open link=" + std::to_string(link_id_));
      return;
    }
    case kRecordIdMapClientEvent: {
      MapClientEventRequest map;
      if (!View(record, &map)) break;
      std::string name = NameFieldText(reinterpret_cast<const std::uint8_t*>(map.SimEventName),
                                       kNameFieldSize);
      Log("request " + who + " map event=" + std::to_string(map.ClientEventId) + " name=" + name +
          send);
      // Mapping an id again replaces its name. The move empties name, so the log line has to come
      // first.
      mappings_[map.ClientEventId] = std::move(name);
      return;
    }
    case kRecordIdAddToGroup: {
      AddToGroupRequest add;
      if (!View(record, &add)) break;
      Log("request " + who + " group group=" + std::to_string(add.GroupId) +
          " event=" + std::to_string(add.ClientEventId) +
          " maskable=" + std::to_string(add.Maskable) + send);
      // Creates the group if needed, so members and priority may arrive in either order.
      auto& members = groups_[add.GroupId].members;
      for (auto& m : members) {
        if (m.client_event_id == add.ClientEventId) {
          // A repeated add only updates the flag; the member keeps its place.
          m.maskable = add.Maskable;
          return;
        }
      }
      members.push_back({add.ClientEventId, add.Maskable});
      return;
    }
    case kRecordIdSetGroupPriority: {
      SetGroupPriorityRequest prio;
      if (!View(record, &prio)) break;
      Log("request " + who + " priority group=" + std::to_string(prio.GroupId) +
          " priority=" + std::to_string(prio.Priority) + send);
      groups_[prio.GroupId].priority = prio.Priority;
      return;
    }
    default:
      Log("request " + who + " other id=" + Hex32(header.RecordId) +
          " size=" + std::to_string(record.size()) + send);
      return;
  }
  // A known request too short for its body: kept in the recording only.
  Log("request " + who + " short id=" + Hex32(header.RecordId) +
      " size=" + std::to_string(record.size()));
}

// Does not look at closed_; it is TargetsOf that stops offering a closed session's groups.
bool SimSession::SendEvent(std::uint32_t group_id, std::uint32_t client_event_id,
                           std::int32_t data) {
  auto r = MakeReply<EventRecord>(kRecordKindEvent);
  r.GroupId = group_id;
  r.ClientEventId = client_event_id;
  r.Data = data;
  std::lock_guard send_lock(send_mutex_);
  return sink_ && sink_->SendRecord(reinterpret_cast<const std::uint8_t*>(&r), sizeof r);
}

bool SimSession::SendBytes(const std::uint8_t* data, std::size_t size) {
  std::lock_guard send_lock(send_mutex_);
  return sink_ && sink_->SendRecord(data, size);
}

void SimSession::SetAnswersOpen(bool answers) {
  std::lock_guard lock(mutex_);
  answers_open_ = answers;
}

// Joins groups to names through the client event id. With id 5 mapped to the event and added as
// maskable to group 1, the target masks at priority 10000000 exactly; at 10000001, or with no
// priority set, it is listed with masks false. An event held by two groups gives two targets.
std::vector<EventTarget> SimSession::TargetsOf(std::string_view sim_event) const {
  std::vector<EventTarget> targets;
  std::lock_guard lock(mutex_);
  if (closed_) return targets;
  for (const auto& [group_id, group] : groups_) {
    const bool masking_group = group.priority && *group.priority == kMaskingPriority;
    for (const auto& member : group.members) {
      const auto mapping = mappings_.find(member.client_event_id);
      if (mapping == mappings_.end() || mapping->second != sim_event) continue;
      targets.push_back({group_id, member.client_event_id, masking_group && member.maskable != 0});
    }
  }
  return targets;
}

void SimSession::MarkClosed(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    // The first reason wins, and later calls notify nobody.
    if (closed_) return;
    closed_ = true;
    close_reason_ = why;
  }
  if (changed_) changed_();
}

bool SimSession::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SimSession::SetSink(RecordSink* sink) {
  // Sends hold this lock throughout, so once SetSink returns the old sink is no longer in use.
  // Calling it from inside SendRecord would deadlock.
  std::lock_guard send_lock(send_mutex_);
  sink_ = sink;
}

std::vector<std::vector<std::uint8_t>> SimSession::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::uint8_t> SimSession::ReceivedBytes() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t SimSession::LinkRequestCount() const {
  std::lock_guard lock(mutex_);
  return link_requests_;
}

std::size_t SimSession::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool SimSession::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::string SimSession::ApplicationName() const {
  std::lock_guard lock(mutex_);
  return application_name_;
}

// Returns a copy, still available after closing because MarkClosed clears no state.
std::map<std::uint32_t, std::string> SimSession::EventMappings() const {
  std::lock_guard lock(mutex_);
  return mappings_;
}

std::map<std::uint32_t, NotificationGroup> SimSession::Groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

std::string SimSession::CloseReason() const {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

}  // namespace simstandin
