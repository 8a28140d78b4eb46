/*
 * Plays the simulator's side of a link to a client in the same process, passing buffers by address
 * instead of over a transport. A registration record ties a link id to a session and gives that
 * session a sink, which queues its outgoing records; Frame hands the queue to the client and then
 * calls the client's pump. Requests come the other way through HostAllocate and HostSend, and
 * delivered buffers return through HostRelease. One mutex guards the registrations, queue, buffer
 * tables and counters, and it is released before client code, SetSink or OnRequest runs, because
 * those can lead back here.
 */
#include "in_process_link.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simstandin {
namespace {

// The Host functions are plain entry points whose arguments name no object, so they find their
// link here.
std::atomic<InProcessLink*> g_current{nullptr};

// Goes through uintptr_t so that a 32-bit address fills the 64-bit record field with zeros above
// it.
std::uint64_t AddressOf(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

template <typename Fn>
Fn FunctionAt(std::uint64_t address) {
  return reinterpret_cast<Fn>(static_cast<std::uintptr_t>(address));
}

// The longest text is "0x", 16 digits and the terminator, 19 characters, so 24 are enough.
std::string Hex64(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

// Where a registered session's records go: the queue of the next frame.
class InProcessLink::Sink final : public RecordSink {
 public:
  Sink(InProcessLink& link, std::uint32_t link_id) : link_(link), link_id_(link_id) {}
  // False tells the session that the record was not queued; the reasons are those of Queue.
  bool SendRecord(const std::uint8_t* data, std::size_t size) override {
    return link_.Queue(link_id_, data, size);
  }

 private:
  InProcessLink& link_;
  const std::uint32_t link_id_;
};

// The first link alive becomes the current one; a second made meanwhile does not replace it, and
// the Host functions go on serving the first.
InProcessLink::InProcessLink(SimWorld& world, LogFn log) : world_(world), log_(std::move(log)) {
  InProcessLink* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

// The order matters: the link is withdrawn first so that new Host calls find none, then the
// sessions let go of their sinks, and only then are the buffers freed. The sinks themselves go
// with the registrations, after this body.
InProcessLink::~InProcessLink() {
  InProcessLink* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  // Registrations() returns copies, so SetSink runs without the link's lock.
  for (const auto& registration : Registrations()) {
    if (auto session = world_.Session(registration.session_id)) session->SetSink(nullptr);
  }
  std::lock_guard lock(mutex_);
  EndAllLocked();
  // What the client still holds is gone with it by now (the gauge unloads
  // before the simulator's link ends).
  for (auto& [p, b] : allocated_) std::free(p);
  for (auto& [p, b] : delivered_) std::free(p);
}

InProcessLink* InProcessLink::Current() { return g_current.load(); }

void InProcessLink::Log(const std::string& line) const {
  if (log_) log_(line);
}

// A record is taken only when its type and its exact size both match; anything else is counted as
// refused. The fields are copied out with memcpy, so the record needs no particular alignment.
void InProcessLink::OnRecord(void* record) {
  HostLinkRecordHeader header;
  std::memcpy(&header, record, sizeof header);
  if (header.Type == kLinkRecordTeardownQuery && header.Size == sizeof(TeardownQuery)) {
    // The client reads the answer after SendMessageW returns.
    const std::uint64_t teardown = AddressOf(reinterpret_cast<const void*>(&InProcessLink::HostTeardown));
    // Written into the client's own record, not a copy, as that is where the client looks for it.
    std::memcpy(static_cast<std::uint8_t*>(record) + offsetof(TeardownQuery, HostTeardown), &teardown,
                sizeof teardown);
    {
      std::lock_guard lock(mutex_);
      ++stats_.teardown_queries;
    }
    Log("link teardown-query answered");
  } else if (header.Type == kLinkRecordDispatchEntry && header.Size == sizeof(DispatchEntry)) {
    DispatchEntry entry;
    std::memcpy(&entry, record, sizeof entry);
    {
      std::lock_guard lock(mutex_);
      ++stats_.dispatch_entries;
      // HostTeardown clears dispatch_entry to stop the pump, while registered_entry still tells
      // what was registered. A later record replaces both.
      stats_.dispatch_entry = entry.Dispatch;
      stats_.registered_entry = entry.Dispatch;
    }
    Log("link dispatch-entry " + Hex64(entry.Dispatch));
  } else if (header.Type == kLinkRecordRegisterConnection && header.Size == sizeof(RegisterConnection)) {
    RegisterConnection reg;
    std::memcpy(&reg, record, sizeof reg);
    Register(reg);
  } else {
    {
      std::lock_guard lock(mutex_);
      ++stats_.refused_records;
    }
    Log("link refused type=" + std::to_string(header.Type) + " size=" + std::to_string(header.Size));
  }
}

// Works in three steps: enter the registration under the lock, point the session at the new sink,
// then offer the client the Host functions. The sink comes first so that replies to a request made
// during the offer already take this link.
void InProcessLink::Register(const RegisterConnection& reg) {
  auto session = world_.SessionByLink(reg.LinkId);
  const std::string what = "link=" + std::to_string(reg.LinkId) + " serial=" + std::to_string(reg.ConnectionSerial);
  if (!session || session->Closed() || reg.AcceptHostFunctions == 0 || reg.DeliverHostRecord == 0) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.refused_records;
    }
    Log("link register refused " + what);
    return;
  }
  Sink* sink = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (registrations_.count(reg.LinkId) != 0) {
      // A link id names one connection; the first registration stands.
      ++stats_.refused_records;
      Log("link register refused " + what + " again");
      return;
    }
    Registration& r = registrations_[reg.LinkId];
    r.info.link_id = reg.LinkId;
    r.info.serial = reg.ConnectionSerial;
    r.info.session_id = session->Id();
    r.info.accept_entry = reg.AcceptHostFunctions;
    r.info.deliver_entry = reg.DeliverHostRecord;
    r.session = session;
    r.sink = std::make_unique<Sink>(*this, reg.LinkId);
    // The plain pointer stays good after the lock is released because the registration owns the
    // sink on the heap.
    sink = r.sink.get();
    ++stats_.registrations;
  }
  // From now on the session's records go through DeliverHostRecord. Outside
  // the lock: a record being sent holds the session's send lock, then ours.
  session->SetSink(sink);
  Log("link register " + what + " session=" + std::to_string(session->Id()));

  // Lives on this stack frame, so the client has to copy what it wants to keep before it returns.
  HostFunctions functions{};
  functions.Header.Size = sizeof functions;
  functions.Header.Type = kLinkRecordHostFunctions;
  functions.LinkId = reg.LinkId;
  functions.ConnectionSerial = reg.ConnectionSerial;
  functions.HostAllocate = AddressOf(reinterpret_cast<const void*>(&InProcessLink::HostAllocate));
  functions.HostDiscard = AddressOf(reinterpret_cast<const void*>(&InProcessLink::HostDiscard));
  functions.HostSend = AddressOf(reinterpret_cast<const void*>(&InProcessLink::HostSend));
  functions.HostRelease = AddressOf(reinterpret_cast<const void*>(&InProcessLink::HostRelease));
  // No lock held: the client may come straight back with a request.
  const std::uint32_t taken = FunctionAt<AcceptHostFunctionsFn>(reg.AcceptHostFunctions)(&functions);
  {
    std::lock_guard lock(mutex_);
    // Only an answer of exactly 1 counts as accepted. Any other is counted, and the registration
    // and its sink stay in place.
    if (taken == 1) {
      ++stats_.accepted;
      registrations_[reg.LinkId].info.accepted = true;
    } else {
      ++stats_.not_accepted;
    }
  }
  Log(std::string("link host-functions ") + (taken == 1 ? "accepted " : "refused ") + what);
}

// The caller holds mutex_, and the result may be used only while it does. Id and serial must both
// match, so a call with another connection's serial finds nothing.
InProcessLink::Registration* InProcessLink::FindLocked(std::uint32_t link_id, std::uint32_t serial) {
  auto it = registrations_.find(link_id);
  if (it == registrations_.end() || it->second.info.serial != serial) return nullptr;
  return &it->second;
}

// Takes a malloc copy, since the client later receives this very buffer and HostRelease frees it
// with std::free. Answers false for an unknown or ended link, an empty record, one whose size does
// not fit the 32-bit length, or when memory runs out.
bool InProcessLink::Queue(std::uint32_t link_id, const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto it = registrations_.find(link_id);
  if (it == registrations_.end() || it->second.info.ended || size == 0 || size > UINT32_MAX) return false;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(size));
  if (!copy) return false;
  std::memcpy(copy, data, size);
  queue_.push_back({link_id, copy, static_cast<std::uint32_t>(size)});
  return true;
}

