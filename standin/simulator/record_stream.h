// Cuts the length-prefixed records of one connection out of its byte stream,
// however the transport splits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace simstandin {

class RecordStream {
 public:
  // Larger records than this are taken for a broken stream.
  static constexpr std::uint32_t kDefaultMaxRecord = 1u << 20;

  explicit RecordStream(std::uint32_t max_record = kDefaultMaxRecord) : max_record_(max_record) {}

  // Appends received bytes. Nothing is cut until Next() is called.
  void Append(const std::uint8_t* data, std::size_t size);

  // The next whole record, length field included; nothing when the stream
  // needs more bytes or has gone bad (a length below 4 or above the maximum,
  // after which it stays bad and yields nothing).
  std::optional<std::vector<std::uint8_t>> Next();

  bool Bad() const { return bad_; }
  // Bytes received and not yet cut into a record.
  std::size_t Pending() const { return buffer_.size() - read_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t read_ = 0;
  std::uint32_t max_record_;
  bool bad_ = false;
};

// Reads the little-endian 32-bit word at `offset` of a record the caller has
// checked to be long enough.
std::uint32_t ReadWord(const std::uint8_t* record, std::size_t offset);

}  // namespace simstandin
