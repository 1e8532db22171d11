// Carving frames out of received bytes, whatever pieces they arrive in.
#include "frame_carver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vorn_ipc::rpc::FrameCarver;
using Kind = FrameCarver::Kind;

namespace {

std::string header(std::uint32_t len) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out;
}

std::string frame(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

struct Carved {
  std::vector<std::string> bodies;
  Kind last;  // NeedMore once the stream is used up, or TooLong
  int reads = 0;
};

// What the listener does: take every whole frame, read when none is left,
// and read a frame too long for the buffer straight into its own body.
// Each read takes at most `piece` bytes of `stream`.
Carved carve(FrameCarver& carver, std::string_view stream, std::size_t piece) {
  Carved out;
  std::size_t at = 0;
  auto read_into = [&](char* dest, std::size_t room) {
    std::size_t n = std::min({room, piece, stream.size() - at});
    std::copy_n(stream.data() + at, n, dest);
    at += n;
    ++out.reads;
    return n;
  };
  for (;;) {
    auto next = carver.next();
    switch (next.kind) {
      case Kind::Frame:
        out.bodies.emplace_back(next.body);
        break;
      case Kind::TooLong:
        out.last = Kind::TooLong;
        return out;
      case Kind::NeedMore: {
        if (at == stream.size()) {
          out.last = Kind::NeedMore;
          return out;
        }
        auto room = carver.room();
        EXPECT_FALSE(room.empty());
        carver.filled(read_into(reinterpret_cast<char*>(room.data()), room.size()));
        break;
      }
      case Kind::Large: {
        std::string body(next.length, '\0');
        std::size_t have = carver.take_large(body);
        while (have < body.size() && at < stream.size()) have += read_into(body.data() + have, body.size() - have);
        out.bodies.push_back(body.substr(0, have));
        break;
      }
    }
  }
}

TEST(FrameCarver, TakesTheSameFramesWhereverTheStreamIsCut) {
  // Small frames, an empty body, and one body too long for a 32-byte
  // buffer between them.
  const std::vector<std::string> bodies = {"{\"a\":1}", "", std::string(16, 'x'), std::string(27, 'y'),
                                           std::string(70, 'z'), "tail"};
  std::string stream;
  for (const auto& body : bodies) stream += frame(body);

  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    FrameCarver carver(32);
    auto carved = carve(carver, stream, piece);
    EXPECT_EQ(carved.bodies, bodies);
    EXPECT_EQ(carved.last, Kind::NeedMore);
  }
}

TEST(FrameCarver, TakesEveryFrameOfOneReadBeforeReadingAgain) {
  std::string stream;
  std::vector<std::string> bodies;
  for (int i = 0; i < 100; ++i) {
    bodies.push_back(R"({"id":")" + std::to_string(i) + R"("})");
    stream += frame(bodies.back());
  }
  FrameCarver carver;
  auto carved = carve(carver, stream, stream.size());
  EXPECT_EQ(carved.bodies, bodies);
  EXPECT_EQ(carved.reads, 1);
}

TEST(FrameCarver, StopsAtALengthOverTheLimitWithoutItsBody) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"one byte over, alone", header(vorn_ipc::rpc::MAX_FRAME_LEN + 1), {}},
      {"the largest length, after a frame", frame("ok") + header(0xffffffffu) + "body", {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCarver carver(64);
    auto carved = carve(carver, c.stream, c.stream.size());
    EXPECT_EQ(carved.bodies, c.bodies);
    EXPECT_EQ(carved.last, Kind::TooLong);
  }

  // The limit itself is a frame, whose body is read beside the buffer.
  FrameCarver carver(64);
  auto room = carver.room();
  auto at_limit = header(vorn_ipc::rpc::MAX_FRAME_LEN);
  std::copy(at_limit.begin(), at_limit.end(), reinterpret_cast<char*>(room.data()));
  carver.filled(at_limit.size());
  auto next = carver.next();
  EXPECT_EQ(next.kind, Kind::Large);
  EXPECT_EQ(next.length, vorn_ipc::rpc::MAX_FRAME_LEN);
}

TEST(FrameCarver, LengthIsLittleEndian) {
  FrameCarver carver;
  auto room = carver.room();
  const std::string stream = std::string("\x10\x00\x00\x00", 4) + std::string(16, 'b') + std::string("\x01\x00", 2);
  std::copy(stream.begin(), stream.end(), reinterpret_cast<char*>(room.data()));
  carver.filled(stream.size());
  auto next = carver.next();
  ASSERT_EQ(next.kind, Kind::Frame);
  EXPECT_EQ(next.body, std::string(16, 'b'));
  EXPECT_EQ(carver.next().kind, Kind::NeedMore);
}

}  // namespace
