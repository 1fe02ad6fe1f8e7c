// The service main loop in a process of its own (XPCTestService), started by hand and
// by socket activation, and ended by SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "XPCTestClient.h"
#include "XPCTestSupport.h"

namespace {

using namespace tw::xpc::test;

const std::string kName = "org.tarnwick.XPCTestService";

// Each test runs once per start mode with a fresh service. The member order matters: runtime is
// built first because service takes its paths from it, and destroyed last, so the directory stays
// until the process has been reaped.
class XPCMain : public testing::TestWithParam<StartMode> {
 protected:
  PrivateRuntimeDir runtime;
  ServiceUnderTest service{XPC_TEST_SERVICE, kName, runtime, GetParam(), SYSTEMD_SOCKET_ACTIVATE};
};

TEST_P(XPCMain, ServesClientsAndOnSigtermTellsEachConnectionAndExitsZero) {
  ASSERT_TRUE(service.listening()) << service.process().errorText();
  Client first(kName);
  Client second(kName);
  EXPECT_EQ(first.ask("one"), "echo: one");
  // Readiness is awaited only after a first request, because under socket activation the service
  // is not started until somebody connects; waiting earlier would run into the deadline.
  ASSERT_TRUE(service.waitReady());
  EXPECT_EQ(second.ask("two"), "echo: two");

  // A request that the service never answers is answered by the service's end. It is
  // sent before the service is told to end, so the end reaches it while it waits.
  Waiter replies;
  std::string pending;
  {
    // With noreply set the service builds a reply but releases it unsent, so pending stays empty
    // until the connection breaks.
    Owned m(message("unanswered", /*noReply=*/true));
    xpc_connection_send_message_with_reply(first.get(), m.get(), nullptr, [&](xpc_object_t r) {
      replies.update([&] { pending = describe(r); });
    });
  }
  const auto status = service.terminate();
  ASSERT_TRUE(replies.waitFor([&] { return !pending.empty(); }));
  ASSERT_TRUE(status.has_value()) << "it ends";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string self = std::to_string(::getpid());
  // Both clients live in this test process, so the two lines carry the same pid and their order
  // does not matter. The pipe keeps them readable after the service has exited.
  EXPECT_EQ(service.process().readLine(), "peer " + self + ": Termination imminent");
  EXPECT_EQ(service.process().readLine(), "peer " + self + ": Termination imminent");
  EXPECT_EQ(pending, "error: Connection interrupted");
  ASSERT_TRUE(first.waiter.waitFor([&] { return !first.events.empty(); }));
  EXPECT_EQ(first.eventsSoFar(), std::vector<std::string>{"error: Connection interrupted"});
}

TEST_P(XPCMain, TheSocketIsTheUsersAlone) {
  ASSERT_TRUE(service.listening());
  Client client(kName);
  EXPECT_EQ(client.ask("x"), "echo: x");
  struct stat dir {};
  ASSERT_EQ(::stat((runtime.path() + "/tarnwick").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // Only a service started by hand binds the socket itself; under activation
  // systemd-socket-activate makes it, so neither its mode nor its removal is checked.
  if (GetParam() == StartMode::ByHand) {
    struct stat socket {};
    ASSERT_EQ(::stat(service.socketPath().c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
  }
  ASSERT_TRUE(service.waitReady());
  const auto status = service.terminate();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  if (GetParam() == StartMode::ByHand) {
    struct stat gone {};
    EXPECT_NE(::stat(service.socketPath().c_str(), &gone), 0) << "the socket it bound is removed";
  }
}

INSTANTIATE_TEST_SUITE_P(Start, XPCMain, testing::Values(StartMode::ByHand, StartMode::SocketActivation),
                         [](const testing::TestParamInfo<StartMode>& param) { return startModeName(param.param); });

TEST(XPCMainByHand, ASecondInstanceRefusesToStartAndTheFirstGoesOn) {
  PrivateRuntimeDir runtime;
  ServiceUnderTest first(XPC_TEST_SERVICE, kName, runtime, StartMode::ByHand, SYSTEMD_SOCKET_ACTIVATE);
  ASSERT_TRUE(first.waitReady());
  // The empty list adds nothing, yet the child inherits the XDG_RUNTIME_DIR that runtime set in
  // this process, so it aims at the same socket path as first.
  Process second({XPC_TEST_SERVICE}, {});
  const auto status = second.waitExit();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(second.errorText().find("another instance listens on " + runtime.socketPath(kName)), std::string::npos)
      << second.errorText();
  Client client(kName);
  EXPECT_EQ(client.ask("still there"), "echo: still there");
}

TEST(XPCMainByHand, WithoutARuntimeDirectoryItSaysWhyAndExitsOne) {
  // Process can only add variables, so env removes this one and then execs the service, whose exit
  // status is therefore the one seen here.
  Process service({"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", XPC_TEST_SERVICE}, {});
  const auto status = service.waitExit();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(service.errorText().find("XDG_RUNTIME_DIR is not set"), std::string::npos) << service.errorText();
}

}  // namespace
