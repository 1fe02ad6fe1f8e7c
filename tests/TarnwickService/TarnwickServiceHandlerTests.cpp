// The service's handlers, called directly: errors and messages are ignored, any other
// event ends the process with the standard assertion failure.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "main.h"

// The handlers' module also holds main(), which names the service.
const char* const XPCServiceName = "org.tarnwick.TarnwickServiceHandlerTests";

namespace {

struct EventCase {
  const char* name;
  std::function<xpc_object_t()> make;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

xpc_object_t retained(xpc_object_t o) { return xpc_retain(o); }

class IgnoredEvent : public testing::TestWithParam<EventCase> {};

TEST_P(IgnoredEvent, ReturnsWithoutTouchingTheEventOrTheConnection) {
  xpc_object_t event = GetParam().make();
  xpc_object_t before = xpc_copy(event);
  testing::internal::CaptureStderr();
  TarnwickService_peer_event_handler(nullptr, event);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(xpc_equal(event, before)) << "the message is not changed";
  xpc_release(before);
  xpc_release(event);
}

INSTANTIATE_TEST_SUITE_P(
    ErrorsAndMessages, IgnoredEvent,
    testing::Values(EventCase{"ConnectionInvalid", [] { return retained(XPC_ERROR_CONNECTION_INVALID); }},
                    EventCase{"ConnectionInterrupted", [] { return retained(XPC_ERROR_CONNECTION_INTERRUPTED); }},
                    EventCase{"TerminationImminent", [] { return retained(XPC_ERROR_TERMINATION_IMMINENT); }},
                    EventCase{"EmptyMessage", [] { return xpc_dictionary_create(nullptr, nullptr, 0); }},
                    EventCase{"Message",
                              [] {
                                xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
                                xpc_dictionary_set_string(m, "command", "anything");
                                xpc_dictionary_set_int64(m, "n", 1);
                                return m;
                              }}),
    [](const testing::TestParamInfo<EventCase>& param) { return std::string(param.param.name); });

class OtherEvent : public testing::TestWithParam<EventCase> {};

TEST_P(OtherEvent, EndsTheProcessWithTheStandardAssertionFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xpc_object_t event = GetParam().make();
  EXPECT_EXIT(TarnwickService_peer_event_handler(nullptr, event), testing::KilledBySignal(SIGABRT),
              "TarnwickService/main:26: TarnwickService_peer_event_handler: "
              "Assertion `type == XPC_TYPE_DICTIONARY' failed\\.");
  xpc_release(event);
}

INSTANTIATE_TEST_SUITE_P(
    NeitherErrorNorMessage, OtherEvent,
    testing::Values(EventCase{"Int64", [] { return xpc_int64_create(1); }},
                    EventCase{"UInt64", [] { return xpc_uint64_create(1); }},
                    EventCase{"Bool", [] { return xpc_bool_create(true); }},
                    EventCase{"Double", [] { return xpc_double_create(1.0); }},
                    EventCase{"String", [] { return xpc_string_create("message"); }},
                    EventCase{"Data", [] { return xpc_data_create("d", 1); }},
                    EventCase{"Array", [] { return xpc_array_create(nullptr, 0); }},
                    EventCase{"Null", [] { return xpc_null_create(); }},
                    EventCase{"Connection",
                              [] {
                                return xpc_connection_create_mach_service("org.tarnwick.Unused", nullptr, 0);
                              }}),
    [](const testing::TestParamInfo<EventCase>& param) { return std::string(param.param.name); });

}  // namespace