// Queued records go out before the pump is called. The entry is read only after the deliveries,
// because the client may tear the link down during one of them, and then no pump follows. Answers
// whether the pump was called.
bool InProcessLink::Frame() {
  DeliverQueued();
  DispatchEntryFn pump = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stats_.dispatch_entry != 0) {
      pump = FunctionAt<DispatchEntryFn>(stats_.dispatch_entry);
      ++stats_.pumps;
    }
  }
  if (pump) {
    pump(nullptr, reinterpret_cast<void*>(kPumpProcedureMarker), reinterpret_cast<void*>(kPumpContextMarker));
  }
  return pump != nullptr;
}

void InProcessLink::DeliverQueued() {
  // Holds all that a delivery call needs, so nothing in registrations_ is touched once the lock is
  // released.
  struct Delivery {
    DeliverHostRecordFn deliver;
    std::uint32_t link_id, serial, size;
    std::uint8_t* data;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : queue_) {
      auto it = registrations_.find(p.link_id);
      Registration* r = it == registrations_.end() ? nullptr : &it->second;
      // A session found closed ends its link for good, and its queued records are dropped just
      // below.
      if (r && !r->info.ended && r->session->Closed()) r->info.ended = true;
      if (!r || r->info.ended) {
        std::free(p.data);
        ++stats_.dropped;
        continue;
      }
      // Entered before the client is called, because it may release the buffer from inside that
      // very call.
      delivered_[p.data] = {p.link_id, r->info.serial, p.size};
      ++stats_.deliveries;
      deliveries.push_back({FunctionAt<DeliverHostRecordFn>(r->info.deliver_entry), p.link_id,
                            r->info.serial, p.size, p.data});
    }
    // Each buffer has by now been freed or passed to delivered_, so only the entries go.
    queue_.clear();
  }
  // The client is called without the link's lock: it releases buffers and
  // may send requests from inside these calls.
  for (const auto& d : deliveries) d.deliver(d.link_id, d.serial, d.size, d.data);
}

