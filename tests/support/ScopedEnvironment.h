// Test helpers that change the process environment and put it back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace twktest {

// Sets or unsets variables for its lifetime, then restores what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const char* name, const std::string& value) {
    save(name);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    unsetenv(name);
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Sets (a value) or unsets (none) one variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
      m_environment.set(name, *value);
    } else {
      m_environment.unset(name);
    }
  }
  // value null: unset.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}

 private:
  ScopedEnvironment m_environment;
};

// No session bus: neither an address nor a runtime folder holding the bus socket.
class NoSessionBus {
 public:
  NoSessionBus() {
    m_environment.unset("DBUS_SESSION_BUS_ADDRESS");
    m_environment.set("XDG_RUNTIME_DIR", "/nonexistent-tarnwick-runtime");
  }

 private:
  ScopedEnvironment m_environment;
};

}  // namespace twktest
