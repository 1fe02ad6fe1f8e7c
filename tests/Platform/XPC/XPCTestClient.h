// A client of the layer for tests: its events recorded, and requests answered in text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XPCTestSupport.h"
#include "xpc/xpc.h"

namespace tw::xpc::test {

// An event in text: "error: <description>", "echo: <echo>", "message: <text>".
inline std::string describe(xpc_object_t event) {
  if (xpc_get_type(event) == XPC_TYPE_ERROR)
    return std::string("error: ") + xpc_dictionary_get_string(event, XPC_ERROR_KEY_DESCRIPTION);
  if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) {
    const char* text = xpc_dictionary_get_string(event, "text");
    const char* echo = xpc_dictionary_get_string(event, "echo");
    return std::string(echo ? "echo: " : "message: ") + (echo ? echo : text ? text : "");
  }
  return std::string("other: ") + xpc_type_get_name(xpc_get_type(event));
}

inline xpc_object_t message(const std::string& text, bool noReply = false) {
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_string(m, "text", text.c_str());
  if (noReply) xpc_dictionary_set_bool(m, "noreply", true);
  return m;
}

// The client side: one connection whose events are recorded.
class Client {
 public:
  explicit Client(const std::string& name) {
    m_connection = xpc_connection_create_mach_service(name.c_str(), nullptr, 0);
    xpc_connection_set_event_handler(m_connection,
                                     [this](xpc_object_t event) { waiter.update([&] { events.push_back(describe(event)); }); });
    xpc_connection_resume(m_connection);
  }
  ~Client() {
    xpc_connection_cancel(m_connection);
    EXPECT_TRUE(waiter.waitFor([&] { return !events.empty() && events.back() == "error: Connection invalid"; }));
    xpc_release(m_connection);
  }
  xpc_connection_t get() const { return m_connection; }
  // Sends a request and waits for what answers it: "echo: <text>" or "error: ...".
  std::string ask(const std::string& text) {
    Owned m(message(text));
    Owned reply(xpc_connection_send_message_with_reply_sync(m_connection, m.get()));
    return describe(reply.get());
  }
  std::vector<std::string> eventsSoFar() {
    return waiter.read([&] { return events; });
  }

  Waiter waiter;
  std::vector<std::string> events;

 private:
  xpc_connection_t m_connection;
};

}  // namespace tw::xpc::test
