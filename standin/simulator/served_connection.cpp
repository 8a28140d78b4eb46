/*
 * Runs one thread per connection that passes received bytes to the session and carries out
 * requests to end the link. To stop, stall or end a connection, other threads set a flag or a
 * request and interrupt the link, and the loop in Serve() then looks at them again. Outgoing
 * records come through SendRecord(), cut to the current shaping. The destructor stops the loop and
 * joins the thread before detaching the session.
 */
#include "served_connection.h"

#include <algorithm>

namespace simstandin {

ServedConnection::ServedConnection(SimWorld& world, std::unique_ptr<ByteLink> link,
                                   const OutputShaping& shaping, bool stalled, LogFn log, bool answer_open)
    : log_(std::move(log)), link_(std::move(link)), kind_(link_->Kind()), stalled_(stalled),
      shaping_(shaping) {
  session_ = world.NewSession(this);
  // Before the serving thread exists, so that no Open can be read first.
  session_->SetAnswersOpen(answer_open);
  if (log_) log_("connect " + std::to_string(session_->Id()) + " " + kind_ + (stalled ? " stalled" : "") +
                 (answer_open ? "" : " no-open-reply"));
  thread_ = std::thread([this] { Serve(); });
}

ServedConnection::~ServedConnection() {
  stop_ = true;
  link_->Interrupt();
  if (thread_.joinable()) thread_.join();
  // The session is shared and may outlive this object, so it must not keep the pointer given to
  // NewSession().
  session_->SetSink(nullptr);
}

void ServedConnection::SetStalled(bool stalled) {
  stalled_ = stalled;
  link_->Interrupt();
}

void ServedConnection::End(LinkEnd how) {
  {
    std::lock_guard lock(end_mutex_);
    // The first request wins: a Reset after a Close changes nothing.
    if (!end_request_) end_request_ = how;
  }
  link_->Interrupt();
}

void ServedConnection::SetShaping(const OutputShaping& shaping) {
  std::lock_guard lock(shaping_mutex_);
  shaping_ = shaping;
}

bool ServedConnection::SendRecord(const std::uint8_t* data, std::size_t size) {
  OutputShaping shaping;
  {
    std::lock_guard lock(shaping_mutex_);
    shaping = shaping_;
  }
  std::size_t pieces = 0;
  // A list of zeros would never advance the offset; with nothing left the record goes out in one
  // write.
  std::erase(shaping.pieces, std::size_t{0});
  if (shaping.pieces.empty()) return link_->Write(data, size);
  // The callers of SendRecord serialise whole records, so one record's pieces
  // never interleave with another's.
  std::size_t offset = 0, next = 0;
  // The sizes repeat within a record and start over with the next: pieces 1,3 cut 6 bytes into 1,
  // 3, 1, 1.
  while (offset < size) {
    const std::size_t n = std::min(shaping.pieces[next % shaping.pieces.size()], size - offset);
    if (!link_->Write(data + offset, n)) return false;
    offset += n;
    ++next;
    ++pieces;
    if (offset < size && shaping.gap.count() > 0) std::this_thread::sleep_for(shaping.gap);
  }
  if (log_) log_("pieces " + std::to_string(session_->Id()) + " size=" + std::to_string(size) +
                 " writes=" + std::to_string(pieces));
  return true;
}

void ServedConnection::Serve() {
  std::uint8_t buffer[4096];
  std::string why = "server-stopped";
  for (;;) {
    std::optional<LinkEnd> end;
    {
      std::lock_guard lock(end_mutex_);
      end = end_request_;
    }
    if (end) {
      link_->End(*end);
      why = *end == LinkEnd::Reset ? "reset" : "closed";
      break;
    }
    if (stop_) {
      link_->End(LinkEnd::Close);
      break;
    }
    // Tested after the end request and the stop flag, so a stalled connection can still be closed.
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::size_t got = 0;
    const ReceiveResult r = link_->Receive(buffer, sizeof buffer, &got);
    if (r == ReceiveResult::Interrupted) continue;
    if (r == ReceiveResult::Data) {
      if (!session_->OnBytes(buffer, got)) {
        // A stream that cannot be cut any more cannot be answered either.
        link_->End(LinkEnd::Close);
        why = "bad-stream";
        break;
      }
      continue;
    }
    link_->End(LinkEnd::Close);
    why = r == ReceiveResult::PeerClosed ? "peer-closed" : "peer-failed";
    break;
  }
  // Set before MarkClosed(), so whoever sees the session closed also finds Ended() true.
  ended_ = true;
  session_->MarkClosed(why);
  if (log_) log_("disconnect " + std::to_string(session_->Id()) + " " + why);
}

}  // namespace simstandin