void InProcessLink::EndAll() {
  std::lock_guard lock(mutex_);
  EndAllLocked();
}

// Records still queued for a forgotten link are dropped by the next DeliverQueued, which no longer
// finds their id. Answers how many registrations went.
std::size_t InProcessLink::ForgetClosed() {
  std::vector<Registration> closed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end();) {
      if (it->second.session->Closed()) {
        // Moved out rather than destroyed, which keeps the sink alive until its session has let go
        // of it below.
        closed.push_back(std::move(it->second));
        it = registrations_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The session lets go of its sink before the sink goes (a record being
  // sent holds the session's send lock, then ours).
  for (auto& r : closed) r.session->SetSink(nullptr);
  return closed.size();
}

// The caller holds mutex_. The registrations stay listed but marked ended, which makes Queue and
// HostAllocate refuse them. Buffers already with the client are left alone.
void InProcessLink::EndAllLocked() {
  for (auto& [link_id, r] : registrations_) r.info.ended = true;
  for (const auto& p : queue_) {
    std::free(p.data);
    ++stats_.dropped;
  }
  queue_.clear();
}

LinkStats InProcessLink::Stats() const {
  std::lock_guard lock(mutex_);
  LinkStats s = stats_;
  // The outstanding figures are the table sizes at this moment, not running counters.
  s.allocated_outstanding = allocated_.size();
  s.delivered_outstanding = delivered_.size();
  s.queued = queue_.size();
  return s;
}

std::vector<LinkRegistration> InProcessLink::Registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<LinkRegistration> out;
  for (const auto& [link_id, r] : registrations_) out.push_back(r.info);
  return out;
}

bool InProcessLink::HasDispatchEntry() const {
  std::lock_guard lock(mutex_);
  return stats_.dispatch_entry != 0;
}

void* SIM_HOST_CALL InProcessLink::HostAllocate(std::uint32_t link_id, std::uint32_t serial, std::uint32_t size) {
  InProcessLink* self = Current();
  if (!self) return nullptr;
  std::lock_guard lock(self->mutex_);
  Registration* r = self->FindLocked(link_id, serial);
  // Null sends the request through the transport instead.
  if (!r || r->info.ended || size == 0) {
    ++self->stats_.bad_calls;
    return nullptr;
  }
  // Zeroed, so bytes the client leaves unwritten are sent as zeros.
  void* p = std::calloc(1, size);
  if (!p) return nullptr;
  self->allocated_[p] = {link_id, serial, size};
  ++self->stats_.allocations;
  return p;
}

// Frees only a buffer that HostAllocate gave to this same id and serial. An unknown pointer, such
// as one already discarded or sent, is counted as a bad call and not touched.
void SIM_HOST_CALL InProcessLink::HostDiscard(std::uint32_t link_id, std::uint32_t serial, void* buffer) {
  InProcessLink* self = Current();
  if (!self) return;
  std::lock_guard lock(self->mutex_);
  auto it = self->allocated_.find(buffer);
  if (it == self->allocated_.end() || it->second.link_id != link_id || it->second.serial != serial) {
    ++self->stats_.bad_calls;
    return;
  }
  self->allocated_.erase(it);
  std::free(buffer);
  ++self->stats_.discards;
}

// Takes the buffer over whether or not the request is served, once its id and serial match. Of a
// 64-byte buffer, a length of 40 sends the first 40 bytes; a length of 65 is a bad call and the
// buffer is just freed.
void SIM_HOST_CALL InProcessLink::HostSend(std::uint32_t link_id, std::uint32_t serial, std::uint32_t length,
                                           void* buffer) {
  InProcessLink* self = Current();
  if (!self) return;
  std::shared_ptr<SimSession> session;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->allocated_.find(buffer);
    if (it == self->allocated_.end() || it->second.link_id != link_id || it->second.serial != serial) {
      ++self->stats_.bad_calls;
      return;
    }
    const std::uint32_t size = it->second.size;
    // Out of the table before it is used, so this call alone owns the buffer and a discard from
    // another thread cannot free it meanwhile.
    self->allocated_.erase(it);
    Registration* r = self->FindLocked(link_id, serial);
    // Never read past what was handed out.
    if (!r || length > size) {
      ++self->stats_.bad_calls;
      std::free(buffer);
      return;
    }
    // The shared pointer keeps the session alive after the lock is released. The request is served
    // unlocked because a reply to it comes back through Queue, which takes the same mutex.
    session = r->session;
    ++self->stats_.sends;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // Served as if it had come on the session's transport.
  session->OnRequest(std::vector<std::uint8_t>(bytes, bytes + length));
  std::free(buffer);
}

// Looks only at delivered_, not at the registration, so buffers still come back after their link
// has ended or been forgotten.
void SIM_HOST_CALL InProcessLink::HostRelease(std::uint32_t link_id, std::uint32_t serial, void* buffer) {
  InProcessLink* self = Current();
  if (!self) return;
  std::lock_guard lock(self->mutex_);
  auto it = self->delivered_.find(buffer);
  if (it == self->delivered_.end() || it->second.link_id != link_id || it->second.serial != serial) {
    ++self->stats_.bad_calls;
    return;
  }
  self->delivered_.erase(it);
  std::free(buffer);
  ++self->stats_.releases;
}

void SIM_HOST_CALL InProcessLink::HostTeardown(void* dispatch_entry) {
  InProcessLink* self = Current();
  if (!self) return;
  {
    std::lock_guard lock(self->mutex_);
    ++self->stats_.teardowns;
    // The pump stops only if this names the current dispatch entry, but the registrations are
    // ended in either case.
    self->stats_.teardown_argument = AddressOf(dispatch_entry);
    // The last connection is closing: no more pumping or deliveries. Records
    // already delivered still come back through HostRelease.
    if (self->stats_.teardown_argument == self->stats_.dispatch_entry) self->stats_.dispatch_entry = 0;
    self->EndAllLocked();
  }
  self->Log("link teardown " + Hex64(AddressOf(dispatch_entry)));
}

}  // namespace simstandin
