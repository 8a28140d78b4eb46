// libFuzzer target for the in-process link: the simulator's side of it,
// played by the harness on the scripted fake OS. The input opens one to
// three connections with SimBus_Open over the fake's pipe, with the
// simulator's window in this process (or in none, or another), then runs a
// script of what the simulator may do, in any order and with any values:
// answer a connection's Open on its pipe (the Open reply, whole or spoiled,
// registers it through dispatch's OnOpenReply), hand over its functions
// (AcceptHostFunctions with any record), deliver records in its own buffers
// (DeliverHostRecord with any link id, serial, length), close a pipe, and
// the application's dispatch, the pump and SimBus_Close in between; an
// allocation may fail during a delivery or a reply.
//
// Checked against a model of each connection (its serial, link id, whether
// it took a table, what is queued on it):
// - only a whole Open reply (308 bytes, kind 2, a link id) registers, once,
//   and only a connection that found the window; the window gets exactly
//   the teardown query, the dispatch entry (first connection only) and one
//   registration per registered connection, byte for byte;
// - AcceptHostFunctions answers 1 only for a whole record of a registered,
//   open connection with that link id and serial, with its allocation,
//   send and discard functions, the first time; only that connection takes
//   the table, and it keeps the first one (a table without its release
//   function is taken too, and gives no buffer back);
// - DeliverHostRecord queues a record only on the connection with that link
//   id and serial; the application sees it in the simulator's own buffer, in
//   order with the pipe's records, only when it holds a header;
// - every delivered buffer goes back exactly once, with the link id and the
//   serial it came with, through the table the connection took first: at
//   its dispatch, at the close, or at once when it could not be queued; a
//   connection without a table, or whose table has no release function,
//   gives none back, and a record for no
//   connection stays the simulator's;
// - the simulator is asked to tear down once, when the last linked
//   connection closes, if it answered the query; its buffer and request
//   functions are never called (no request is made);
// - at the end no connection, channel, handle, allocation or breach of the
//   system's rules (fake::Violations) is left.
//
// Input layout:
//   byte 0   bits 0-1: connections (1 + value % 3); bits 2-3: the window is
//            in this process (0, 1), in none (2), in another process (3);
//            bit 4: the simulator leaves the teardown query unanswered
//   then     operations, each a byte (bits 0-2 the kind, bits 3-5 the
//            connection, bit 6 an allocation fails during it, bit 7 with
//            kind 7 an exact hand-over rather than an exact delivery) and
//            the bytes its kind reads (see Run and the operations); at most
//            kMaxOperations
//
// A connection whose link broke (its channel closed, which clears its serial
// to 0) is meant by no link id and serial, and registers, if at all, with the
// serial it was opened with (fuzz/regressions/host_link/ holds the inputs
// that once showed it registering and matching under serial 0).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/client_module.h"
#include "simbus/dispatch.h"
#include "simbus/host_link.h"
#include "simbus/protocol_names.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"

