// The layer's thread: one epoll loop per process that does every socket read and
// write and runs every handler, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CLibrary/UniqueFd.h"

namespace tw::xpc {

using clib::UniqueFd;

class EventLoop {
 public:
  // Something that owns a watched fd. It must stay alive until it unwatches.
  class FdHandler {
   public:
    virtual ~FdHandler() = default;
    virtual void onFdEvents(std::uint32_t events) = 0;
  };

  // The process's loop, started on first use; it lives as long as the process. Its
  // thread blocks every signal, so that process signals go to the program's threads.
  static EventLoop& shared();

  bool onLoopThread() const noexcept { return std::this_thread::get_id() == m_threadId; }
  // Any thread: `work` runs once on the loop thread, after the work already posted.
  void post(std::function<void()> work);
  // Any thread: runs `work` at once when called on the loop thread, else posts it.
  void run(std::function<void()> work) {
    if (onLoopThread()) {
      work();
    } else {
      post(std::move(work));
    }
  }
  // Any thread but the loop's: runs `work` on the loop thread and waits for it.
  void runAndWait(const std::function<void()>& work);

  // Loop thread only. Watches `fd` for `events` (level-triggered); 0 when it cannot.
  std::uint64_t watch(int fd, std::uint32_t events, FdHandler* handler);
  void modify(std::uint64_t id, std::uint32_t events);
  void unwatch(std::uint64_t id);
  // Loop thread only: the loop dispatches nothing more and its thread ends.
  void halt() { m_halted = true; }

  // A buffer for reads, shared by every connection (the loop thread only).
  std::vector<std::uint8_t>& scratch() { return m_scratch; }

 private:
  EventLoop();
  void main();
  void runPosted();

  UniqueFd m_epoll;
  UniqueFd m_wake;
  std::thread::id m_threadId;
  bool m_halted = false;

  std::mutex m_postedMutex;
  std::vector<std::function<void()>> m_posted;

  struct Watch {
    int fd;
    FdHandler* handler;
  };
  std::uint64_t m_nextId = 1;
  std::unordered_map<std::uint64_t, Watch> m_watches;
  std::vector<std::uint8_t> m_scratch;
};

}  // namespace tw::xpc
