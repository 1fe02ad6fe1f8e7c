// The real agent, started from its build-tree bundle as a user would start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kBundle = TARNWICK_AGENT_BUNDLE;
const fs::path kExecutable = kBundle / "Contents/MacOS/TarnwickApp";

struct Child {
  pid_t pid = -1;
  int outFd = -1;  // the child's standard output and error
};

Child start(const fs::path& program, const fs::path& configHome) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    // An empty umockdev testbed in place of the machine's sysfs and udev: the agent
    // watches a bus with no HID device, whatever the machine has plugged in.
    const fs::path testbed = configHome.parent_path() / "testbed";
    fs::create_directories(testbed);
    setenv("UMOCKDEV_DIR", testbed.c_str(), 1);
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(126);
  }
  close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

// Waits for `done` with a deadline, checking again every few milliseconds.
template <class F>
bool waitFor(F done, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AgentBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/twk-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".desktop") found.push_back(e.path());
  return found;
}

TEST_F(AgentBundle, HasTheInstalledLayout) {
  EXPECT_TRUE(fs::is_regular_file(kExecutable));
  EXPECT_TRUE(fs::is_regular_file(kBundle / "Contents/Frameworks/libSkype.so"));
  EXPECT_TRUE(fs::is_directory(kBundle / "Contents/Resources"));
  EXPECT_EQ(kBundle.filename(), "HXBSkypePlugIn.app");
  EXPECT_EQ(kBundle.parent_path().filename(), "HXBSkypePlugIn");
}

TEST_F(AgentBundle, RunsUntilStoppedAndAddsItsLoginItem) {
  Child agent = start(kExecutable, root / "config");
  ASSERT_GT(agent.pid, 0);
  const fs::path autostart = root / "config/autostart";
  ASSERT_TRUE(waitFor([&] { return entries(autostart).size() == 1; })) << "no login item appeared";

  std::ifstream entry(entries(autostart).front());
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find(kExecutable.string()), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(kBundle.string()), std::string::npos) << text.str();

  // Still running: it finds no device on the empty bus and waits for one.
  int status = 0;
  EXPECT_EQ(waitpid(agent.pid, &status, WNOHANG), 0);
  kill(agent.pid, SIGTERM);
  ASSERT_EQ(waitpid(agent.pid, &status, 0), agent.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM ends it cleanly: wait status " << status;
  const std::string output = drain(agent.outFd);
  EXPECT_EQ(output, "");  // no device was traced, no failure reported
}

TEST_F(AgentBundle, DoesNotStartWithoutItsSoftphoneLibrary) {
  const fs::path copy = root / "HXBSkypePlugIn.app";
  fs::copy(kBundle, copy, fs::copy_options::recursive);
  fs::remove(copy / "Contents/Frameworks/libSkype.so");
  Child agent = start(copy / "Contents/MacOS/TarnwickApp", root / "config");
  ASSERT_GT(agent.pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(agent.pid, &status, 0), agent.pid);
  const std::string output = drain(agent.outFd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(output.find("libSkype.so"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(root / "config/autostart"));
}

TEST_F(AgentBundle, FindsItsFrameworksThroughRunpath) {
  const std::string command = "readelf -d '" + kExecutable.string() + "' > '" + (root / "dyn").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(root / "dyn");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("(RUNPATH)"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[$ORIGIN/../Frameworks]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("libSkype.so"), std::string::npos) << text.str();
}

}  // namespace