namespace {

namespace fake = simbus::fake;
namespace os = simbus::os;
using kvo_fuzz::InputReader;
using kvo_fuzz::U32;
using simbus::ClientConnection;
using simbus::HostLinkState;

constexpr int kMaxOperations = 64;
constexpr std::uint32_t kHeaderSize = 12;  // what a record needs to be shown

std::uint64_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// ---- the simulator ----------------------------------------------------------------

struct Buffer {
  std::vector<std::uint8_t> Bytes;
  std::uint32_t Length = 0;
  int Connection = -1;       // the connection meant, or -1
  std::uint32_t Serial = 0;  // as delivered
  int Releases = 0;
  int ExpectedReleases = 0;  // once settled: 1 if it was to go back
};

struct ConnectionModel {
  ClientConnection* Handle = nullptr;
  bool Open = false;
  bool Broken = false;                    // its pipe is gone: no more replies
  SimBusResult BrokenAnswer = kSimBusOk;  // what dispatch answers then
  bool HasProcedure = false;              // dispatched once, so the pump serves it
  std::uint32_t Serial = 0;               // as opened
  std::uint32_t LinkId = 0;               // 0 until registered
  int Table = -1;                         // the table it took: 0 or 1
  bool TableReleases = false;             // ... and it had a release function
  // Whether a buffer delivered to it goes back.
  bool GivesBack() const { return Table >= 0 && TableReleases; }
  // What dispatch owes it, oldest first: a pipe record (its bytes) or a
  // delivered buffer (its index).
  struct Queued {
    int Buffer = -1;
    std::vector<std::uint8_t> Bytes;
  };
  std::vector<Queued> Pending;
};

struct World {
  int Count = 0;
  ConnectionModel Connections[3];
  std::vector<Buffer> Buffers;
  std::vector<std::vector<std::uint8_t>> WindowRecords;   // as the window got them
  std::vector<std::vector<std::uint8_t>> ExpectedWindow;  // as the model says
  bool WritesTeardown = true;
  int Teardowns = 0;
  int ExpectedTeardowns = 0;
  // The connection whose buffers may go back now; -1 none, kAnyPumped any
  // that the pump serves.
  int Releasing = -1;
};
constexpr int kAnyPumped = -2;
World* g_world = nullptr;

void KVO_CALL Teardown(void* entry) {
  FUZZ_CHECK(AddressOf(entry) == AddressOf(reinterpret_cast<const void*>(&SimBus_CallDispatch)));
  ++g_world->Teardowns;
}

void* KVO_CALL Allocate(std::uint32_t, std::uint32_t, std::uint32_t) {
  FUZZ_CHECK(!"the simulator's buffer is asked for without a request");
  return nullptr;
}
void KVO_CALL Discard(std::uint32_t, std::uint32_t, void*) { FUZZ_CHECK(!"a buffer discarded without a request"); }
void KVO_CALL Send(std::uint32_t, std::uint32_t, std::uint32_t, void*) { FUZZ_CHECK(!"a send without a request"); }

void Released(int table, std::uint32_t linkId, std::uint32_t serial, void* buffer) {
  World& w = *g_world;
  auto found = std::find_if(w.Buffers.begin(), w.Buffers.end(),
                            [&](const Buffer& b) { return b.Bytes.data() == buffer; });
  FUZZ_CHECK(found != w.Buffers.end());
  Buffer& b = *found;
  FUZZ_CHECK(b.Connection >= 0);
  const ConnectionModel& c = w.Connections[b.Connection];
  FUZZ_CHECK(b.Connection == w.Releasing || (w.Releasing == kAnyPumped && c.Open && c.HasProcedure));
  FUZZ_CHECK(c.Table == table);
  FUZZ_CHECK(linkId == c.LinkId);
  FUZZ_CHECK(serial == b.Serial);
  FUZZ_CHECK(++b.Releases == 1);
}
void KVO_CALL ReleaseA(std::uint32_t linkId, std::uint32_t serial, void* buffer) { Released(0, linkId, serial, buffer); }
void KVO_CALL ReleaseB(std::uint32_t linkId, std::uint32_t serial, void* buffer) { Released(1, linkId, serial, buffer); }

std::vector<std::uint8_t> RecordOf(const void* record) {
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  return std::vector<std::uint8_t>(bytes, bytes + U32(bytes));
}

std::intptr_t WindowProcedure(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  FUZZ_CHECK(message == os::kWmCommand && wParam == simbus::HostLinkCommand);
  auto* record = reinterpret_cast<std::uint8_t*>(lParam);
  g_world->WindowRecords.push_back(RecordOf(record));
  if (U32(record + 4) == simbus::kHostRecordTeardownQuery && g_world->WritesTeardown) {
    const std::uint64_t teardown = AddressOf(reinterpret_cast<const void*>(&Teardown));
    std::memcpy(record + 16, &teardown, 8);
  }
  return 0;
}

template <typename T>
std::vector<std::uint8_t> BytesOf(const T& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof record);
}

// ---- dispatch ------------------------------------------------------------------------

// Records without a header are never shown; their buffers still go back.
void SkipUnseen(ConnectionModel& c) {
  auto& pending = c.Pending;
  while (!pending.empty()) {
    const auto& q = pending.front();
    const std::uint32_t n =
        q.Buffer >= 0 ? g_world->Buffers[q.Buffer].Length : static_cast<std::uint32_t>(q.Bytes.size());
    if (n >= kHeaderSize) break;
    pending.erase(pending.begin());
  }
}

