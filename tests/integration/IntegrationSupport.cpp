#include "IntegrationSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "xid.h"

namespace twkit {

using namespace std::chrono_literals;

Child::~Child() { stop(); }

bool Child::start(const std::vector<std::string>& argv, bool withInput) {
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (withInput && pipe2(in, O_CLOEXEC) != 0) return false;
  m_pid = fork();
  if (m_pid < 0) return false;
  if (m_pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    if (withInput) dup2(in[0], STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  m_out = out[0];
  fcntl(m_out, F_SETFL, O_NONBLOCK);
  if (withInput) {
    close(in[0]);
    m_in = in[1];
  }
  return true;
}

void Child::write(const std::string& line) {
  const std::string text = line + "\n";
  if (m_in >= 0) (void)!::write(m_in, text.data(), text.size());
}

void Child::closeInput() {
  if (m_in >= 0) close(std::exchange(m_in, -1));
}

const std::string& Child::output() {
  char buffer[4096];
  ssize_t n;
  while (m_out >= 0 && (n = read(m_out, buffer, sizeof buffer)) > 0) m_output.append(buffer, static_cast<std::size_t>(n));
  return m_output;
}

bool Child::exited() {
  if (m_pid < 0) return true;
  int status = 0;
  if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m_pid = -1;
    output();
    return true;
  }
  return false;
}

void Child::stop() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > end) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  closeInput();
  if (m_out >= 0) close(std::exchange(m_out, -1));
}

bool PrivateBus::start(const fs::path& dir) {
  const fs::path config = dir / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir / "bus").string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  if (!m_daemon.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}))
    return false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string& out = m_daemon.output();
    const auto start = out.find("unix:");
    const auto nl = start == std::string::npos ? std::string::npos : out.find('\n', start);
    if (nl != std::string::npos) {
      m_address = out.substr(start, nl - start);
      return true;
    }
    if (m_daemon.exited()) return false;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void PrivateBus::stop() { m_daemon.stop(); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  return tw::cf::runUntil(done, deadline);
}

std::optional<std::string> RecordingTransport::sendCommand(const std::string& command) {
  m_journal.push_back("cmd " + command);
  std::optional<std::string> reply = m_inner->sendCommand(command);
  m_journal.push_back(reply ? "reply " + *reply : "no reply");
  return reply;
}

void AgentOnTheBus::SetUp() {
  AgentWorld::SetUp();
  // A child that has gone must not take this process with it on the next write.
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/twk-integration-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir = pattern;
  ASSERT_TRUE(bus.start(dir)) << "no private dbus-daemon";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  transcript = dir / "transcript";
  startSimulator();

  // The defaults of the libraries: the session bus, now the private one.
  useTransport(tw::skype::makeDefaultSkypeTransport());
  tw::ns::setDistributedNotificationBackend(nullptr);

  table = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
  ASSERT_NE(manager, nullptr);
  IOHIDManagerSetDeviceMatching(manager, nullptr);
  IOHIDManagerRegisterDeviceMatchingCallback(manager, Handle_DeviceMatchingCallback, table);
  IOHIDManagerRegisterDeviceRemovalCallback(manager, Handle_RemovalCallback, table);
  IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
}

void AgentOnTheBus::TearDown() {
  for (auto id : plugged) hid.unplug(id);
  idle();
  if (table) CFRelease(table);
  // Back to memory before the bus goes: nothing of this test stays on it.
  tw::skype::installSkypeTransport(softphone);
  tw::ns::setDistributedNotificationBackend(otherApps);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (softphoneProcess) {
    softphoneProcess->write("quit");
    waitFor([&] { return softphoneProcess->exited(); }, 5s);
    softphoneProcess.reset();
  }
  bus.stop();
  AgentWorld::TearDown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::vector<std::string> AgentOnTheBus::received() const {
  std::vector<std::string> commands;
  std::ifstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    // "<time> <sender> <command>"
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second != std::string::npos) commands.push_back(line.substr(second + 1));
  }
  return commands;
}

void AgentOnTheBus::startSimulator(const std::vector<std::string>& extra) {
  softphoneProcess = std::make_unique<Child>();
  std::vector<std::string> argv = {SOFTPHONE_SIMULATOR, "--transcript", transcript.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ASSERT_TRUE(softphoneProcess->start(argv, true));
  ASSERT_TRUE(waitFor([&] { return softphoneProcess->output().find("ready ") != std::string::npos; }))
      << softphoneProcess->output();
}

void AgentOnTheBus::simulator(const std::string& line, const std::string& ack) {
  const std::size_t before = softphoneProcess->output().size();
  softphoneProcess->write(line);
  if (!ack.empty()) {
    ASSERT_TRUE(waitFor([&] { return softphoneProcess->output().find(ack, before) != std::string::npos; }))
        << "the simulator did not answer " << line << ": " << softphoneProcess->output();
  }
}

tw::hid::HIDBackendMemory::DeviceId AgentOnTheBus::plugHandset() {
  const auto id = hid.plug(twktest::handset());
  plugged.push_back(id);
  idle();
  return id;
}

std::size_t AgentOnTheBus::logCount(const std::string& line) const {
  return static_cast<std::size_t>(std::count(log->lines().begin(), log->lines().end(), line));
}

bool AgentOnTheBus::logHas(const std::string& line, std::size_t times) const { return logCount(line) >= times; }

int AgentOnTheBus::run(const std::vector<std::string>& argv, std::string* output) {
  Child child;
  if (!child.start(argv)) return -1;
  if (!waitFor([&] { return child.exited(); })) return -1;
  if (output) *output = child.output();
  return child.status();
}

void AgentOnTheBus::useTransport(std::shared_ptr<tw::skype::SkypeTransport> transport) {
  tw::skype::installSkypeTransport(std::make_shared<RecordingTransport>(std::move(transport), journal));
}

}  // namespace twkit
