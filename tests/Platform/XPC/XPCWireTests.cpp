/*
 * Checks the byte form of XPC messages from two sides: some tests encode real XPC objects and
 * decode them again, others give the decoder frames assembled by hand, so a mistake shared by
 * encoder and decoder still shows. A frame is a little-endian u32 length, a kind byte, a u64 id
 * and a body, which must be a dictionary; each value in it starts with a tag byte. The small byte
 * helpers combine to build such frames, valid or deliberately broken. The body of a complete
 * decode belongs to the test, which releases it through Owned or by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "XPCTestSupport.h"
#include "xpc/XPCWire.h"

namespace {

namespace wire = tw::xpc::wire;
using tw::xpc::test::Owned;
using Bytes = std::vector<std::uint8_t>;

// Shifting, rather than copying memory, gives little-endian bytes on any host: 0x01020304 is
// written as 04 03 02 01.
void putU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A frame around hand-written body bytes.
Bytes frame(const Bytes& body, std::uint8_t kind = 1, std::uint64_t id = 0) {
  Bytes b;
  // The length counts the kind, the id and the body but not its own four bytes: a 5-byte body
  // gives 14 in a frame of 18 bytes.
  putU32(b, static_cast<std::uint32_t>(1 + 8 + body.size()));
  b.push_back(kind);
  putU64(b, id);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// The length is in bytes, and no terminator is written. A NUL inside `s` is kept, which the
// malformed cases rely on; data values have the same layout and are built with this too.
Bytes text(const std::string& s) {
  Bytes b;
  putU32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A dictionary with one entry: key "k" and the given value bytes.
Bytes oneEntry(const Bytes& value) {
  Bytes b{0x09};
  putU32(b, 1);
  return b + text("k") + value;
}

xpc_object_t everyType() {
  xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_value(d, "null", xpc_null_create());
  xpc_dictionary_set_bool(d, "bool", true);
  xpc_dictionary_set_int64(d, "int64", INT64_MIN);
  xpc_dictionary_set_uint64(d, "uint64", UINT64_MAX);
  xpc_dictionary_set_double(d, "double", -0.0);
  xpc_dictionary_set_double(d, "nan", std::nan(""));
  xpc_dictionary_set_string(d, "string", "ünïcode");
  xpc_dictionary_set_string(d, "", "empty key");
  // The size is given because the data starts with a zero byte, so it could not be measured as a
  // string.
  xpc_dictionary_set_data(d, "data", "\0\1\2", 3);
  xpc_object_t array = xpc_array_create(nullptr, 0);
  xpc_array_append_value(array, xpc_bool_create(false));
  xpc_object_t inner = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_array_append_value(array, inner);
  xpc_release(inner);
  xpc_dictionary_set_value(d, "array", array);
  xpc_release(array);
  return d;
}

// A dictionary nested `depth` deep, the outermost counted as 1.
xpc_object_t nested(std::size_t depth) {
  xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
  // Starts at 1 because the innermost dictionary already counts: depth 3 wraps twice. The new
  // outer dictionary retains `d`, so the local reference is dropped before moving outwards.
  for (std::size_t i = 1; i < depth; ++i) {
    xpc_object_t outer = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_value(outer, "d", d);
    xpc_release(d);
    d = outer;
  }
  return d;
}

TEST(XPCWire, EveryTypeComesBackEqualInEachFrameKind) {
  Owned message(everyType());
  // A message carries id 0, while requests and replies need a nonzero one; the largest id shows
  // that all eight bytes survive.
  const std::pair<wire::FrameKind, std::uint64_t> kinds[] = {
      {wire::FrameKind::Message, 0}, {wire::FrameKind::Request, 7}, {wire::FrameKind::Reply, UINT64_MAX}};
  for (const auto& [kind, id] : kinds) {
    Bytes bytes;
    ASSERT_TRUE(wire::encodeFrame(kind, id, message.get(), bytes));
    wire::Decoded d = wire::decodeFrame(bytes);
    ASSERT_EQ(d.status, wire::Status::Complete) << d.error;
    Owned body(d.body);
    EXPECT_EQ(d.size, bytes.size());
    EXPECT_EQ(d.kind, kind);
    EXPECT_EQ(d.id, id);
    EXPECT_TRUE(xpc_equal(message.get(), body.get()));
  }
}

TEST(XPCWire, AReceivedMessageReadsTheSameFromSeveralThreadsAtOnce) {
  // Its objects are made from the frame's bytes when first looked at: the threads
  // race to be first.
  Owned message(everyType());
  Bytes bytes;
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, message.get(), bytes));
  // Each round decodes afresh, since a body that has been read once has nothing left to race for.
  for (int round = 0; round < 20; ++round) {
    wire::Decoded d = wire::decodeFrame(bytes);
    ASSERT_EQ(d.status, wire::Status::Complete) << d.error;
    Owned body(d.body);
    std::atomic<bool> go{false};
    std::atomic<int> agreed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Even threads walk the whole tree, odd ones take the count and a single string, so full
        // and partial reads overlap.
        const bool same = t % 2 == 0 ? xpc_equal(message.get(), body.get())
                                     : xpc_dictionary_get_count(body.get()) == xpc_dictionary_get_count(message.get()) &&
                                           std::string(xpc_dictionary_get_string(body.get(), "string")) == "ünïcode";
        if (same) agreed.fetch_add(1);
      });
    }
    // The readers spin until this is set, so they start together instead of one by one as they are
    // created. The joins come before `agreed` is checked and before the locals the readers hold by
    // reference go away.
    go = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(agreed.load(), 4);
  }
}

TEST(XPCWire, AReceivedMessageChangesLikeAnyOther) {
  Owned message(everyType());
  Bytes bytes;
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, message.get(), bytes));
  wire::Decoded d = wire::decodeFrame(bytes);
  ASSERT_EQ(d.status, wire::Status::Complete) << d.error;
  Owned body(d.body);
  xpc_dictionary_set_string(body.get(), "added", "new");
  // A null pointer removes the entry, unlike an XPC null object, which is a value like any other.
  xpc_dictionary_set_value(body.get(), "null", nullptr);
  xpc_dictionary_set_string(message.get(), "added", "new");
  xpc_dictionary_set_value(message.get(), "null", nullptr);
  EXPECT_TRUE(xpc_equal(message.get(), body.get()));
  Bytes again;
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, body.get(), again));
  Bytes expected;
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, message.get(), expected));
  // Equal bytes ask for more than equal objects: the added key has to land in the same place in
  // both encodings, whether the dictionary was decoded or built by calls.
  EXPECT_EQ(again, expected);
}

TEST(XPCWire, TheExampleOfTheFormatDocumentIsWhatTheEncoderWrites) {
  Owned message(xpc_dictionary_create(nullptr, nullptr, 0));
  xpc_dictionary_set_int64(message.get(), "n", 5);
  Bytes bytes;
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, message.get(), bytes));
  // The body is 19 bytes: tag and count (5), key length and "n" (5), tag and int64 (9). With the
  // kind and id that makes 28, or 0x1c, and the whole frame is 32 bytes.
  const Bytes documented{0x1c, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x01, 0, 0, 0,
                         0x01, 0, 0, 0, 'n', 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, documented);
}

TEST(XPCWire, EveryProperPrefixOfAFrameNeedsMoreAndTwoFramesDecodeOneByOne) {
  Owned message(everyType());
  Bytes bytes;
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, message.get(), bytes));
  const std::size_t first = bytes.size();
  // Starts with no bytes at all and passes through cuts inside the length field, the header and
  // the body; none of them may be taken for a malformed frame.
  for (std::size_t n = 0; n < first; ++n) {
    const auto d = wire::decodeFrame(std::span(bytes.data(), n));
    ASSERT_EQ(d.status, wire::Status::NeedMore) << "prefix of " << n;
  }
  // encodeFrame appends, so `bytes` now holds two frames back to back. The size reported for the
  // first is the offset at which the second begins.
  ASSERT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, message.get(), bytes));
  wire::Decoded d = wire::decodeFrame(bytes);
  ASSERT_EQ(d.status, wire::Status::Complete);
  Owned body(d.body);
  EXPECT_EQ(d.size, first);
  wire::Decoded second = wire::decodeFrame(std::span(bytes).subspan(d.size));
  ASSERT_EQ(second.status, wire::Status::Complete);
  Owned body2(second.body);
}

TEST(XPCWire, TheBoundsThemselvesAreAccepted) {
  Owned deep(nested(wire::kMaxDepth));
  Bytes bytes;
  EXPECT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, deep.get(), bytes));
  wire::Decoded d = wire::decodeFrame(bytes);
  EXPECT_EQ(d.status, wire::Status::Complete) << d.error;
  xpc_release(d.body);

  // The body and 65535 nulls: 65536 values.
  Owned wide(xpc_dictionary_create(nullptr, nullptr, 0));
  Owned array(xpc_array_create(nullptr, 0));
  // The dictionary and the array count as values too, so kMaxElements - 2 nulls bring the total
  // exactly to the bound.
  for (std::size_t i = 0; i + 2 < wire::kMaxElements; ++i) xpc_array_append_value(array.get(), xpc_null_create());
  xpc_dictionary_set_value(wide.get(), "a", array.get());
  // Without this the new frame would follow the deep one, and the decoder would read the deep one
  // again.
  bytes.clear();
  EXPECT_TRUE(wire::encodeFrame(wire::FrameKind::Message, 0, wide.get(), bytes));
  d = wire::decodeFrame(bytes);
  EXPECT_EQ(d.status, wire::Status::Complete) << d.error;
  xpc_release(d.body);
}

// `make` runs inside the loop, so the large bodies exist one at a time, and it hands its reference
// to the caller.
struct RefusedCase {
  const char* name;
  std::function<xpc_object_t()> make;
};

TEST(XPCWire, EncodingRefusesWhatHasNoWireFormOrBreaksABound) {
  const RefusedCase cases[] = {
      {"not a dictionary", [] { return xpc_int64_create(1); }},
      {"an error inside",
       [] {
         xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
         xpc_dictionary_set_value(d, "e", XPC_ERROR_CONNECTION_INVALID);
         return d;
       }},
      {"too deep", [] { return nested(wire::kMaxDepth + 1); }},
      {"too many values",
       [] {
         xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
         xpc_object_t array = xpc_array_create(nullptr, 0);
         // One null more than the accepted case: with the array and the dictionary the total is
         // kMaxElements + 1.
         for (std::size_t i = 0; i + 1 < wire::kMaxElements; ++i) xpc_array_append_value(array, xpc_null_create());
         xpc_dictionary_set_value(d, "a", array);
         xpc_release(array);
         return d;
       }},
      {"too large",
       [] {
         xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
         // The data alone is as large as a whole frame may be, so the header and key around it
         // push it over.
         const std::vector<std::uint8_t> big(wire::kMaxFrameSize, 0);
         xpc_dictionary_set_data(d, "big", big.data(), big.size());
         return d;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned body(c.make());
    // A byte already in the buffer tells "left alone" from "cleared" or "partly written" when
    // encoding fails.
    Bytes out{0xAA};
    std::string why;
    EXPECT_FALSE(wire::encodeFrame(wire::FrameKind::Message, 0, body.get(), out, &why));
    EXPECT_EQ(out, Bytes{0xAA}) << "nothing is appended";
    EXPECT_FALSE(why.empty());
  }
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

// Written by hand because the encoder refuses such depth. Each outer level is 10 bytes (tag, count
// 1, key "d") and its value follows directly; the innermost is an empty dictionary of 5 bytes, so
// depth 3 takes 25.
Bytes deepBody(std::size_t depth) {
  Bytes b;
  for (std::size_t i = 1; i < depth; ++i) {
    b.push_back(0x09);
    putU32(b, 1);
    b = b + text("d");
  }
  b.push_back(0x09);
  putU32(b, 0);
  return b;
}

std::vector<MalformedCase> malformedCases() {
  // The smallest valid body, so that the cases using it in a plain frame fail on the header field
  // they name and on nothing else.
  Bytes empty{0x09};
  putU32(empty, 0);
  Bytes tooLarge;
  putU32(tooLarge, static_cast<std::uint32_t>(wire::kMaxFrameSize));  // with the length field: one byte over
  Bytes countTooLarge{0x09};
  putU32(countTooLarge, 0xFFFFFFFF);
  Bytes twoKeys{0x09};
  putU32(twoKeys, 2);
  Bytes nulls{0x08};
  putU32(nulls, static_cast<std::uint32_t>(wire::kMaxElements));  // with the body: one over
  for (std::size_t i = 0; i < wire::kMaxElements; ++i) nulls.push_back(0x01);
  // A length of 9 covers the kind and the id exactly and leaves no byte for a body.
  Bytes tooShort;
  putU32(tooShort, 9);
  tooShort.push_back(1);
  putU64(tooShort, 0);
  // Where a value runs out inside a frame that is all there, the answer must be Malformed and not
  // NeedMore, as more input could not help: the int64 has 3 of its 8 bytes, and the string claims
  // 255 with one present.
  return {
      {"a length beyond 1 MiB", tooLarge},
      {"a length without room for a body", tooShort},
      {"an unknown frame kind", frame(empty, 4)},
      {"frame kind 0", frame(empty, 0)},
      {"a message with an id", frame(empty, 1, 5)},
      {"a request without an id", frame(empty, 2, 0)},
      {"a reply without an id", frame(empty, 3, 0)},
      {"a body that is not a dictionary", frame(Bytes{0x01})},
      {"an unknown tag", frame(oneEntry(Bytes{0x0A}))},
      {"tag 0", frame(oneEntry(Bytes{0x00}))},
      {"a bool of 2", frame(oneEntry(Bytes{0x02, 0x02}))},
      {"a truncated int64", frame(oneEntry(Bytes{0x03, 1, 2, 3}))},
      {"a string longer than the frame", frame(oneEntry(Bytes{0x06, 0xFF, 0, 0, 0, 'a'}))},
      {"a NUL inside a string", frame(oneEntry(Bytes{0x06} + text(std::string("a\0b", 3))))},
      {"a NUL inside a key", frame(Bytes{0x09, 1, 0, 0, 0} + text(std::string("k\0", 2)) + Bytes{0x01})},
      {"more entries than bytes", frame(countTooLarge)},
      {"a repeated key", frame(twoKeys + text("k") + Bytes{0x01} + text("k") + Bytes{0x01})},
      {"keys out of order", frame(twoKeys + text("b") + Bytes{0x01} + text("a") + Bytes{0x01})},
      {"bytes after the body", frame(empty + Bytes{0x01})},
      {"nested deeper than 32", frame(deepBody(wire::kMaxDepth + 1))},
      {"more than 65536 values", frame(oneEntry(nulls))},
  };
}

TEST(XPCWire, MalformedFramesAreRefusedWithAReason) {
  for (const auto& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    wire::Decoded d = wire::decodeFrame(c.bytes);
    EXPECT_EQ(d.status, wire::Status::Malformed);
    EXPECT_EQ(d.body, nullptr);
    EXPECT_FALSE(d.error.empty());
  }
}

TEST(XPCWire, AnOversizedFrameIsRefusedFromItsHeaderAlone) {
  Bytes header;
  // Only the four length bytes are given. Answering NeedMore here would have a reader wait for,
  // and store, almost 2 GiB.
  putU32(header, 0x7FFFFFFF);
  EXPECT_EQ(wire::decodeFrame(header).status, wire::Status::Malformed);
  Bytes garbage{0x10, 0, 0, 0, 0x77};  // an unknown kind is seen before the body arrives
  EXPECT_EQ(wire::decodeFrame(garbage).status, wire::Status::Malformed);
}

}  // namespace

namespace {

// A message of the usual kind: a bool, a string, data and an integer: 75 body bytes.
Bytes usualBody(const std::string& key1 = "acks", std::uint8_t flag = 1, const std::string& command = "ping",
                std::uint8_t payloadByte = 0, std::uint64_t seq = 1) {
  // The keys are in ascending order, as the decoder demands. A replacement for `key1` or `command`
  // must also be four bytes long, or the layout changes.
  Bytes b{0x09};
  putU32(b, 4);
  b = b + text(key1) + Bytes{0x02, flag};
  b = b + text("command") + Bytes{0x06} + text(command);
  b = b + text("payload") + Bytes{0x07} + text(std::string(8, static_cast<char>(payloadByte)));
  b = b + text("seq") + Bytes{0x03};
  putU64(b, seq);
  return b;
}

struct SameShapeCase {
  const char* name;
  Bytes body;
  const char* error;  // null: the frame is whole and valid
};

// A frame of the same size and layout as one just decoded is checked as strictly as
// the first: whatever differs in a length, key, tag or bool, or a NUL in a string.
TEST(XPCWire, AMessageShapedLikeTheLastIsCheckedAsStrictlyAsTheFirst) {
  Bytes wrongTag = usualBody();
  // The integer is last, with its tag just before its 8 bytes: index 66 of 75.
  wrongTag[wrongTag.size() - 9] = 0x0A;  // the integer's tag
  Bytes longerString = usualBody();
  // The sum is 27, the low byte of the string's length. Raised from 4 to 5, the string swallows
  // the 7 that begins the next key's length, which is then read from 00 00 00 'p' as 0x70000000,
  // far more than is left.
  longerString[1 + 4 + 4 + 4 + 2 + 4 + 7 + 1] = 5;  // the string's length takes in the next key's length
  const std::vector<SameShapeCase> cases = {
      {"other values", usualBody("acks", 0, "pong", 0xAB, 0xFFFFFFFFFFFFFFFF), nullptr},
      {"a NUL inside the string", usualBody("acks", 1, std::string("p\0ng", 4)), "a string holds a NUL character"},
      {"a NUL at the string's end", usualBody("acks", 1, std::string("pin\0", 4)), "a string holds a NUL character"},
      {"a NUL inside a key", usualBody(std::string("ac\0s", 4)), "a string holds a NUL character"},
      {"keys out of order", usualBody("zzzz"), "keys out of order or repeated"},
      {"a bool of 2", usualBody("acks", 2), "a bool other than 0 or 1"},
      {"an unknown tag", wrongTag, "unknown tag 10"},
      {"a string longer than its room", longerString, "truncated value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case of another size would not have the usual message's shape and would prove nothing
    // here.
    ASSERT_EQ(c.body.size(), usualBody().size());
    // The second round shows that the usual message still decodes after the case, even a refused
    // one, and that the case gets the same answer again.
    for (int round = 0; round < 2; ++round) {
      // First the usual message, whose shape is kept; then the case.
      wire::Decoded usual = wire::decodeFrame(frame(usualBody()));
      ASSERT_EQ(usual.status, wire::Status::Complete) << usual.error;
      Owned usualMessage(usual.body);
      wire::Decoded d = wire::decodeFrame(frame(c.body));
      Owned body(d.body);
      if (c.error) {
        EXPECT_EQ(d.status, wire::Status::Malformed);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.body, nullptr);
        continue;
      }
      ASSERT_EQ(d.status, wire::Status::Complete) << d.error;
      EXPECT_FALSE(xpc_dictionary_get_bool(body.get(), "acks"));
      EXPECT_STREQ(xpc_dictionary_get_string(body.get(), "command"), "pong");
      EXPECT_EQ(xpc_dictionary_get_uint64(body.get(), "seq"), 0u);  // an int64, not a uint64
      // All 64 bits are set, which reads as -1 in a signed integer. This and the other values must
      // come from this frame, not from the usual one before it.
      EXPECT_EQ(xpc_dictionary_get_int64(body.get(), "seq"), -1);
      std::size_t length = 0;
      const auto* payload = static_cast<const std::uint8_t*>(xpc_dictionary_get_data(body.get(), "payload", &length));
      ASSERT_EQ(length, 8u);
      EXPECT_EQ(payload[7], 0xAB);
    }
  }
}

}  // namespace
