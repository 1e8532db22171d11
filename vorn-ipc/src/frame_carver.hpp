// Cuts the bytes received on a connection into frames (4 little-endian
// length bytes, then the body) inside one buffer of its own, so that a
// burst of small frames costs one read of the stream and no copy or
// allocation per frame.
//
// Contract: one thread at a time, no I/O of its own. The caller reads into
// room() and reports the count with filled(); next() then hands out what is
// complete. A body view from next() stays valid until the next call of any
// member. A frame whose body the buffer cannot hold (Large) is left to the
// caller, who moves the part already buffered out with take_large() and
// reads the rest itself; the carver then goes on after that frame. After
// TooLong nothing more may be asked of it: the stream cannot be read past a
// length it refuses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "vorn_ipc/rpc.hpp"

namespace vorn_ipc::rpc {

class FrameCarver {
 public:
  static constexpr std::size_t HEADER_LEN = 4;
  static constexpr std::size_t DEFAULT_CAPACITY = 64 * 1024;

  enum class Kind {
    Frame,     // `body` is the next frame's body
    NeedMore,  // no complete frame buffered: read into room()
    Large,     // the next frame's body, `length` bytes, does not fit the buffer
    TooLong,   // the next frame announces more than MAX_FRAME_LEN
  };
  struct Next {
    Kind kind;
    std::string_view body{};
    std::uint32_t length = 0;
  };

  // The buffer is allocated on the first call of room(). A capacity below
  // that of the header would never hold one.
  explicit FrameCarver(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(std::max(capacity, HEADER_LEN)) {}

  Next next() {
    const std::size_t held = end_ - begin_;
    if (held < HEADER_LEN) return {Kind::NeedMore};
    std::array<unsigned char, HEADER_LEN> header;
    std::memcpy(header.data(), buffer_.get() + begin_, HEADER_LEN);
    auto announced = frame_body_length(header);
    if (!announced) return {Kind::TooLong};
    const std::uint32_t len = *announced;
    if (len > capacity_ - HEADER_LEN) return {Kind::Large, {}, len};
    if (held - HEADER_LEN < len) return {Kind::NeedMore};
    const char* body = reinterpret_cast<const char*>(buffer_.get()) + begin_ + HEADER_LEN;
    begin_ += HEADER_LEN + len;
    if (begin_ == end_) begin_ = end_ = 0;
    return {Kind::Frame, std::string_view(body, len)};
  }

  // Where the next read may write: never empty after next() said NeedMore.
  // What is left of a partial frame moves to the front first.
  std::span<unsigned char> room() {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(capacity_);
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {buffer_.get() + end_, capacity_ - end_};
  }

  // `n` bytes of room() now hold data.
  void filled(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

  // After next() said Large: consumes that frame's header and moves up to
  // out.size() bytes of its body that are buffered already into `out`
  // (sized to the body); returns how many. The caller reads the rest.
  std::size_t take_large(std::span<char> out) {
    begin_ += HEADER_LEN;
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

 private:
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  // The unread bytes are [begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vorn_ipc::rpc
