/*
 * Turns each text line into words, matches the command and its arguments in one chain of
 * conditions, and calls the server. Argument parsing is part of the conditions, so a malformed
 * argument usually falls through to the final branch and is reported as a bad command. Results and
 * errors go out through one callback as single lines; errors are also counted. Waiting commands
 * block the calling thread until the condition holds or the timeout ends.
 */
#include "sim_script.h"

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

namespace simstandin {
namespace {

// Accepts a whole decimal number with an optional sign and leaves *out alone on failure: "12x"
// stops at x and is refused.
bool ToInt(const std::string& text, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

bool TransportNamed(const std::string& name, Transport* t) {
  if (name == "pipe") *t = Transport::Pipe;
  else if (name == "ipv4") *t = Transport::IPv4;
  else if (name == "ipv6") *t = Transport::IPv6;
  else return false;
  return true;
}

}  // namespace

std::vector<std::size_t> ParseSizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  // getline yields no empty item after a last comma, so "1,2," would pass as 1,2 without this
  // test.
  if (text.empty() || text.back() == ',') return sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    long long v;
    // One bad item voids the whole list: "1,0,2" and "1,,2" both give an empty result.
    if (!ToInt(item, &v) || v <= 0) return {};
    sizes.push_back(static_cast<std::size_t>(v));
  }
  return sizes;
}

SimScript::SimScript(SimServer& server, std::function<void(const std::string&)> out)
    : server_(server), out_(std::move(out)) {}

// Only counts and reports; RunLine() still returns true, so the caller can go on with the next
// line.
void SimScript::Fail(const std::string& text) {
  ++failures_;
  out_("error " + text);
}

