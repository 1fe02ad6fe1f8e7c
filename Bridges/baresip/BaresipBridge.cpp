#include "BaresipBridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace tw::bridge {

namespace {

constexpr int kMaxProtocol = 8;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// baresip answers some failures with ok=true and a text saying so.
bool saysFailure(const std::string& data) {
  return data.find("failed") != std::string::npos || data.find("Format should be") != std::string::npos ||
         data.find("not found") != std::string::npos;
}

// The last non-empty line of baresip's answer: where it says what went wrong.
std::string lastLine(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

void BaresipBridge::connected() {
  m_connected = true;
  m_hasUserAgent = false;
  Pending pending;
  pending.userAgents = true;
  send("reginfo", "", pending);
}

void BaresipBridge::disconnected() {
  m_connected = false;
  m_hasUserAgent = false;
  std::vector<Call*> live;
  for (auto& [baresipId, call] : m_calls) live.push_back(&call);
  std::sort(live.begin(), live.end(), [](const Call* a, const Call* b) { return a->id < b->id; });
  for (Call* call : live)
    if (!call->status.empty()) setStatus(*call, "FINISHED");
  m_calls.clear();
  const auto pending = std::move(m_pending);
  m_pending.clear();
  for (const auto& [token, p] : pending)
    if (p.request != 0) m_output.reply(p.request, "ERROR 9 baresip went away");
}

void BaresipBridge::send(const std::string& command, const std::string& params, Pending pending) {
  const std::string token = std::to_string(m_nextToken++);
  nlohmann::json object = {{"command", command}, {"token", token}};
  if (!params.empty()) object["params"] = params;
  m_pending.emplace(token, std::move(pending));
  m_output.sendToBaresip(object.dump());
}

unsigned BaresipBridge::freeLine() const {
  // baresip gives a new call the lowest line number no call of its holds.
  for (unsigned line = 1;; ++line) {
    const bool taken = std::any_of(m_calls.begin(), m_calls.end(),
                                   [line](const auto& entry) { return entry.second.line == line; });
    if (!taken) return line;
  }
}

std::vector<int> BaresipBridge::liveCalls() const {
  std::vector<int> ids;
  for (const auto& [baresipId, call] : m_calls)
    if (!call.status.empty()) ids.push_back(call.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void BaresipBridge::setStatus(Call& call, const std::string& status) {
  if (call.status == status) return;
  call.status = status;
  if (!m_client.empty()) m_output.notify(m_client, "CALL " + std::to_string(call.id) + " STATUS " + status);
}

BaresipBridge::Call* BaresipBridge::findCall(const std::string& word) {
  if (word.empty() || word.size() > 9 || !std::all_of(word.begin(), word.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return nullptr;
  const int id = std::stoi(word);
  for (auto& [baresipId, call] : m_calls)
    if (call.id == id && !call.status.empty()) return &call;
  return nullptr;
}

std::optional<std::string> BaresipBridge::callCommand(std::uint64_t request, Call& call,
                                                      const std::string& baresipCommand,
                                                      const std::string& success) {
  // baresip's accept and hangup act on its current call: select the call's line first.
  send("line", std::to_string(call.line), Pending{});
  send(baresipCommand, "", Pending{request, success, false});
  return std::nullopt;
}

std::optional<std::string> BaresipBridge::invoke(std::uint64_t request, const std::string& sender,
                                                 const std::string& command) {
  const std::vector<std::string> w = words(command);
  if (w.empty()) return "ERROR 2 Unknown command";
  if (w[0] == "NAME" && w.size() >= 2) {
    m_client = sender;
    m_output.attached(sender, command.substr(command.find(w[1])));
    return "OK";
  }
  if (w[0] == "PROTOCOL" && w.size() == 2) {
    const std::string& n = w[1];
    if (n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "ERROR 2 Invalid protocol";
    return "PROTOCOL " + std::to_string(std::min(std::stoi(n), kMaxProtocol));
  }
  if (w.size() == 2 && w[0] == "GET" && w[1] == "USERSTATUS")
    return std::string("USERSTATUS ") + (m_connected && m_hasUserAgent ? "ONLINE" : "OFFLINE");
  if (w.size() == 2 && w[0] == "SEARCH" && w[1] == "CALLS") {
    std::string list;
    for (int id : liveCalls()) list += (list.empty() ? "" : ", ") + std::to_string(id);
    return "CALLS " + list;
  }
  const bool alterCall = w.size() == 4 && w[0] == "ALTER" && w[1] == "CALL";
  const bool setFinished = w.size() == 5 && w[0] == "SET" && w[1] == "CALL" && w[3] == "STATUS" && w[4] == "FINISHED";
  const bool setDevice = w.size() >= 3 && w[0] == "SET" && (w[1] == "VIDEO_IN" || w[1] == "AUDIO_IN");
  if (!alterCall && !setFinished && !setDevice) return "ERROR 2 Unknown command";
  if (!m_connected) return "ERROR 9 baresip is not reachable";
  if (setDevice) {
    const std::string name = command.substr(command.find(w[1]) + w[1].size() + 1);
    const std::string baresipCommand = w[1] == "VIDEO_IN" ? "vidsrc" : "ausrc";
    send(baresipCommand, name, Pending{request, w[1] + " " + name, false});
    return std::nullopt;
  }
  Call* call = findCall(w[2]);
  if (!call) return "ERROR 11 Invalid call id";
  if (setFinished) return callCommand(request, *call, "hangup", "CALL " + w[2] + " STATUS FINISHED");
  if (w[3] == "ANSWER") {
    if (call->status != "RINGING") return "ERROR 12 The call is not ringing";
    // baresip's accept first puts the call before the current one on hold, which fails for a
    // call that still rings, and then answers nothing (while saying that it answers).
    const bool otherRinging = std::any_of(m_calls.begin(), m_calls.end(), [call](const auto& entry) {
      return &entry.second != call && entry.second.status == "RINGING";
    });
    if (otherRinging) return "ERROR 9 baresip cannot answer a call while another call rings";
    return callCommand(request, *call, "accept", "ALTER CALL " + w[2] + " ANSWER");
  }
  if (w[3] == "HANGUP") return callCommand(request, *call, "hangup", "ALTER CALL " + w[2] + " HANGUP");
  if (w[3] == "START_VIDEO_SEND") return "ERROR 71 baresip has no command to start sending video in a call";
  return "ERROR 71 Invalid action";
}

bool BaresipBridge::frame(const std::string& payload, std::string* error) {
  nlohmann::json object = nlohmann::json::parse(payload, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    if (error) *error = "a frame that is not a JSON object";
    return false;
  }
  const auto text = [&object](const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto flag = [&object](const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("event")) {
    if (text("class") == "call") event(text("type"), text("id"));
  } else if (flag("response")) {
    response(text("token"), flag("ok"), text("data"));
  }
  return true;
}

void BaresipBridge::event(const std::string& type, const std::string& baresipId) {
  if (baresipId.empty()) return;
  auto it = m_calls.find(baresipId);
  if (type == "CALL_CLOSED") {
    if (it == m_calls.end()) return;
    if (!it->second.status.empty()) setStatus(it->second, "FINISHED");
    m_calls.erase(it);
    return;
  }
  static const std::map<std::string, std::string> kStatus = {
      {"CALL_INCOMING", "RINGING"},   {"CALL_RINGING", "RINGING"}, {"CALL_PROGRESS", "RINGING"},
      {"CALL_ESTABLISHED", "INPROGRESS"}, {"CALL_OUTGOING", ""},
  };
  const auto status = kStatus.find(type);
  if (status == kStatus.end()) return;
  if (it == m_calls.end()) {
    Call call;
    call.id = m_nextCallId++;
    call.line = freeLine();
    it = m_calls.emplace(baresipId, call).first;
  }
  if (!status->second.empty()) setStatus(it->second, status->second);
}

void BaresipBridge::response(const std::string& token, bool ok, const std::string& data) {
  const auto it = m_pending.find(token);
  if (it == m_pending.end()) return;
  const Pending pending = it->second;
  m_pending.erase(it);
  if (pending.userAgents) {
    // reginfo lists "--- User Agents (N) ---".
    const auto open = data.find("User Agents (");
    m_hasUserAgent = open != std::string::npos && data.compare(open + 13, 2, "0)") != 0;
    return;
  }
  if (pending.request == 0) return;
  if (!ok || saysFailure(data))
    m_output.reply(pending.request, "ERROR 9 baresip: " + lastLine(data));
  else
    m_output.reply(pending.request, pending.success);
}

}  // namespace tw::bridge
