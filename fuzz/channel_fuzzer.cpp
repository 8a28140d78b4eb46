// libFuzzer target for the receive side through a connection's completion
// path: a ClientConnection on the fake OS, its pipe or socket read by the
// real StreamChannel, gets each read of the stream as a completion through
// StreamChannel::OnIoComplete (a pipe's partial message as
// STATUS_BUFFER_OVERFLOW), and what arrives is dispatched with
// DispatchQueued. Every record is checked against the reference parser over
// the same bytes (each one whole, in order, none missed, only those with a
// header shown), the close that ends the stream is the one the bytes call
// for, with its reason and status; a failed allocation closes with
// OutOfMemory and loses nothing cut before it; then the peer's or the
// client's close leaves no connection, channel, handle, allocation or breach
// of the system's rules (fake::Violations) behind. The framing alone, much
// faster, is framing_fuzzer's.
//
// Input layout: framing_reference.h.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/framing_reference.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/client_module.h"
#include "simbus/dispatch.h"
#include "simbus/receive_framing.h"
#include "simbus/session_close.h"
#include "tests/fakes/fake_os.h"

namespace {

namespace fake = simbus::fake;
namespace os = simbus::os;
using kvo_fuzz::Delivered;
using kvo_fuzz::Expected;
using kvo_fuzz::Fault;
using kvo_fuzz::Reference;
using simbus::FramingResult;

const os::WindowHandle kWindow = reinterpret_cast<os::WindowHandle>(std::uintptr_t{0x7001});
constexpr std::uint32_t kMessage = 0x8001;

class ChannelDriver {
 public:
  ChannelDriver(const std::uint8_t* stream, std::uint32_t maxReceiveSize, bool socket)
      : stream_(stream), reference_(stream, maxReceiveSize), delivered_(stream),
        readOp_(socket ? fake::IoOp::WSARecv : fake::IoOp::ReadFile), pipe_(!socket) {
    connection_ = simbus::ClientConnection::Create(socket ? simbus::ChannelKind::Socket : simbus::ChannelKind::Pipe);
    FUZZ_CHECK(connection_ != nullptr);
    const os::OsHandle handle = fake::OpenHandle();
    FUZZ_CHECK(os::BindIoCompletionCallback(handle, &simbus::StreamChannel::OnIoComplete, 0));
    FUZZ_CHECK(connection_->Attach(handle, maxReceiveSize, false));
    // The application asked for a message and an event per record.
    event_ = os::CreateEventW(false, false);
    FUZZ_CHECK(event_ != 0);
    connection_->SetNotification(nullptr, kWindow, kMessage, event_);
    connection_->Reset();
    connection_->PostReceive();
    FUZZ_CHECK(fake::PendingCount(readOp_) == 1);
  }

  bool Stopped() const { return connection_->State() != simbus::ChannelState::Connected; }

  // One piece of the stream, in as many reads as the free space takes; each
  // read comes back through the completion routine.
  void Feed(std::size_t length, std::uint8_t code, const Fault& fault, bool dispatchNow) {
    while (!Stopped() && length > 0) {
      const auto read = fake::Oldest(readOp_);
      FUZZ_CHECK(read && fake::PendingCount(readOp_) == 1);
      const std::size_t n = std::min<std::size_t>(read->Length, length);
      FUZZ_CHECK(n > 0);
      const bool firedBefore = fault.Fired();
      const std::uint32_t status = pipe_ && (code & 1) ? os::kStatusBufferOverflow : os::kStatusSuccess;
      fake::CompleteRead(*read, status,
                         std::vector<std::uint8_t>(stream_ + received_, stream_ + received_ + n));
      received_ += n;
      length -= n;
      AfterRead(fault.Fired() && !firedBefore);
      if (dispatchNow) Dispatch();
    }
  }

  void Dispatch() {
    const simbus::DispatchResult result = simbus::DispatchQueued(connection_, &ChannelDriver::Collect, this);
    FUZZ_CHECK(result == (connection_->IsBroken() ? simbus::DispatchResult::DrainedBroken
                                                  : simbus::DispatchResult::Drained));
    delivered_.SkipUnseen();
    FUZZ_CHECK(delivered_.Outstanding() == 0 || outOfMemory_);
  }

  // The end of the stream: the peer closes, or the client does; then what
  // the system still holds completes, cancelled.
  void Finish(bool peerCloses) {
    if (peerCloses && !Stopped()) {
      const auto read = fake::Oldest(readOp_);
      FUZZ_CHECK(read);
      fake::Complete(*read, os::kStatusSuccess, 0);
      FUZZ_CHECK(Stopped());
      FUZZ_CHECK(connection_->LastCloseReason() == simbus::CloseReason::PeerClosed);
      FUZZ_CHECK(connection_->CloseStatus() == static_cast<std::int32_t>(os::kStatusLinkFailed));
      Dispatch();
    }
    // One message per record cut and one signal per read that queued
    // records, and one of each for a close the client did not ask for;
    // nothing once its own close has begun.
    const bool brokeBefore = connection_->IsBroken();
    simbus::CloseConnection(connection_);
    for (const fake::PendingIo& io : fake::Pending()) fake::Complete(io, os::kStatusCancelled, 0);
    const std::uint32_t messages = fake::CountCalls("PostMessageW");
    const std::uint32_t signals = fake::SignalCount(event_);
    const std::uint32_t forClose = brokeBefore ? 1 : 0;
    if (outOfMemory_) {
      // Some of the records the reference found in the failing read were
      // never cut; that read may have queued the others.
      FUZZ_CHECK(messages >= seen_ + forClose && messages <= accepted_ + forClose);
      FUZZ_CHECK(signals >= forClose && signals <= readsQueuing_ + 1 + forClose);
    } else {
      FUZZ_CHECK(messages == accepted_ + forClose);
      FUZZ_CHECK(signals == readsQueuing_ + forClose);
    }
    FUZZ_CHECK(os::CloseHandle(event_));
    FUZZ_CHECK(simbus::Globals().ConnectionCount.load() == 0);
    FUZZ_CHECK(simbus::Globals().LiveChannelCount.load() == 0);
    FUZZ_CHECK(fake::OpenHandleCount() == 0);
    FUZZ_CHECK(fake::Violations().empty());
  }