void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* c = static_cast<ConnectionModel*>(context);
  SkipUnseen(*c);
  auto& pending = c->Pending;
  FUZZ_CHECK(!pending.empty());
  const auto q = pending.front();
  pending.erase(pending.begin());
  if (q.Buffer >= 0) {
    const Buffer& b = g_world->Buffers[q.Buffer];
    FUZZ_CHECK(record == b.Bytes.data());  // in the simulator's buffer, not a copy
    FUZZ_CHECK(length == b.Length);
  } else {
    FUZZ_CHECK(length == q.Bytes.size());
    FUZZ_CHECK(std::memcmp(record, q.Bytes.data(), length) == 0);
  }
}

// ---- the script ------------------------------------------------------------------------

class Script {
 public:
  Script(World& world, InputReader& in) : w_(world), in_(in) {}

  void Open(int count, bool windowHere) {
    for (int i = 0; i < count; ++i) {
      SimBusHandle handle = nullptr;
      FUZZ_CHECK(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0) == kSimBusOk);
      ConnectionModel& c = w_.Connections[i];
      c.Handle = static_cast<ClientConnection*>(handle);
      c.Open = true;
      c.Serial = c.Handle->ConnectionSerial();
      FUZZ_CHECK(c.Serial != 0);
      for (int j = 0; j < i; ++j) FUZZ_CHECK(c.Serial != w_.Connections[j].Serial);
      FUZZ_CHECK(c.Handle->Host().State.load() == (windowHere ? HostLinkState::HostFound : HostLinkState::Unlinked));
      if (windowHere) {
        simbus::TeardownQuery query{};
        query.Size = sizeof query;
        query.Type = simbus::kHostRecordTeardownQuery;
        w_.ExpectedWindow.push_back(BytesOf(query));
        if (i == 0) {
          simbus::DispatchEntry entry{};
          entry.Size = sizeof entry;
          entry.Type = simbus::kHostRecordDispatchEntry;
          entry.Dispatch = AddressOf(reinterpret_cast<const void*>(&SimBus_CallDispatch));
          w_.ExpectedWindow.push_back(BytesOf(entry));
        }
      }
      FUZZ_CHECK(w_.WindowRecords == w_.ExpectedWindow);
    }
    w_.Count = count;
    windowHere_ = windowHere;
  }

  void Run() {
    for (int n = 0; n < kMaxOperations && !in_.AtEnd(); ++n) {
      const std::uint8_t op = in_.Byte();
      const int i = ((op >> 3) & 7) % w_.Count;
      const bool fail = (op & 0x40) != 0;
      switch (op & 7) {
        case 0: Reply(i, fail); break;
        case 1: Dispatch(i); break;
        case 2: Pump(); break;
        case 3: Accept(false); break;
        case 4: Deliver(false, fail); break;
        case 5: Close(i); break;
        case 6: PeerCloses(i); break;
        case 7: op & 0x80 ? Accept(true) : Deliver(true, fail); break;
      }
      FUZZ_CHECK(w_.WindowRecords == w_.ExpectedWindow);
      FUZZ_CHECK(w_.Teardowns == w_.ExpectedTeardowns);
      CheckStates();
    }
  }

  void CloseAll() {
    for (int i = 0; i < w_.Count; ++i) Close(i);
    FUZZ_CHECK(w_.WindowRecords == w_.ExpectedWindow);
    FUZZ_CHECK(w_.Teardowns == w_.ExpectedTeardowns);
    // Every buffer went back once if its connection had a table when it
    // was given back, and none other ever did.
    for (const Buffer& b : w_.Buffers) FUZZ_CHECK(b.Releases == b.ExpectedReleases);
  }

 private:
  void CheckStates() const {
    for (int i = 0; i < w_.Count; ++i) {
      const ConnectionModel& c = w_.Connections[i];
      if (!c.Open) continue;
      const simbus::HostLinkSide& host = c.Handle->Host();
      FUZZ_CHECK(host.LinkId.load() == c.LinkId);
      const HostLinkState state = !windowHere_ ? HostLinkState::Unlinked
                                  : c.LinkId  ? HostLinkState::Registered
                                              : HostLinkState::HostFound;
      FUZZ_CHECK(host.State.load() == state);
      FUZZ_CHECK((host.Functions() != nullptr) == (c.Table >= 0));
      if (c.Table >= 0)
        FUZZ_CHECK(host.ReleaseFunction() ==
                   (!c.TableReleases ? nullptr : c.Table == 0 ? &ReleaseA : &ReleaseB));
      FUZZ_CHECK(c.Handle->IsBroken() == c.Broken);
    }
  }

  // A link id or serial as the simulator might send it: one of a
  // connection's, a near miss, zero or anything.
  std::uint32_t PickLinkId(std::uint8_t how, int j) {
    switch (how & 3) {
      case 0: return w_.Connections[j].LinkId;
      case 1: return w_.Connections[j].LinkId + 1;
      case 2: return 0;
      default: return in_.U32Le();
    }
  }
  std::uint32_t PickSerial(std::uint8_t how, int j) {
    switch (how & 3) {
      case 0: return w_.Connections[j].Serial;
      case 1: return w_.Connections[j].Serial + 1;
      case 2: return 0;
      default: return in_.U32Le();
    }
  }

  // The connection the simulator means, as the model knows them: registered,
  // open, with that link id and the serial it was opened with. A connection
  // whose link broke has closed its channel, whose serial the close clears:
  // it is meant by none, as a closed one.
  int Meant(std::uint32_t linkId, std::uint32_t serial) const {
    if (linkId == 0) return -1;
    for (int j = 0; j < w_.Count; ++j) {
      const ConnectionModel& c = w_.Connections[j];
      if (!c.Open || c.LinkId != linkId) continue;
      if (!c.Broken && serial == c.Serial) return j;
    }
    return -1;
  }

  // The simulator answers on the connection's pipe; the reply is whole or
  // spoiled (a byte: the variant and the link id).
  void Reply(int i, bool fail) {
    const std::uint8_t v = in_.Byte();
    ConnectionModel& c = w_.Connections[i];
    std::vector<std::uint8_t> record;
    static const std::uint32_t kIds[] = {1, 2, 41, 0, 0xFFFFFFFFu, 7, 41, 0};
    std::uint32_t linkId = kIds[(v >> 3) & 7];
    if (((v >> 3) & 7) == 7) linkId = in_.U32Le();
    std::uint32_t length = simbus::kOpenReplyLength, kind = simbus::kOpenReplyKind;
    switch (v & 7) {
      case 4: length = 304; break;
      case 5: length = 312; break;
      case 6: kind = 4; break;
      default: break;
    }
    record.assign(length, 0);
    if ((v & 7) == 7) {
      std::size_t got = 0;
      const std::uint8_t* bytes = in_.Take(length, &got);
      std::memcpy(record.data(), bytes, got);
    } else {
      const std::uint32_t version = 1;
      std::memcpy(record.data() + 4, &version, 4);
      std::memcpy(record.data() + 8, &kind, 4);
      std::memcpy(record.data() + simbus::kOpenReplyLinkIdOffset, &linkId, 4);
    }
    std::memcpy(record.data(), &length, 4);
    if (!c.Open || c.Broken) return;

    const fake::PendingIo* read = nullptr;
    const std::vector<fake::PendingIo> pending = fake::Pending();
    for (const fake::PendingIo& io : pending)
      if (io.Op == fake::IoOp::ReadFile && io.Handle == c.Handle->Handle()) read = &io;
    FUZZ_CHECK(read != nullptr && read->Length >= record.size());
    bool fired = false;
    {
      const kvo_fuzz::Fault fault(fail ? static_cast<std::uint8_t>(1 + (in_.Byte() & 3)) : 0);
      fake::CompleteRead(*read, os::kStatusSuccess, record);
      fired = fault.Fired();
    }
    if (fired) {
      // The record could not be kept: the link breaks for want of memory.
      FUZZ_CHECK(c.Handle->IsBroken());
      FUZZ_CHECK(c.Handle->LastCloseReason() == simbus::CloseReason::OutOfMemory);
      c.Broken = true;
      c.BrokenAnswer = simbus::kStatusEOutOfMemory;
      return;
    }
    c.Pending.push_back({-1, record});
  }

  // What dispatching these records does to the model: the first whole Open
  // reply with a link id registers a connection that found the window. The
  // registrations are confirmed against the window after the dispatch
  // (Confirm), in the order they were expected.
  void DrainModel(int i, const std::vector<ConnectionModel::Queued>& queued) {
    ConnectionModel& c = w_.Connections[i];
    if (c.LinkId != 0 || !windowHere_) return;
    for (const auto& q : queued) {
      if (q.Buffer >= 0) continue;
      const std::vector<std::uint8_t>& r = q.Bytes;
      if (r.size() != simbus::kOpenReplyLength || U32(r.data() + 8) != simbus::kOpenReplyKind) continue;
      const std::uint32_t id = U32(r.data() + simbus::kOpenReplyLinkIdOffset);
      if (id == 0) continue;
      simbus::RegisterConnection registration{};
      registration.Size = sizeof registration;
      registration.Type = simbus::kHostRecordRegisterConnection;
      registration.LinkId = id;
      registration.ConnectionSerial = c.Serial;
      registration.AcceptHostFunctions = AddressOf(reinterpret_cast<const void*>(&simbus::AcceptHostFunctions));
      registration.DeliverHostRecord = AddressOf(reinterpret_cast<const void*>(&simbus::DeliverHostRecord));
      expected_.push_back({i, id, BytesOf(registration), c.Broken});
      return;
    }
  }

  // The registrations a dispatch made, against those expected: each in turn,
  // the optional one (a broken connection's) present or not.
  void Confirm() {
    std::size_t at = w_.ExpectedWindow.size();
    for (const Registration& e : expected_) {
      const bool made = at < w_.WindowRecords.size() && w_.WindowRecords[at] == e.Bytes;
      if (!made && e.Optional) continue;
      w_.ExpectedWindow.push_back(e.Bytes);
      w_.Connections[e.Connection].LinkId = e.LinkId;
      ++at;
    }
    expected_.clear();
  }

  // After a drain or a close: every buffer that was queued went back if the
  // connection had a table with a release function, and nothing is owed any
  // more.
  void Settle(int i, const std::vector<ConnectionModel::Queued>& queued) {
    const ConnectionModel& c = w_.Connections[i];
    for (const auto& q : queued) {
      if (q.Buffer < 0) continue;
      Buffer& b = w_.Buffers[q.Buffer];
      b.ExpectedReleases = c.GivesBack() ? 1 : 0;
      FUZZ_CHECK(b.Releases == b.ExpectedReleases);
    }
  }

  void Dispatch(int i) {
    ConnectionModel& c = w_.Connections[i];
    if (!c.Open) return;
    const std::vector<ConnectionModel::Queued> queued = c.Pending;
    w_.Releasing = i;
    DrainModel(i, queued);
    const SimBusResult result = SimBus_CallDispatch(c.Handle, &Collect, &c);
    w_.Releasing = -1;
    Confirm();
    c.HasProcedure = true;
    FUZZ_CHECK(result == (c.Broken ? c.BrokenAnswer : kSimBusOk));
    SkipUnseen(c);
    FUZZ_CHECK(c.Pending.empty());
    Settle(i, queued);
  }

  void Pump() {
    // Drains, in creation order, every open connection with a procedure.
    std::vector<std::vector<ConnectionModel::Queued>> queued(w_.Count);
    for (int i = 0; i < w_.Count; ++i) {
      ConnectionModel& c = w_.Connections[i];
      if (!c.Open || !c.HasProcedure) continue;
      queued[i] = c.Pending;
      DrainModel(i, queued[i]);
    }
    w_.Releasing = kAnyPumped;
    FUZZ_CHECK(SimBus_CallDispatch(nullptr, simbus::kPumpProcedureMarker, simbus::kPumpContextMarker) == kSimBusFail);
    w_.Releasing = -1;
    Confirm();
    for (int i = 0; i < w_.Count; ++i) {
      ConnectionModel& c = w_.Connections[i];
      if (!c.Open || !c.HasProcedure) continue;
      SkipUnseen(c);
      FUZZ_CHECK(c.Pending.empty());
      Settle(i, queued[i]);
    }
  }

  void Accept(bool exact) {
    const std::uint8_t p = in_.Byte();
    const std::uint8_t functions = in_.Byte();
    const int j = (p & 3) % w_.Count;
    simbus::HostFunctions record{};
    record.Size = sizeof record;
    record.Type = simbus::kHostRecordHostFunctions;
    record.LinkId = exact ? w_.Connections[j].LinkId : PickLinkId(p >> 2, j);
    record.ConnectionSerial = exact ? w_.Connections[j].Serial : PickSerial(p >> 4, j);
    const int table = (functions >> 4) & 1;
    // Whole unless the input takes functions out of it.
    const std::uint8_t present = exact || (functions & 0x20) ? 0xF : functions & 0xF;
    record.HostAllocate = present & 1 ? AddressOf(reinterpret_cast<const void*>(&Allocate)) : 0;
    record.HostDiscard = present & 2 ? AddressOf(reinterpret_cast<const void*>(&Discard)) : 0;
    record.HostSend = present & 4 ? AddressOf(reinterpret_cast<const void*>(&Send)) : 0;
    record.HostRelease =
        present & 8 ? AddressOf(reinterpret_cast<const void*>(table == 0 ? &ReleaseA : &ReleaseB)) : 0;
    const int spoil = exact ? 0 : p >> 6;
    if (spoil == 1) record.Size = in_.Byte() % 2 ? sizeof record - 1 : sizeof record + 8;
    if (spoil == 2) record.Type = in_.Byte();
    const bool null = spoil == 3 && (functions & 0x40);

    const int meant = null || record.Size != sizeof record || record.Type != simbus::kHostRecordHostFunctions
                          ? -1
                          : Meant(record.LinkId, record.ConnectionSerial);
    const bool takes = meant >= 0 && (present & 7) == 7 && w_.Connections[meant].Table < 0;
    const std::uint32_t answer = simbus::AcceptHostFunctions(null ? nullptr : &record);
    FUZZ_CHECK(answer == (takes ? 1u : 0u));
    if (takes) {
      w_.Connections[meant].Table = table;
      w_.Connections[meant].TableReleases = (present & 8) != 0;
    }
  }

  void Deliver(bool exact, bool fail) {
    const std::uint8_t p = in_.Byte();
    const std::uint8_t size = in_.Byte();
    const int j = (p & 3) % w_.Count;
    const std::uint32_t linkId = exact ? w_.Connections[j].LinkId : PickLinkId(p >> 2, j);
    const std::uint32_t serial = exact ? w_.Connections[j].Serial : PickSerial(p >> 4, j);
    static const std::uint32_t kLengths[] = {12, 16, 24, 308, 8, 4, 0, 0};
    std::uint32_t length = kLengths[size & 7];
    if ((size & 7) == 7) length = in_.U16Le() % 512;
    Buffer b;
    b.Length = length;
    b.Serial = serial;
    b.Bytes.assign(std::max<std::uint32_t>(length, 1), 0);
    std::size_t got = 0;
    const std::uint8_t* bytes = in_.Take(length, &got);
    std::memcpy(b.Bytes.data(), bytes, got);
    const int meant = Meant(linkId, serial);
    w_.Buffers.push_back(std::move(b));
    const int index = static_cast<int>(w_.Buffers.size()) - 1;
    if (meant >= 0) w_.Buffers[index].Connection = meant;

    w_.Releasing = meant;
    bool fired = false;
    {
      const kvo_fuzz::Fault fault(fail ? static_cast<std::uint8_t>(1 + (in_.Byte() & 3)) : 0);
      simbus::DeliverHostRecord(linkId, serial, length, w_.Buffers[index].Bytes.data());
      fired = fault.Fired();
    }
    w_.Releasing = -1;
    if (meant < 0) {
      FUZZ_CHECK(!fired);  // nothing was asked of a connection that is not meant
      return;
    }
    ConnectionModel& c = w_.Connections[meant];
    if (fired) {
      // Not queued for want of memory: it went back at once, if it could.
      w_.Buffers[index].ExpectedReleases = c.GivesBack() ? 1 : 0;
      FUZZ_CHECK(w_.Buffers[index].Releases == w_.Buffers[index].ExpectedReleases);
      return;
    }
    FUZZ_CHECK(w_.Buffers[index].Releases == 0);
    c.Pending.push_back({index, {}});
  }

  void Close(int i) {
    ConnectionModel& c = w_.Connections[i];
    if (!c.Open) return;
    int open = 0;
    for (int j = 0; j < w_.Count; ++j) open += w_.Connections[j].Open;
    if (windowHere_ && open == 1 && w_.WritesTeardown) ++w_.ExpectedTeardowns;
    const std::vector<ConnectionModel::Queued> queued = c.Pending;
    w_.Releasing = i;
    FUZZ_CHECK(SimBus_Close(c.Handle) == kSimBusOk);
    w_.Releasing = -1;
    c.Open = false;
    c.Handle = nullptr;
    // Dropped unseen; buffers back if it had a table.
    c.Pending.clear();
    Settle(i, queued);
  }

  // The simulator ends the pipe; the in-process link stays.
  void PeerCloses(int i) {
    ConnectionModel& c = w_.Connections[i];
    if (!c.Open || c.Broken) return;
    for (const fake::PendingIo& io : fake::Pending())
      if (io.Op == fake::IoOp::ReadFile && io.Handle == c.Handle->Handle()) {
        fake::Complete(io, os::kStatusSuccess, 0);
        break;
      }
    FUZZ_CHECK(c.Handle->IsBroken());
    FUZZ_CHECK(c.Handle->LastCloseReason() == simbus::CloseReason::PeerClosed);
    c.Broken = true;
    c.BrokenAnswer = static_cast<SimBusResult>(os::kStatusLinkFailed);
  }

  struct Registration {
    int Connection;
    std::uint32_t LinkId;
    std::vector<std::uint8_t> Bytes;
    bool Optional;
  };

  World& w_;
  InputReader& in_;
  bool windowHere_ = false;
  std::vector<Registration> expected_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SimBusClientAttach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  InputReader in(data, size);
  const std::uint8_t setup = in.Byte();
  const int count = 1 + (setup & 3) % 3;
  const int window = (setup >> 2) & 3;

  fake::Reset();
  fake::ResetLink();
  simbus::Globals().WinsockStarted = 0;
  const std::int64_t liveBefore = fake::LiveAllocations();
  // No configuration file can be named (the config target reads them), so
  // each open goes straight to the default pipe, which opens.
  fake::Link().PublicDocuments.reset();
  fake::Link().Documents.reset();
  fake::Link().CurrentDirectory.reset();
  fake::Link().Pipes[std::wstring(L"\\\\.\\pipe\\") + SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME)] = {fake::PipeOutcome::Opens};
  if (window < 2) fake::Link().HostWindowProcess = fake::Link().ProcessId;
  if (window == 3) fake::Link().HostWindowProcess = fake::Link().ProcessId + 1;
  fake::Link().HostWindowProcedure = &WindowProcedure;
  // The system cancels what is outstanding on a handle once it is closed.
  fake::OnSleep([](std::uint32_t) {
    for (const auto& io : fake::Pending())
      if (!fake::IsOpen(io.Handle)) fake::Complete(io, os::kStatusCancelled, 0);
  });

  {
    World world;
    world.WritesTeardown = (setup & 0x10) == 0;
    world.Buffers.reserve(kMaxOperations + 1);
    g_world = &world;
    Script script(world, in);
    script.Open(count, window < 2);
    script.Run();
    script.CloseAll();
    g_world = nullptr;
  }
  fake::OnSleep(nullptr);
  for (const auto& io : fake::Pending()) fake::Complete(io, os::kStatusCancelled, 0);
  FUZZ_CHECK(simbus::Globals().ConnectionCount.load() == 0);
  FUZZ_CHECK(simbus::Globals().LiveChannelCount.load() == 0);
  FUZZ_CHECK(simbus::Globals().ConnectionListHead == nullptr);
  FUZZ_CHECK(fake::LiveAllocations() == liveBefore);
  FUZZ_CHECK(fake::OpenHandleCount() == 0);
  FUZZ_CHECK(fake::Violations().empty());
  fake::ResetLink();
  fake::Reset();
  return 0;
}
