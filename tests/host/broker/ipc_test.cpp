// Frames on the byte stream: exact bytes, limits, the ends of a stream, and writers
// sharing one pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "broker/ipc.h"

using namespace norvale;

namespace {

using bytes = std::vector<uint8_t>;

bytes b(std::initializer_list<int> v) {
  bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
bytes cat(bytes a, const bytes& z) {
  a.insert(a.end(), z.begin(), z.end());
  return a;
}
bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// A stream over a byte buffer that hands out at most chunk bytes per read.
std::function<long(uint8_t*, size_t, std::string&)> streamOf(const bytes& data, size_t chunk) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, chunk, pos](uint8_t* out, size_t n, std::string&) -> long {
    size_t k = std::min({n, chunk, data.size() - *pos});
    if (k > 0) memcpy(out, data.data() + *pos, k);
    *pos += k;
    return static_cast<long>(k);
  };
}

struct readOutcome {
  frameReader::result r;
  int type;
  bytes payload;
  std::string err;
};

constexpr size_t maxPayload = maxFramePayload;

}  // namespace

TEST(Frames, WriterBytes) {
  bytes big(maxPayload, 0x5a);
  struct {
    const char* name;
    frameType t;
    bytes payload;
    bytes wire;       // what reaches the stream
    std::string err;  // "" when the frame is written
  } cases[] = {
      {"bye", frameBye, {}, b({0x16, 0, 0, 0, 0}), ""},
      {"ctrl idr", frameCtrl, text("idr"), cat(b({0x15, 3, 0, 0, 0}), text("idr")), ""},
      {"largest payload", frameVideo, big, cat(b({0x01, 0, 0, 0, 0x01}), big), ""},
      {"one byte over the limit",
       frameVideo,
       bytes(maxPayload + 1),
       {},
       "ipc: frame type 1 payload 16777217 exceeds max 16777216"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes wire;
    frameWriter w([&](const uint8_t* p, size_t n) {
      wire.insert(wire.end(), p, p + n);
      return std::string();
    });
    EXPECT_EQ(w.writeFrame(c.t, c.payload), c.err);
    EXPECT_TRUE(wire == c.wire) << "wire has " << wire.size() << " bytes, want " << c.wire.size();
    // A refused frame leaves the stream usable.
    wire.clear();
    EXPECT_EQ(w.writeFrame(frameBye, bytes{}), "");
    EXPECT_EQ(wire, b({0x16, 0, 0, 0, 0}));
  }
}

TEST(Frames, ReaderStreams) {
  const std::string unexpected = "unexpected EOF";
  bytes big(maxPayload, 0xa5);
  struct {
    const char* name;
    bytes stream;
    std::vector<readOutcome> want;  // in order; the last one ends the stream
  } cases[] = {
      {"empty stream", {}, {{frameReader::result::end, 0, {}, ""}}},
      {"bye",
       b({0x16, 0, 0, 0, 0}),
       {{frameReader::result::frame, frameBye, {}, ""}, {frameReader::result::end, 0, {}, ""}}},
      {"ctrl idr then bye",
       cat(cat(b({0x15, 3, 0, 0, 0}), text("idr")), b({0x16, 0, 0, 0, 0})),
       {{frameReader::result::frame, frameCtrl, text("idr"), ""},
        {frameReader::result::frame, frameBye, {}, ""},
        {frameReader::result::end, 0, {}, ""}}},
      {"largest payload",
       cat(b({0x01, 0, 0, 0, 0x01}), big),
       {{frameReader::result::frame, frameVideo, big, ""}, {frameReader::result::end, 0, {}, ""}}},
      {"length over the limit",
       cat(b({0x01, 0x01, 0, 0, 0x01}), bytes(64)),
       {{frameReader::result::error,
         0,
         {},
         "ipc: frame type 1 length 16777217 exceeds max 16777216 (stream desync?)"}}},
      {"ends inside the header", b({0x15, 3, 0}), {{frameReader::result::error, 0, {}, unexpected}}},
      {"ends inside the payload",
       cat(b({0x04, 10, 0, 0, 0}), text("clip")),
       {{frameReader::result::error, 0, {}, unexpected}}},
      {"header only, payload missing", b({0x04, 10, 0, 0, 0}), {{frameReader::result::error, 0, {}, unexpected}}},
      {"unknown type passes",
       cat(b({13, 1, 0, 0, 0}), text("x")),
       {{frameReader::result::frame, 13, text("x"), ""}, {frameReader::result::end, 0, {}, ""}}},
  };
  for (size_t chunk : {size_t(1), size_t(3), size_t(1) << 24}) {
    for (auto& c : cases) {
      if (chunk == 1 && c.stream.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      frameReader r(streamOf(c.stream, chunk));
      for (auto& w : c.want) {
        frameType t{};
        bytes payload{9};
        std::string err;
        auto got = r.readFrame(t, payload, err);
        ASSERT_EQ(got, w.r) << err;
        EXPECT_EQ(err, w.err);
        if (got == frameReader::result::frame) {
          EXPECT_EQ(static_cast<int>(t), w.type);
          EXPECT_TRUE(payload == w.payload) << "payload of " << payload.size() << " bytes";
        } else {
          EXPECT_TRUE(payload.empty());
        }
      }
    }
  }
}

TEST(Frames, ReadErrorPassesThrough) {
  frameReader r([](uint8_t*, size_t, std::string& err) -> long {
    err = "read |0: bad file descriptor";
    return -1;
  });
  frameType t{};
  bytes payload;
  std::string err;
  EXPECT_EQ(r.readFrame(t, payload, err), frameReader::result::error);
  EXPECT_EQ(err, "read |0: bad file descriptor");
}

// After a failed write the stream may end inside a frame; nothing more goes out on it.
TEST(Frames, WriterStopsAfterAFailedWrite) {
  bytes wire;
  int calls = 0;
  frameWriter w([&](const uint8_t* p, size_t n) {
    if (++calls == 1) return std::string("write |1: broken pipe");
    wire.insert(wire.end(), p, p + n);
    return std::string();
  });
  EXPECT_EQ(w.writeFrame(frameCtrl, std::string_view("idr")), "write |1: broken pipe");
  EXPECT_EQ(w.writeFrame(frameBye, std::string_view()), "write |1: broken pipe");
  EXPECT_TRUE(wire.empty());
}

TEST(Frames, TwoWritersOnOnePipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const size_t size = 3 << 20;
  {
    frameWriter w(fds[1]);
    frameReader r(fds[0]);
    std::vector<std::pair<int, bytes>> got;
    std::thread reader([&] {
      frameType t{};
      bytes payload;
      std::string err;
      while (got.size() < 2 && r.readFrame(t, payload, err) == frameReader::result::frame)
        got.emplace_back(t, std::move(payload));
    });
    std::string e1, e2;
    std::thread a([&] { e1 = w.writeFrame(frameVideo, bytes(size, 'a')); });
    std::thread c([&] { e2 = w.writeFrame(frameClipboard, bytes(size, 'c')); });
    a.join();
    c.join();
    reader.join();
    EXPECT_EQ(e1, "");
    EXPECT_EQ(e2, "");
    ASSERT_EQ(got.size(), 2u);
    for (auto& [t, payload] : got) {
      uint8_t fill = t == frameVideo ? 'a' : 'c';
      EXPECT_EQ(payload.size(), size);
      EXPECT_EQ(std::count(payload.begin(), payload.end(), fill), static_cast<long>(size)) << "type " << t;
    }
    EXPECT_NE(got[0].first, got[1].first);
  }
  close(fds[0]);
  close(fds[1]);
}
