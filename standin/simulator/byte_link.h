// The server end of one accepted connection, as the serving loop sees it,
// whatever the transport (named pipe instance or TCP socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace simstandin {

enum class ReceiveResult {
  Data,         // `*got` bytes arrived
  PeerClosed,   // the client ended the connection in order
  Failed,       // the transport failed
  Interrupted,  // Interrupt() was called; nothing was received
};

// How the server ends a connection, as the client will see it.
enum class LinkEnd {
  Close,  // orderly: a pipe's handle closed, a socket's FIN
  Reset,  // abortive: a pipe disconnected, a socket's RST
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;

  // Blocks until bytes arrive, the link ends, or Interrupt() is called.
  // Called by the serving thread only.
  virtual ReceiveResult Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) = 0;

  // From any thread: makes a blocked or the next Receive answer Interrupted.
  virtual void Interrupt() = 0;

  // From any thread: writes all bytes as one write. False once ended or failed.
  virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;

  // Ends the link; from then on Write answers false. Called by the serving
  // thread only.
  virtual void End(LinkEnd how) = 0;

  // "pipe", "ipv4" or "ipv6".
  virtual const char* Kind() const = 0;
};

}  // namespace simstandin