 private:
  static void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
    auto* self = static_cast<ChannelDriver*>(context);
    self->delivered_.SkipUnseen();
    // After a failed allocation the records cut before it are all there;
    // what follows it never is.
    FUZZ_CHECK(self->delivered_.NextIsSeen());
    self->delivered_.Saw(static_cast<const std::uint8_t*>(record), length);
    ++self->seen_;
  }

  void AfterRead(bool failedNow) {
    // Everything the reference finds whole by now, up to where it stops.
    Expected next = reference_.Next(received_);
    const std::uint32_t acceptedBefore = accepted_;
    for (; next.kind == Expected::Record; next = reference_.Next(received_)) {
      if (!outOfMemory_) {
        delivered_.Expect(next);
        ++accepted_;
      }
      reference_.Accept(next);
    }
    if (accepted_ > acceptedBefore) ++readsQueuing_;
    if (!Stopped()) {
      FUZZ_CHECK(next.kind == Expected::NeedMore);
      FUZZ_CHECK(fake::PendingCount(readOp_) == 1);
      FUZZ_CHECK(connection_->Framing().Buffered() == received_ - reference_.Position());
      return;
    }
    FUZZ_CHECK(fake::PendingCount(readOp_) == 0);
    const simbus::CloseReason reason = connection_->LastCloseReason();
    if (reason == simbus::CloseReason::OutOfMemory) {
      FUZZ_CHECK(failedNow);
      FUZZ_CHECK(connection_->CloseStatus() == simbus::kStatusEOutOfMemory);
      outOfMemory_ = true;
      return;
    }
    FUZZ_CHECK(!failedNow);
    const FramingResult result =
        next.kind == Expected::TooLarge ? FramingResult::TooLarge : FramingResult::BadLength;
    FUZZ_CHECK(next.kind == Expected::TooLarge || next.kind == Expected::BadLength);
    const simbus::CloseCause cause = simbus::CloseCauseOf(result);
    FUZZ_CHECK(reason == cause.Reason);
    FUZZ_CHECK(connection_->CloseStatus() == cause.Status);
  }

  const std::uint8_t* stream_;
  std::size_t received_ = 0;
  Reference reference_;
  Delivered delivered_;
  fake::IoOp readOp_;
  bool pipe_;
  bool outOfMemory_ = false;
  std::uint32_t accepted_ = 0;  // records the reference found whole
  std::uint32_t seen_ = 0;      // records the dispatch procedure was given
  std::uint32_t readsQueuing_ = 0;  // reads in which the reference found records whole
  os::OsHandle event_ = 0;
  simbus::ClientConnection* connection_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As a module would: the client's locks exist before the first connection.
  SimBusClientAttach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvo_fuzz::StreamInput in;
  if (!kvo_fuzz::ParseStreamInput(data, size, in)) return 0;
  const bool dispatchAtEnd = (in.Flags & kvo_fuzz::kDispatchAtEndFlag) != 0;

  fake::Reset();
  const std::int64_t liveBefore = fake::LiveAllocations();
  {
    ChannelDriver driver(in.Stream, in.MaxReceiveSize, (in.Flags & kvo_fuzz::kSocketFlag) != 0);
    {
      const Fault fault(in.FailNth);
      for (std::size_t i = 0, at = 0; at < in.StreamSize && !driver.Stopped(); ++i) {
        // The rest after the sized reads: whole messages, each as large as
        // the read the channel has outstanding.
        const bool sized = i < kvo_fuzz::kSizedReads;
        const std::uint8_t code = sized ? in.Sizes[i % in.SizeCount] : 0;
        const std::size_t n = std::min(sized ? kvo_fuzz::ReadSize(code) : in.StreamSize, in.StreamSize - at);
        driver.Feed(n, code, fault, !dispatchAtEnd);
        at += n;
      }
    }
    driver.Dispatch();
    driver.Finish((in.Flags & kvo_fuzz::kPeerClosesFlag) != 0);
  }
  FUZZ_CHECK(fake::LiveAllocations() == liveBefore);
  // The fake's records of this input go now, not at the next one: an input
  // that ends with more allocations than it freed sends libFuzzer hunting for
  // a leak, which costs more than the input itself.
  fake::Reset();
  return 0;
}