bool SimScript::RunLine(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::stringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty() || w[0][0] == '#') return true;
  const std::string& cmd = w[0];
  // Reads word i, or takes the fallback when the word is absent. A fallback of -1 makes the word
  // required, since the call then fails; a word that is present may still be negative, as in move
  // NAME -100.
  auto number = [&](std::size_t i, long long fallback, long long* out) {
    if (i >= w.size()) {
      *out = fallback;
      return fallback >= 0;
    }
    return ToInt(w[i], out);
  };
  auto timeout_at = [&](std::size_t i, long long* ms) { return number(i, 5000, ms) && *ms >= 0; };
  // The line itself is the label, so "wait-end 2 100" answers "wait-end 2 100 ok" or "error
  // wait-end 2 100 timeout".
  auto report_wait = [&](bool held, const std::string& what) {
    if (held) {
      out_(what + " ok");
    } else {
      Fail(what + " timeout");
    }
  };
  using std::chrono::milliseconds;
  long long a = 0, b = 0, ms = 0;

  if (cmd == "quit") {
    out_("quit");
    return false;
  }
  if (cmd == "echo") {
    // Cut from the line, not joined from the words, so that repeated spaces inside the text
    // survive.
    out_(line.size() > 5 ? "echo " + line.substr(5) : "echo");
  } else if (cmd == "move" && w.size() == 3 && number(2, -1, &a)) {
    server_.MoveAxis(w[1], static_cast<std::int32_t>(a));  // the world logs the outcome
  } else if (cmd == "position" && w.size() == 2) {
    const auto p = server_.AppliedPosition(w[1]);
    out_("position " + w[1] + " " + (p ? std::to_string(*p) : std::string("none")) +
         (server_.IsMasked(w[1]) ? " masked" : " free"));
  } else if (cmd == "sleep" && w.size() == 2 && number(1, -1, &a) && a >= 0) {
    std::this_thread::sleep_for(milliseconds(a));
  } else if (cmd == "wait-connections" && w.size() >= 2 && number(1, -1, &a) && timeout_at(2, &ms)) {
    report_wait(server_.WaitForConnections(static_cast<std::size_t>(a), milliseconds(ms)), line);
  } else if (cmd == "wait-requests" && w.size() >= 3 && number(1, -1, &a) && number(2, -1, &b) &&
             timeout_at(3, &ms)) {
    report_wait(server_.WaitForRequests(static_cast<std::uint32_t>(a), static_cast<std::size_t>(b),
                                        milliseconds(ms)),
                line);
  } else if ((cmd == "wait-masked" || cmd == "wait-unmasked") && w.size() >= 2 && timeout_at(2, &ms)) {
    report_wait(server_.WaitForMasked(w[1], cmd == "wait-masked", milliseconds(ms)), line);
  } else if (cmd == "wait-end" && w.size() >= 2 && number(1, -1, &a) && timeout_at(2, &ms)) {
    report_wait(server_.WaitForEnd(static_cast<std::uint32_t>(a), milliseconds(ms)), line);
  } else if (cmd == "connections" && w.size() == 1) {
    // Numbers whose connection the server no longer holds are passed over without a line.
    for (std::uint32_t id = 1; id <= server_.ConnectionCount(); ++id) {
      if (auto c = server_.Connection(id)) {
        out_("connection " + std::to_string(id) + " " + c->kind + " link=" + std::to_string(c->link_id) +
             " name=" + (c->opened ? c->application_name : std::string("-")) +
             " requests=" + std::to_string(c->request_count) +
             (c->ended ? " ended=" + c->end_reason : std::string(" open")));
      }
    }
  } else if (cmd == "dump" && w.size() <= 2) {
    std::uint32_t first = 1, last = static_cast<std::uint32_t>(server_.ConnectionCount());
    if (w.size() == 2) {
      if (!number(1, -1, &a)) {
        Fail("bad command: " + line);
        return true;
      }
      first = last = static_cast<std::uint32_t>(a);
    }
    for (std::uint32_t id = first; id <= last; ++id) {
      const auto requests = server_.Requests(id);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        char head[64] = "";
        // The id shown is the word at bytes 8 to 11; a shorter request is printed without it.
        if (r.size() >= 12) {
          std::snprintf(head, sizeof head, " id=0x%08X",
                        static_cast<unsigned>(ReadWord(r.data(), 8)));
        }
        out_("dump " + std::to_string(id) + " " + std::to_string(i) + " size=" +
             std::to_string(r.size()) + head + " hex=" + Hex(r));
      }
      // Printed even for no requests, so a reader can tell where the output of one connection
      // ends.
      out_("dump " + std::to_string(id) + " end requests=" + std::to_string(requests.size()));
    }
  } else if (cmd == "wire" && w.size() == 2 && number(1, -1, &a)) {
    // The transport's bytes as they came, whether or not they made records.
    const auto bytes = server_.ReceivedBytes(static_cast<std::uint32_t>(a));
    out_("wire " + w[1] + " bytes=" + std::to_string(bytes.size()) + " hex=" + Hex(bytes));
  } else if (cmd == "transport" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    Transport t;
    // The order matters: t is set only if the name was known, and || keeps it unread otherwise.
    if (!TransportNamed(w[1], &t) || !server_.SetTransportEnabled(t, w[2] == "on")) {
      Fail("transport not served: " + w[1]);
    }
  } else if (cmd == "accept" && w.size() == 2) {
    // The choice stays in force until the next accept command and leaves existing connections as
    // they are.
    if (w[1] == "serve") server_.SetAcceptAction(AcceptAction::Serve);
    else if (w[1] == "stall") server_.SetAcceptAction(AcceptAction::Stall);
    else if (w[1] == "close") server_.SetAcceptAction(AcceptAction::Close);
    else if (w[1] == "reset") server_.SetAcceptAction(AcceptAction::Reset);
    else if (w[1] == "no-open-reply") server_.SetAcceptAction(AcceptAction::ServeWithoutOpenReply);
    else {
      Fail("bad command: " + line);
      return true;
    }
    out_("accept " + w[1]);
  } else if (cmd == "busy" && w.size() == 2 && number(1, -1, &a) && a > 0) {
    // Returns once the pipe is busy, not when the hold is over, so the script can go on during it.
    if (!server_.HoldPipeBusy(milliseconds(a))) Fail("busy: no pipe served");
  } else if (cmd == "stall" && w.size() == 3 && number(1, -1, &a) && (w[2] == "on" || w[2] == "off")) {
    if (!server_.StallConnection(static_cast<std::uint32_t>(a), w[2] == "on")) Fail("no connection " + w[1]);
  } else if ((cmd == "close" || cmd == "reset") && w.size() == 2 && number(1, -1, &a)) {
    const auto id = static_cast<std::uint32_t>(a);
    // Both only place a request that the serving thread carries out soon after; a script needing
    // the effect follows with wait-end.
    const bool done = cmd == "close" ? server_.CloseConnection(id) : server_.ResetConnection(id);
    if (!done) Fail("no connection " + w[1]);
  } else if (cmd == "pieces" && w.size() == 2 && w[1] == "off") {
    server_.SetOutputPieces({});
    out_("pieces off");
  } else if (cmd == "pieces" && (w.size() == 2 || w.size() == 3) && !ParseSizes(w[1]).empty() &&
             timeout_at(2, &ms)) {
    // With no third word timeout_at has stored its 5000 ms default, which is not meant as a gap,
    // so 2 ms is used in its place.
    server_.SetOutputPieces(ParseSizes(w[1]), milliseconds(w.size() == 3 ? ms : 2));
    out_("pieces " + w[1]);
  } else if (cmd == "publish" && w.size() == 1) {
    if (!server_.PublishPorts()) Fail("publish");
  } else if (cmd == "unpublish" && w.size() == 1) {
    if (!server_.UnpublishPorts()) Fail("unpublish");
  } else {
    Fail("bad command: " + line);
  }
  return true;
}

}  // namespace simstandin
