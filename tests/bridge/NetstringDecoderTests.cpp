#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetstringDecoder.h"

namespace tw::bridge {
namespace {

using Status = NetstringDecoder::Status;

std::vector<std::string> framesOf(NetstringDecoder& decoder) {
  std::vector<std::string> frames;
  for (;;) {
    auto result = decoder.next();
    if (result.status != Status::Frame) break;
    frames.push_back(result.payload);
  }
  return frames;
}

void feed(NetstringDecoder& decoder, const std::string& bytes) {
  decoder.append(std::span<const char>(bytes.data(), bytes.size()));
}

struct WholeCase {
  const char* name;
  std::string input;
  std::vector<std::string> frames;
  Status last;
};

class NetstringWholeInput : public ::testing::TestWithParam<WholeCase> {};

TEST_P(NetstringWholeInput, DecodesTheFramesAndEndsInTheExpectedState) {
  const WholeCase& c = GetParam();
  NetstringDecoder decoder;
  feed(decoder, c.input);
  std::vector<std::string> frames;
  Status last;
  for (;;) {
    auto result = decoder.next();
    last = result.status;
    if (result.status != Status::Frame) break;
    frames.push_back(result.payload);
  }
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(last, c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetstringWholeInput,
    ::testing::Values(
        WholeCase{"one", "5:hello,", {"hello"}, Status::NeedMore},
        WholeCase{"two", "2:ab,3:cde,", {"ab", "cde"}, Status::NeedMore},
        WholeCase{"empty_payload", "0:,", {""}, Status::NeedMore},
        WholeCase{"payload_with_separators", "5:a:,b,,", {"a:,b,"}, Status::NeedMore},
        WholeCase{"partial_length", "12", {}, Status::NeedMore},
        WholeCase{"partial_payload", "5:hel", {}, Status::NeedMore},
        WholeCase{"frame_then_partial", "1:x,3:ab", {"x"}, Status::NeedMore},
        WholeCase{"no_length", ":x,", {}, Status::Malformed},
        WholeCase{"letter_in_length", "1a:x,", {}, Status::Malformed},
        WholeCase{"leading_zero", "01:x,", {}, Status::Malformed},
        WholeCase{"missing_comma", "1:xy", {}, Status::Malformed},
        WholeCase{"good_then_bad", "1:x,zz", {"x"}, Status::Malformed},
        WholeCase{"largest_allowed_length_waits", "65536:", {}, Status::NeedMore},
        WholeCase{"one_over_the_limit", "65537:", {}, Status::Malformed},
        WholeCase{"six_digit_length", "100000", {}, Status::Malformed},
        WholeCase{"endless_digits", std::string(40, '9'), {}, Status::Malformed}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(NetstringDecoder, AFrameSplitAtEveryByteComesOutWhole) {
  const std::string wire = encodeNetstring("{\"a\":true}") + "4:null,";
  NetstringDecoder decoder;
  std::vector<std::string> frames;
  for (char c : wire) {
    decoder.append(std::span<const char>(&c, 1));
    for (auto& f : framesOf(decoder)) frames.push_back(f);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":true}", "null"}));
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(NetstringDecoder, AFrameOfTheLargestSizeIsAccepted) {
  const std::string payload(kMaxFrame, 'x');
  NetstringDecoder decoder;
  feed(decoder, encodeNetstring(payload));
  auto result = decoder.next();
  ASSERT_EQ(result.status, Status::Frame);
  EXPECT_EQ(result.payload.size(), kMaxFrame);
}

TEST(NetstringDecoder, StaysMalformedUntilResetAndThenDecodesAgain) {
  NetstringDecoder decoder;
  feed(decoder, "x:");
  EXPECT_EQ(decoder.next().status, Status::Malformed);
  feed(decoder, "1:a,");
  EXPECT_EQ(decoder.next().status, Status::Malformed);
  decoder.reset();
  feed(decoder, "1:a,");
  auto result = decoder.next();
  ASSERT_EQ(result.status, Status::Frame);
  EXPECT_EQ(result.payload, "a");
}

TEST(NetstringDecoder, EncodingThenDecodingGivesThePayloadBack) {
  for (const std::string payload : {"", "a", "{\"command\":\"accept\",\"token\":\"1\"}", "1:2,"}) {
    NetstringDecoder decoder;
    feed(decoder, encodeNetstring(payload));
    auto result = decoder.next();
    ASSERT_EQ(result.status, Status::Frame) << payload;
    EXPECT_EQ(result.payload, payload);
  }
}

}  // namespace
}  // namespace tw::bridge
