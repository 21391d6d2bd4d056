// Stand-in for the companion tool `ondrel` and its daemon (tests only). See
// README.md for its commands, scenario switches and log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.hpp"

using Json = nlohmann::ordered_json;

namespace {

// The last fallback of version_of(): it is reported when neither the program's trailer nor the
// scenario names a version.
constexpr const char* kDefaultVersion = "3.12.17";

// Set from argv[0] at the start of main(). run_detached() hands it on as the new process's
// argv[0], so a background copy appears under the name the caller used.
std::string g_argv0;
// The data folder. The socket, pid files, log, scenario and state paths are all built from it, so
// main() must set it before the first call of scenario() or log_line(). Nothing changes it
// afterwards, which lets the connection threads read it without a lock.
std::string g_data;
// In now_s() seconds. Connection threads write it while the loop in run_daemon() reads it to
// decide on the idle exit, hence the atomic.
std::atomic<long long> g_last_activity{0};

// Counts on the steady clock, so a change of the system time neither triggers nor delays an idle
// exit. The values compare only with each other; they are no calendar time.
long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Text made up solely of spaces, tabs and line ends gives "". The early return is needed because
// substr() throws when it is handed npos as its start.
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A variable that is set but blank counts as unset. Without HOME the folder lands under the
// current one, as "./.ondrel".
std::string data_dir() {
  if (const char* d = std::getenv("ONDREL_DATA_DIR"); d && !trim(d).empty()) return trim(d);
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.ondrel";
}

std::string socket_path() { return g_data + "/daemon.sock"; }

// Reads the file afresh on each call, so a scenario rewritten while the daemon runs takes effect
// with the next request. A missing file, text that does not parse and a document that is no object
// all give an empty object; parsing runs with exceptions off, and the discarded result fails
// is_object().
Json scenario() {
  std::ifstream in(g_data + "/standin-scenario.json");
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

using standin::sc;

// Keeps the connection threads of one process from logging at the same time. Other processes write
// to the same file too; for them the append mode below puts each write at the current end.
std::mutex g_log_mu;
void log_line(const Json& entry) {
  std::lock_guard lk(g_log_mu);
  ::mkdir(g_data.c_str(), 0700);
  // The replace handler matters because request bodies and arguments can hold bytes that are no
  // valid UTF-8, on which a plain dump() throws. The entry and its newline form one string so that
  // they go out in a single write.
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  int fd = ::open((g_data + "/standin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Connects for real instead of looking for the file: a socket file left behind by a dead daemon
// still exists but refuses the connection. The running daemon sees such a probe as a connection
// that closes without a request.
bool socket_listening(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Values of 1 and below are refused because callers pass the result to kill(), where 0 and
// negative numbers address process groups and 1 is init. An empty or unreadable file gives none as
// well.
std::optional<long> read_pid_file() {
  std::ifstream in(g_data + "/daemon.pid");
  long pid = 0;
  if (in >> pid && pid > 1) return pid;
  return std::nullopt;
}

// ---------------------------------------------------------------- HTTP

bool write_all(int fd, const std::string& s) {
  // send() may take just a part of the data, so the loop goes on from the offset reached. A signal
  // in between is retried, and false means the peer can no longer be written to. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE.
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The phrase is for human readers; clients go by the number. Codes without a case here, such as
// the 405 or 500 a route handler may return, get the neutral word.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void respond(int fd, int status, const std::string& body, const std::string& type, const Json& sc) {
  // Chooses how the reader learns where the body ends: by chunks, by the connection closing, or by
  // Content-Length, which any other value selects. The parameter named sc hides the helper
  // function of that name here, hence the leading "::".
  std::string framing = ::sc<std::string>(sc, "framing", "length");
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                     "\r\nConnection: close\r\n";
  if (framing == "chunked") {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string out = head;
    // Two chunks, the first with an extension, to exercise the reader.
    size_t half = body.size() / 2;
    // An empty piece must be skipped, since a chunk of size 0 would end the body early. A body of
    // 5 bytes is cut at 2 and sent as "2;standin=1" and "3"; a body of 1 byte is cut at 0, so just
    // the second, plain chunk goes out; an empty body sends the final "0" alone.
    auto chunk = [&](std::string_view piece, bool ext) {
      if (piece.empty()) return;
      char size[32];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + (ext ? ";standin=1" : "") + "\r\n";
      out.append(piece);
      out += "\r\n";
    };
    chunk(std::string_view(body).substr(0, half), true);
    chunk(std::string_view(body).substr(half), false);
    out += "0\r\n\r\n";
    write_all(fd, out);
  } else if (framing == "close") {
    // No length is announced, so the reader knows the end only by the connection closing. That is
    // why the callers must close the descriptor once respond() returns.
    write_all(fd, head + "\r\n" + body);
  } else {
    write_all(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

// One parsed request. Header names are stored in lower case and query keys and values are decoded,
// while `target` and `path` stay as they were sent, `path` being the target up to the "?". A
// header or query key given twice keeps its last value.
struct Request {
  std::string method, target, path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string body;
};

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes just when two hex digits really follow: "%41" becomes "A", while "%4" at the end or
    // "%zz" is copied as it stands. The check also keeps std::stoi from throwing on non-hex text.
    // A "+" stays a plus sign.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads in two phases: until the blank line that ends the head, then until Content-Length bytes of
// body are there. None means the peer closed or failed before that, or more than 1 MiB arrived
// without the blank line. The descriptor stays open either way and belongs to the caller.
std::optional<Request> read_request(int fd) {
  std::string data;
  char buf[8192];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1u << 20)) return std::nullopt;
  }
  Request r;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream rl(line);
  std::string version;
  rl >> r.method >> r.target >> version;
  while (std::getline(head, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP, and the lookups of "content-length" and "accept"
    // use lower case. The value is trimmed, which also drops the "\r" that getline() leaves at the
    // end of the line.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = trim(line.substr(colon + 1));
  }
  // The last recv() of the head loop may already have brought part of the body or all of it, so
  // reading starts from what came after the blank line. Without a Content-Length the body is just
  // that remainder.
  r.body = data.substr(head_end + 4);
  size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<size_t>(n));
  }
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    std::string qs = r.target.substr(q + 1);
    size_t i = 0;
    // The last pair sets i to qs.size() + 1, which ends the loop. For "a=1&&b" it sees "a=1", an
    // empty pair that is skipped, and "b", which is stored with an empty value.
    while (i <= qs.size()) {
      size_t amp = qs.find('&', i);
      if (amp == std::string::npos) amp = qs.size();
      std::string pair = qs.substr(i, amp - i);
      auto eq = pair.find('=');
      if (!pair.empty())
        r.query[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
      i = amp + 1;
    }
  }
  return r;
}

// A request without a JSON body hands its route group the query instead.
Json query_object(const Request& r) {
  // Without a query the handler gets null, not an empty object, so handlers have to check for an
  // object first. With one, each value is text: "?limit=5" arrives as the string "5", never as a
  // number.
  if (r.query.empty()) return Json();
  Json q = Json::object();
  for (const auto& [k, v] : r.query) q[k] = v;
  return q;
}

// The routes served when the scenario has no array "routes". They do two jobs: the capabilities
// document lists them, and route_for() matches requests against them. Two paths may share a kind,
// as with "queens.list", and whatever is scripted by kind then applies to both.
Json default_routes() {
  return Json::parse(R"([
    {"kind":"agent.post","method":"POST","path":"/v1/local/agent/post","params":["project_root"],"project":true},
    {"kind":"bus.claim","method":"POST","path":"/v1/local/bus/claim","params":["project_root"]},
    {"kind":"bus.release","method":"POST","path":"/v1/local/bus/release"},
    {"kind":"knowledge.removed","method":"POST","path":"/v1/local/knowledge/removed","params":["project_root"],"project":true},
    {"kind":"cloud.status","method":"GET","path":"/v1/local/cloud/status","params":["project_root"]},
    {"kind":"tasks.list","method":"GET","path":"/v1/local/tasks","params":["project_root"],"project":true},
    {"kind":"tasks.task","method":"GET","path":"/v1/local/tasks/{number}","params":["project_root"],"project":true},
    {"kind":"decisions.list","method":"GET","path":"/v1/local/decisions","params":["project_root","all","limit"],"project":true},
    {"kind":"cloud.plan.updates","method":"GET","path":"/v1/local/cloud/plan/updates","params":["project_root"]},
    {"kind":"queens.list","method":"POST","path":"/v1/local/queens"},
    {"kind":"queens.list","method":"POST","path":"/v1/local/queens/remove"},
    {"kind":"cloud.computer.ack","method":"POST","path":"/v1/local/cloud/computers/{id}/start"},
    {"kind":"cloud.computer.ack","method":"POST","path":"/v1/local/cloud/computers/{id}/stop"},
    {"kind":"chat.prepare","method":"POST","path":"/v1/local/chat/prepare","kinds":["bus"]},
    {"kind":"agent.messages","method":"GET","path":"/v1/local/agent/messages/stream","params":["project_root","all"]},
    {"kind":"security.status","method":"GET","path":"/v1/local/security/status"},
    {"kind":"telemetry.status","method":"GET","path":"/v1/local/telemetry/status"},
    {"kind":"update.status","method":"GET","path":"/v1/local/update/status"},
    {"kind":"proxy.status","method":"GET","path":"/v1/local/proxy/status"}
  ])");
}

Json default_events() {
  return Json::parse(R"({"path":"/v1/local/events",
    "types":["message","agents_changed","presence_changed","knowledge_changed","tool_call"],
    "views":[{"name":"messages"}]})");
}

Json default_commands() { return Json::parse(R"({"provider":[{"verb":"check","via":["cli"]}]})"); }

// readlink() adds no terminator, so the string is built from the returned length. "" stands for
// failure; trailer() then cannot open a file and finds no settings.
std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A copy of the program can carry its own settings in a last line
// "#STANDIN {json}" appended to the file (tests make such copies to tell an
// old and a new program apart).
Json trailer() {
  std::ifstream in(self_exe(), std::ios::binary);
  in.seekg(0, std::ios::end);
  // tellg() gives -1 when the file could not be opened, and the test below turns that into "no
  // settings".
  auto size = static_cast<long long>(in.tellg());
  if (size <= 0) return Json::object();
  // Just the last 512 bytes are searched, so the whole "#STANDIN" line, JSON included, has to fit
  // in them. A file shorter than that is read from its start.
  long long from = std::max<long long>(0, size - 512);
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Searching backwards picks the last marker when several were appended. The marker is 10
  // characters long, newline and trailing space included, so the JSON starts at `at + 10`; a
  // newline after it is mere whitespace to the parser.
  auto at = tail.rfind("\n#STANDIN ");
  if (at == std::string::npos) return Json::object();
  Json j = Json::parse(tail.substr(at + 10), nullptr, false);
  return j.is_object() ? j : Json::object();
}

// The version this copy reports: its trailer's, else the scenario's, else
// the default.
std::string version_of(const Json& s) {
  Json t = trailer();
  // The trailer goes first so that two copies of the program working on the same data folder, and
  // thus the same scenario, can still report different versions.
  if (t.contains("version") && t["version"].is_string()) return t["version"];
  return sc<std::string>(s, "version", kDefaultVersion);
}

bool listed(const Json& s, const char* key, const std::string& value);

// The scenario's routes, without those of status queries it says this copy
// does not offer ("no_status").
Json routes(const Json& s) {
  auto it = s.find("routes");
  Json all = it != s.end() && it->is_array() ? *it : default_routes();
  Json out = Json::array();
  // Hiding goes by kind, so every path of a listed kind disappears, both from the capabilities
  // document and from matching. Entries that are no objects are passed on as they are; route_for()
  // skips them.
  for (const auto& r : all)
    if (!r.is_object() || !listed(s, "no_status", r.value("kind", ""))) out.push_back(r);
  return out;
}

// The route whose path (a "{id}" piece matching any one segment) fits.
std::optional<Json> route_for(const Json& rs, const Request& r) {
  // The first fitting route wins, so the order of the list matters where a fixed path and a
  // "{...}" path both fit.
  for (const auto& route : rs) {
    if (!route.is_object() || !route.contains("path") || !route["path"].is_string()) continue;
    std::string m = route.value("method", "");
    // The route's method may be written in any case; the request's is compared as received. A
    // route without a method becomes "" and matches no ordinary request.
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m != r.method) continue;
    std::string p = route["path"];
    auto open = p.find('{');
    if (open == std::string::npos) {
      if (p == r.path) return route;
      continue;
    }
    auto close = p.find('}', open);
    // Just the first "{...}" is a wildcard: anything after its closing brace, a second pair of
    // braces included, must match literally. A brace that is never closed leaves an empty suffix.
    std::string prefix = p.substr(0, open), suffix = close == std::string::npos ? "" : p.substr(close + 1);
    // The strict ">" demands at least one character for the placeholder and keeps prefix and
    // suffix from overlapping. For "/v1/local/cloud/computers/{id}/start" the two make 26 + 6 = 32
    // characters: ".../computers/7/start" has 33 and fits, ".../computers//start" has 32 and does
    // not. The search for "/" limits the match to one segment.
    if (r.path.size() > prefix.size() + suffix.size() && r.path.starts_with(prefix) && r.path.ends_with(suffix) &&
        r.path.substr(prefix.size(), r.path.size() - prefix.size() - suffix.size()).find('/') == std::string::npos)
      return route;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- switches and status documents

// What the switches change: <data>/standin-state.json, written whole.
Json load_state() {
  // As with the scenario, a file that is missing, does not parse or is no object counts as an
  // empty state, so each reader supplies its own defaults.
  std::ifstream in(g_data + "/standin-state.json");
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

// Replaces the whole document, so a caller starts from load_state() and changes members of that
// copy; a member missing from `st` is gone afterwards.
void save_state(const Json& st) {
  ::mkdir(g_data.c_str(), 0700);
  // The text goes to a second file that is then renamed over the real one. The rename is atomic,
  // so a daemon or command line reading at that moment finds either the old document or the new
  // one, not a half-written one.
  std::string tmp = g_data + "/standin-state.json.tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename below. Without it
    // the file could take its final name while its text still sits in the buffer.
    std::ofstream out(tmp, std::ios::trunc);
    out << st.dump() << "\n";
  }
  ::rename(tmp.c_str(), (g_data + "/standin-state.json").c_str());
}

// Runs this program again with `args`, detached from this process (its own
// session, no terminal, output to /dev/null); returns once the first child
// has handed over to the detached one.
void run_detached(std::vector<std::string> args) {
  // Forks twice. The first child starts a new session and leaves at once; the second is no session
  // leader and so cannot gain a terminal. The caller's waitpid() reaps the first child, and the
  // second is taken over by the system, so no zombie stays. A return does not mean that the new
  // program is ready: callers poll for its socket or port.
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) std::_Exit(0);
    // The background process must not keep the caller's output pipes, or whoever reads the
    // command's output would wait for an end of file until the daemon exits.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    args.insert(args.begin(), g_argv0);
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, so the program name has to be inserted before
    // this loop and the vector left alone until execv().
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv() fails. _Exit() leaves without flushing the output buffers copied
    // by fork(), whose text the parent still holds and would print a second time.
    std::_Exit(127);
  }
  int status;
  ::waitpid(child, &status, 0);
}

// ---------------------------------------------------------------- model proxy

// The proxy is a real loopback listener run by this program ("proxy serve"),
// so callers can check it as they check the tool's own proxy: its /health
// answer names the service and its pid, and that pid listens on the port.
std::string proxy_pid_path() { return g_data + "/proxy.pid"; }

std::optional<long> live_proxy_pid() {
  std::ifstream in(proxy_pid_path());
  long pid = 0;
  // Signal 0 delivers nothing and just tests whether the process exists. Numbers of 0 and below
  // are refused first, because kill() takes them for process groups and would report success. The
  // answer says that some process has this pid, so start_proxy() also checks the port.
  if (!(in >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  return pid;
}

// The port the proxy uses: the scenario's "proxy_port", else one free
// loopback port picked once and kept in the state, so parallel worlds do not
// share a port.
int proxy_port(const Json& s, Json& st) {
  // A port fixed by the scenario is returned without being stored, so removing it from the
  // scenario later brings back the one kept in the state.
  if (auto fixed = s.find("proxy_port"); fixed != s.end() && fixed->is_number_integer()) return fixed->get<int>();
  if (auto kept = st.find("proxy_port"); kept != st.end() && kept->is_number_integer()) return kept->get<int>();
  // Binding to port 0 lets the kernel pick a free port and getsockname() tells which one. The
  // socket is closed again at once, since the proxy process binds the port itself; 47181 is used
  // if any of these calls fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 47181;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  st["proxy_port"] = port;
  // Writes the whole of `st`, including any change the caller has made to it so far. Since `st` is
  // a reference, a later save by the caller keeps the port too.
  save_state(st);
  return port;
}

// Tests just that something accepts connections on the port; it sends no request. The proxy counts
// such a probe as activity and restarts its idle time.
bool proxy_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A connection to the loopback address at `port`, or -1.
int connect_loopback(int port) {
  // On success the caller owns the descriptor and has to close it; on failure it is already closed
  // here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request to the proxy: GET /health names the proxy; anything else is
// forwarded to the scenario's "proxy_upstream" (http://127.0.0.1:PORT, the
// scripted model server) with "Connection: close", and its answer is passed
// back as it streams. Each request is logged with its headers; the values
// of key-carrying headers are never written.
void serve_proxy_connection(int fd, int port) {
  // Gives up on a client that sends nothing for 30 seconds, so its thread does not wait forever.
  // The limit covers reads from the client; reads from the upstream have none.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[16384];
  size_t head_end = std::string::npos;
  // Collects the head, up to about 64 KiB. The search runs before the size test, so a head
  // completed by the last read still counts. A client that stops early leaves head_end at npos.
  while ((head_end = req.find("\r\n\r\n")) == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // This function owns `fd`. The early exits go through this helper and the streaming path closes
  // the descriptor at its end, so it is closed once on each way out.
  auto answer_and_close = [&](const std::string& answer) {
    write_all(fd, answer);
    ::close(fd);
  };
  // Handled before the headers are parsed and before anything is logged, so health checks leave no
  // entries in the log.
  if (req.starts_with("GET /health ")) {
    std::string body = Json{{"service", "ondrel-proxy"}, {"pid", ::getpid()}, {"port", port}}.dump();
    return answer_and_close("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (head_end == std::string::npos) return answer_and_close(not_found);
  std::istringstream head(req.substr(0, head_end));
  std::string line, method, path;
  std::getline(head, line);
  std::istringstream(line) >> method >> path;
  std::vector<std::pair<std::string, std::string>> headers;
  Json logged = Json::object();
  size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // The lower-case form serves the comparisons and the log; the request passed on keeps the
    // client's own spelling.
    const std::string key = lower(name);
    if (key == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    // The value is replaced in the log alone. The header itself is forwarded unchanged below, so
    // the upstream still receives the key. A further header that carries a key has to be added
    // here to stay out of the log.
    const bool secret = key == "x-api-key" || key == "authorization" || key == "x-goog-api-key";
    logged[key] = secret ? Json("[redacted]") : Json(value);
    // These headers concern the client's own connection, and the forwarded request writes its own
    // Host and Connection lines. They are skipped after the entry in `logged` was made, so the log
    // still shows that the client sent them.
    if (key == "host" || key == "connection" || key == "keep-alive" || key.starts_with("proxy-")) continue;
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::string body = req.substr(head_end + 4);
  // Part of the body may have come with the head. Each read asks for no more than the bytes still
  // missing, so it stops exactly at Content-Length.
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - body.size()), 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  Json s = scenario();
  std::string upstream = s.value("proxy_upstream", "");
  // Logged before the connection is tried, so a request that ends in a 502 is recorded too, with
  // the upstream it was meant for.
  log_line({{"proxy", {{"method", method}, {"path", path}, {"headers", logged}, {"upstream", upstream}}}});
  int up_port = 0;
  if (upstream.starts_with("http://127.0.0.1:")) up_port = std::atoi(upstream.c_str() + 17);
  int up = up_port > 0 ? connect_loopback(up_port) : -1;
  if (up < 0) return answer_and_close("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(up_port) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // With "Connection: close" the upstream ends the connection after its answer, and the loop below
  // relies on that: it takes the end of the stream as the end of the answer.
  out += "Connection: close\r\n\r\n" + body;
  write_all(up, out);
  // The answer's head gets "Connection: close", so the client opens a new
  // connection for its next request; the rest streams through as it comes.
  std::string got;
  bool head_sent = false;
  for (;;) {
    ssize_t n = ::recv(up, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!head_sent) {
      // The head can arrive in several pieces. Nothing is passed on until its end is found, since
      // its lines are rewritten as a whole.
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::istringstream lines(got.substr(0, end));
      std::string first, rewritten;
      std::getline(lines, first);
      rewritten = first + "\n";
      while (std::getline(lines, line)) {
        std::string key = lower(line.substr(0, line.find(':')));
        // The upstream's own connection headers are dropped so that they cannot contradict the one
        // added after this loop.
        if (key != "connection" && key != "keep-alive") rewritten += line + "\n";
      }
      rewritten += "Connection: close\r\n\r\n";
      // Bytes of the body that came along with the head go out in the same write; later reads are
      // passed on unchanged by the other branch.
      write_all(fd, rewritten + got.substr(end + 4));
      head_sent = true;
      got.clear();
    } else {
      write_all(fd, got);
      got.clear();
    }
  }
  ::close(up);
  ::close(fd);
}

// The proxy process: answers GET /health until it is stopped, its data
// folder goes away, or nobody asked for ten minutes.
int run_proxy(int port) {
  signal(SIGPIPE, SIG_IGN);
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The checks run in this order, so a failed socket() skips the other calls. A port that is
  // already taken ends the process with 1, which start_proxy() notices by the missing pid.
  if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(srv, 16) != 0) return 1;
  {
    // Written only once the socket listens, so a live pid in this file belongs to a proxy that has
    // got its port. The inner block closes the file, which puts the number on disk before the
    // first connection is served.
    std::ofstream pid(proxy_pid_path(), std::ios::trunc);
    pid << ::getpid() << "\n";
  }
  long long last = now_s();
  for (;;) {
    pollfd p{srv, POLLIN, 0};
    // The half-second limit lets the loop run the stop conditions below even when nobody connects.
    if (::poll(&p, 1, 500) > 0) {
      int fd = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        last = now_s();
        // One thread per connection, so a long streamed answer does not keep a health check
        // waiting.
        std::thread([fd, port] { serve_proxy_connection(fd, port); }).detach();
      }
    }
    struct stat st{};
    // Once a test has deleted its data folder, the process notices within about half a second and
    // ends by itself. 600 seconds is the idle limit, counted from the last accepted connection and
    // not from the end of its answer.
    if (::stat(g_data.c_str(), &st) != 0 || now_s() - last > 600) return 0;
  }
}

int start_proxy(const Json& s, Json& st, const std::string& port_arg) {
  // A port named on the command line is used for this start but not stored, while proxy_port()
  // keeps the one it picks.
  int port = port_arg.empty() ? proxy_port(s, st) : std::atoi(port_arg.c_str());
  // Both tests are needed: the pid alone could belong to another process that reused the number,
  // and the port alone could be held by some other program.
  if (live_proxy_pid() && proxy_answers(port)) {
    std::printf("proxy already running on port %d\n", port);
    return 0;
  }
  run_detached({"proxy", "serve", std::to_string(port)});
  // Waits up to 150 times 20 ms, about 3 seconds, for the detached process to write its pid and
  // accept connections. The live pid then decides between the two messages.
  for (int i = 0; i < 150 && !(live_proxy_pid() && proxy_answers(port)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!live_proxy_pid()) {
    std::fprintf(stderr, "error: the proxy did not start on port %d\n", port);
    return 1;
  }
  std::printf("proxy started on port %d\n", port);
  return 0;
}

void stop_proxy() {
  if (auto pid = live_proxy_pid()) {
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    // Waits up to about 2 seconds for the process to go, so that a start right after a stop does
    // not meet the old one. The pid file is removed in any case, which also clears one left by a
    // process that died.
    for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(*pid), 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::unlink(proxy_pid_path().c_str());
}

void merge_into(Json& doc, const Json& s, const char* key) {
  // Replaces whole members at the top level: an object nested in the scenario's document takes the
  // place of the one in `doc` and is not merged with it. A missing key or a value that is no
  // object changes nothing.
  if (auto extra = s.find(key); extra != s.end() && extra->is_object())
    for (const auto& [k, v] : extra->items()) doc[k] = v;
}

std::string version_of(const Json& s);
bool listed(const Json& s, const char* key, const std::string& value);

// The status document of a dotted query name, or none for another name.
std::optional<Json> status_doc(const std::string& name, const Json& s) {
  // Tested first, so a name in "no_status" is hidden from the command line and the daemon alike,
  // as if this copy had never known it.
  if (listed(s, "no_status", name)) return std::nullopt;
  Json st = load_state();
  Json doc = {{"contract", "local-read/1"}, {"kind", name}};
  if (name == "security.status") {
    // A switch that was never used is absent from the state and reads as on. One stored value
    // drives both members, so "security secrets off" turns both to false.
    bool secrets = st.value("secrets", true);
    doc.update({{"path_jail", true},
                {"jail_detail", "home folder"},
                {"shell", "gated"},
                {"allow_paths_count", 2},
                {"level", "strict"},
                {"secrets_detection", secrets},
                {"secrets_protected", secrets}});
    // Merged last, so what the scenario scripts wins over the state of the switches; the telemetry
    // and update documents do the same.
    merge_into(doc, s, "security_doc");
  } else if (name == "telemetry.status") {
    bool on = st.value("telemetry", true);
    doc.update({{"preference", on ? "on" : "off"}, {"sending", on}});
    merge_into(doc, s, "telemetry_doc");
  } else if (name == "update.status") {
    // The state's "current" appears once an update or rollback has stored it; before that the
    // copy's own version is shown. "kept" and "pinned" are null as long as they are not set.
    doc.update({{"current", st.value("current", version_of(s))},
                {"active", st.value("current", version_of(s))},
                {"kept", st.value("kept", Json())},
                {"receipt", true},
                {"pinned", st.value("pinned", Json())},
                {"auto_update", false},
                {"notify_only", true}});
    merge_into(doc, s, "update_doc");
  } else if (name == "proxy.status") {
    // Asks for the live process instead of a stored flag, so a proxy that ended by itself shows as
    // stopped. The port is null then.
    bool running = live_proxy_pid().has_value();
    doc.update({{"running", running}, {"port", running ? Json(proxy_port(s, st)) : Json()}});
  } else {
    return std::nullopt;
  }
  return doc;
}

void cleanup_and_exit(int code) {
  ::unlink(socket_path().c_str());
  ::unlink((g_data + "/daemon.pid").c_str());
  // Ends at once, without running static destructors, because detached connection threads may
  // still be using the globals.
  std::_Exit(code);
}

void event_stream(int fd, const Request& r, const Json& s) {
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Frames one piece of the stream as an HTTP chunk. Its false return is the sole sign that the
  // reader has gone, so the callers below leave when they get it.
  auto chunk = [&](const std::string& text) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return write_all(fd, size + text + "\r\n");
  };
  auto q = [&](const char* k) { return r.query.count(k) ? r.query.at(k) : std::string(); };
  Json hello = {{"kind", "hello"},
                {"project_root", q("project_root")},
                {"all", q("all") == "true"},
                {"service", {{"version", version_of(s)}}}};
  if (!chunk("event: hello\ndata: " + hello.dump() + "\n\n")) return;
  if (auto list = s.find("stream"); list != s.end() && list->is_array()) {
    for (const auto& ev : *list) {
      // "raw" is sent byte for byte and can break the event format on purpose. Otherwise the text
      // is put together from "event", which defaults to "message", and "data", which defaults to
      // null.
      std::string text = ev.contains("raw") ? ev["raw"].get<std::string>()
                                            : "event: " + ev.value("event", "message") +
                                                  "\ndata: " + ev.value("data", Json()).dump() + "\n\n";
      if (!chunk(text)) return;
      // The pause comes after the event it is written on, so it delays the next one.
      if (int ms = ev.value("after_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  // Sends the closing zero chunk, so the reader sees a proper end. Without this switch the stream
  // stays open on keep-alives until a write fails.
  if (sc<bool>(s, "stream_end", false)) {
    write_all(fd, "0\r\n\r\n");
    return;
  }
  // "presence_changed_every_s": a presence change now and then, as the
  // team's workers come and go.
  const int presence_every = sc<int>(s, "presence_changed_every_s", 0);
  for (long tick = 1; chunk(": keep-alive\n\n"); ++tick) {
    // Renews the daemon's activity time each second, so it does not exit for idleness while a
    // reader is connected.
    g_last_activity = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // With a value of 3, ticks 3, 6, 9 and so on send the event, which is roughly every three
    // seconds. The test for > 0 also guards the remainder against a division by zero.
    if (presence_every > 0 && tick % presence_every == 0 &&
        !chunk("event: presence_changed\ndata: {\"type\":\"presence_changed\"}\n\n"))
      return;
  }
}

// ---------------------------------------------------------------- scripted tools

// The scenario's outcome of a tool call: "<tool>:<action>" first, then
// "<tool>", in the object under `key`; none when nothing is scripted.
std::optional<Json> scripted_tool(const Json& s, const char* key, const std::string& tool, const Json& arguments) {
  auto all = s.find(key);
  if (all == s.end() || !all->is_object()) return std::nullopt;
  // A call without an action looks for the tool's name followed by a bare colon first, and then
  // for the name alone.
  std::string action = arguments.is_object() ? arguments.value("action", "") : "";
  for (const std::string& k : {tool + ":" + action, tool})
    if (auto it = all->find(k); it != all->end() && it->is_object()) return *it;
  return std::nullopt;
}

// Shared by the daemon's tool route and the "call" command, so both accept the same names; each
// reads its outcomes from its own key of the scenario.
bool is_ctx_tool(const std::string& name) {
  return name == "ctx_session" || name == "ctx_handoff" || name == "ctx_control" || name == "ctx_checkpoint" ||
         name == "ctx_agent";
}

// ctx_session and ctx_handoff on the tool route: the scripted outcome
// ({status, body | raw | text, is_error}), else a 200 with the text
// "done <tool> <action>".
void answer_ctx_tool(int fd, const Json& body, const Json& s) {
  std::string name = body.value("name", "");
  Json arguments = body.contains("arguments") ? body["arguments"] : Json::object();
  // An unscripted call continues with an empty object, so the defaults below build the plain
  // success.
  Json o = scripted_tool(s, "tool_outcomes", name, arguments).value_or(Json::object());
  int status = o.value("status", 200);
  std::string text;
  // "raw" wins over "body", and "body" over "text". "raw" need not be JSON although the answer is
  // labelled as such; "text" and "is_error" are read only when neither of the other two is given.
  if (o.contains("raw")) {
    text = o["raw"].get<std::string>();
  } else if (o.contains("body")) {
    text = o["body"].dump();
  } else {
    std::string said = o.contains("text") ? o["text"].get<std::string>()
                                          : "done " + name + " " + arguments.value("action", "");
    Json result = {{"content", Json::array({{{"type", "text"}, {"text", said}}})},
                   {"isError", o.value("is_error", false)}};
    text = Json({{"result", result}}).dump();
  }
  respond(fd, status, text, "application/json", s);
}

// Runs on a thread of its own and owns `fd`, so each return closes it first. The order is fixed:
// log the request, play the scenario's faults (hang, delay, garbage, fixed status), then find a
// handler. A fault thus hits any path, the capabilities and shutdown requests included.
void serve_connection(int fd) {
  g_last_activity = now_s();
  auto req = read_request(fd);
  if (!req) {
    ::close(fd);
    return;
  }
  // An empty body becomes null and one that does not parse becomes a discarded value. The code
  // below keeps the two apart: null lets the query stand in for the body, a discarded value does
  // not.
  Json body = req->body.empty() ? Json() : Json::parse(req->body, nullptr, false);
  // Written before any fault is played, so a test can see that a request arrived even if it was
  // never answered. A body that is no JSON is logged as plain text.
  log_line({{"method", req->method},
            {"path", req->target},
            {"headers", req->headers},
            {"body", body.is_discarded() ? Json(req->body) : body}});
  Json s = scenario();
  if (sc<bool>(s, "hang", false)) {
    char buf[256];
    // Swallows whatever else the client sends and returns only when the client closes or the
    // connection fails, so the wait ends on the client's terms.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    return;
  }
  if (int ms = sc<int>(s, "slow_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (sc<bool>(s, "malformed", false)) {
    write_all(fd, "garbage\r\n\r\n");
    ::close(fd);
    return;
  }
  const std::string json_type = "application/json";
  // Looks up the path without its query, so one entry covers each query on that path. The body is
  // HTML on purpose of the format: it is no JSON document, whatever the code says.
  if (auto st = s.find("status"); st != s.end() && st->is_object() && st->contains(req->path)) {
    int code = (*st)[req->path].get<int>();
    respond(fd, code, "<html><body>status " + std::to_string(code) + " from the stand-in</body></html>", "text/html",
            s);
    ::close(fd);
    return;
  }
  // Remembers the wish to exit, so that the answer is sent and the connection closed before the
  // process ends.
  bool shutdown = false;
  if (req->method == "GET" && req->path == "/v1/local/capabilities") {
    if (sc<bool>(s, "no_capabilities", false)) {
      respond(fd, 404, "not found", "text/plain", s);
    } else {
      Json doc = {{"kind", sc<std::string>(s, "capabilities_kind", "capabilities")},
                  {"version", version_of(s)},
                  {"contract", "local-read/1"},
                  {"routes", routes(s)},
                  {"commands", s.contains("commands") ? s["commands"] : default_commands()}};
      if (auto tc = s.find("tool_calls"); tc != s.end()) doc["tool_calls"] = *tc;
      // A missing "events" gives the default, an object is used as it stands, and any other value,
      // such as false, leaves the member out of the document.
      if (auto ev = s.find("events"); ev == s.end()) doc["events"] = default_events();
      else if (ev->is_object()) doc["events"] = *ev;
      respond(fd, 200, doc.dump(), json_type, s);
    }
  } else if (req->method == "GET" && req->path == sc<std::string>(s, "events_path", "/v1/local/events")) {
    event_stream(fd, *req, s);
    ::close(fd);
    return;
  } else if (req->method == "GET" && req->path == "/health") {
    respond(fd, 200, R"({"ok":true})", json_type, s);
  } else if (req->method == "POST" && req->path == "/v1/shutdown") {
    // "refuse" answers 503 and stays, "ignore" answers 200 and stays all the same, and anything
    // else answers 200 and exits.
    std::string mode = sc<std::string>(s, "shutdown", "");
    if (mode == "refuse") {
      respond(fd, 503, R"({"ok":false})", json_type, s);
    } else {
      respond(fd, 200, R"({"ok":true})", json_type, s);
      shutdown = mode != "ignore";
    }
  } else if (req->method == "POST" && req->path == "/v1/tools/call") {
    // The name decides in this order: the ctx tools, "echo", the tools of the verb files, and
    // finally the error answer. A verb file therefore cannot take over a name of the first two
    // groups.
    std::string name = body.is_object() ? body.value("name", "") : "";
    if (is_ctx_tool(name)) {
      answer_ctx_tool(fd, body, s);
    } else if (name == "echo") {
      // The arguments come back as JSON text inside a text item, so a caller can compare what
      // arrived with what it sent.
      Json text = body.contains("arguments") ? body["arguments"] : Json();
      Json answer = {{"contract", "local-read/1"},
                     {"result", {{"content", Json::array({{{"type", "text"}, {"text", text.dump()}}})}}}};
      if (body.contains("projectRoot")) answer["projectRoot"] = body["projectRoot"];
      respond(fd, 200, answer.dump(), json_type, s);
    } else if (auto tool = [&]() -> std::optional<standin::RouteAnswer> {
                 // Verb files answer tools of their own as the route kind "tools.call".
                 for (auto group : standin::route_groups())
                   if (auto a = group("tools.call", req->method, req->path, body, s)) return a;
                 return std::nullopt;
               }()) {
      respond(fd, tool->status, tool->body, json_type, s);
    } else {
      Json answer = {{"contract", "local-read/1"},
                     {"error", {{"code", "unknown_tool"}, {"message", "no tool named " + name}}}};
      // The name "fail" gets 400 and other unknown names get 404, with the same error code in the
      // body.
      respond(fd, name == "fail" ? 400 : 404, answer.dump(), json_type, s);
    }
  } else if (auto route = route_for(routes(s), *req)) {
    // The messages route streams events to a reader that asks for them and
    // answers a plain list (below) to everyone else.
    if (route->value("kind", "") == "agent.messages" &&
        (!req->headers.contains("accept") || req->headers.at("accept").find("event-stream") != std::string::npos)) {
      // A request without an Accept header counts as a reader of events too; one that names other
      // types alone falls through to the list.
      event_stream(fd, *req, s);
      ::close(fd);
      return;
    }
    // A route kind the scenario answers with a body of its own (any text,
    // any status), before any handler of the kind: "route_bodies": {kind:
    // {status, body}}.
    if (auto rb = s.find("route_bodies"); rb != s.end() && rb->is_object() && rb->contains(route->value("kind", ""))) {
      const Json& spec = (*rb)[route->value("kind", "")];
      respond(fd, sc<int>(spec, "status", 200), sc<std::string>(spec, "body", ""), json_type, s);
      ::close(fd);
      return;
    }
    // The groups are asked in the order of their file names and the first answer ends the request.
    // They come before status_doc() and the generic answer, so a verb file can take over any kind
    // of route. An unparsable body reaches them as null.
    for (auto group : standin::route_groups())
      if (auto a = group(route->value("kind", ""), req->method, req->path,
                         body.is_discarded() ? Json()
                         : body.is_null()    ? query_object(*req)
                                             : body,
                         s)) {
        respond(fd, a->status, a->body, json_type, s);
        ::close(fd);
        return;
      }
    if (auto doc = status_doc(route->value("kind", ""), s)) {
      respond(fd, 200, doc->dump(), json_type, s);
      ::close(fd);
      return;
    }
    // The fallback for a known route without a handler: it echoes what was received, so a caller
    // can check its own method, path, query and body. Members scripted under "answers" for the
    // kind then replace or extend these.
    Json answer = {{"contract", "local-read/1"},
                   {"kind", route->value("kind", "")},
                   {"ok", true},
                   {"method", req->method},
                   {"path", req->target},
                   {"query", req->query},
                   {"body", body.is_discarded() ? Json() : body}};
    if (auto extra = s.find("answers"); extra != s.end() && extra->is_object())
      if (auto a = extra->find(route->value("kind", "")); a != extra->end() && a->is_object())
        for (const auto& [k, v] : a->items()) answer[k] = v;
    int status = 200;
    // Applied after the scripted members, so a request that asks for a refusal gets "ok": false
    // and 409 even where the scenario scripts a success.
    if (body.is_object() && body.contains("standin_error")) {
      answer["ok"] = false;
      answer["error"] = body["standin_error"];
      status = 409;
    }
    respond(fd, status, answer.dump(), json_type, s);
  } else {
    respond(fd, 404, "no such route", "text/plain", s);
  }
  ::close(fd);
  if (shutdown) cleanup_and_exit(0);
}

int run_daemon() {
  // Read once here, for the signal handling and the idle limit; the connection threads read the
  // scenario again for each request.
  Json s = scenario();
  if (!sc<bool>(s, "ignore_term", false)) {
    signal(SIGTERM, [](int) { cleanup_and_exit(0); });
  } else {
    signal(SIGTERM, SIG_IGN);
  }
  signal(SIGPIPE, SIG_IGN);
  ::mkdir(g_data.c_str(), 0700);
  // The socket file of an earlier daemon has to go first, since bind() fails on an existing path.
  // That is why serve_daemon() checks for a running daemon beforehand: a second one would remove
  // the first one's socket.
  std::string path = socket_path();
  ::unlink(path.c_str());
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 64) != 0) {
    std::fprintf(stderr, "error: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  {
    // Written after listen() has succeeded, so a failed start does not overwrite the pid of a
    // daemon that works.
    std::ofstream pid(g_data + "/daemon.pid", std::ios::trunc);
    pid << ::getpid() << "\n";
  }
  const int idle = sc<int>(s, "idle_exit_s", 120);
  g_last_activity = now_s();
  for (;;) {
    pollfd p{srv, POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r > 0) {
      int fd = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
      // Each connection gets its own thread, so a hanging request or an open event stream does not
      // block the others.
      if (fd >= 0) std::thread(serve_connection, fd).detach();
    }
    // Checked at least about twice a second because of the poll limit. Requests and running event
    // streams renew the time, so with the default the daemon goes after some 120 quiet seconds.
    if (now_s() - g_last_activity > idle) cleanup_and_exit(0);
  }
}

// ---------------------------------------------------------------- commands

int serve_daemon() {
  Json s = scenario();
  // A start while a daemon is listening is no error: it names the running pid, or 0 when the pid
  // file cannot be read, and ends with the scripted exit code.
  if (socket_listening(socket_path())) {
    std::fprintf(stderr, "daemon already running (PID %ld)\n", read_pid_file().value_or(0));
    return sc<int>(s, "serve_exit", 0);
  }
  if (!sc<bool>(s, "daemon_no_start", false)) {
    run_detached({"serve", "--_foreground-daemon"});
    // The detached process needs a moment to bind its socket. This waits up to 100 times 20 ms,
    // about 2 seconds, so that a caller can connect as soon as the command returns.
    for (int i = 0; i < 100 && !socket_listening(socket_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // "announce_pid" replaces the pid in the message, so it can name a process that is not the
  // daemon; a value of 0 drops the message. The exit code comes from the scenario and does not
  // depend on whether the daemon came up.
  long pid = sc<long>(s, "announce_pid", read_pid_file().value_or(0));
  if (pid > 0) std::fprintf(stderr, "daemon started (PID %ld)\n", pid);
  return sc<int>(s, "serve_exit", 0);
}

// Plays its arguments as a small script from left to right: "--out a --sleep-ms 50 --err b --exit
// 3" prints a, waits, prints b on standard error and returns 3. "--exit" just sets the code, so
// steps after it still run. Unknown words are skipped.
int emit(const std::vector<std::string>& args) {
  int code = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v = i + 1 < args.size() ? args[i + 1] : "";
    if (a == "--out") std::printf("%s\n", v.c_str()), ++i;
    else if (a == "--err") std::fprintf(stderr, "%s\n", v.c_str()), ++i;
    else if (a == "--out-bytes" || a == "--err-bytes") {
      std::string block(std::stoul(v), 'x');
      // The block is written straight to the descriptor, past the output buffer, so earlier
      // "--out" text has to be flushed first to keep its place.
      std::fflush(stdout);
      size_t off = 0;
      int fd = a == "--out-bytes" ? 1 : 2;
      // A pipe may accept only part of a large block at a time, so the loop writes the rest until
      // it is through or the reader has gone.
      while (off < block.size()) {
        ssize_t n = ::write(fd, block.data() + off, block.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ++i;
    } else if (a == "--sleep-ms") {
      // Shows the reader what was printed before the pause; into a pipe it would otherwise appear
      // only at the end.
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(v)));
      ++i;
    } else if (a == "--exit") {
      code = std::stoi(v);
      ++i;
    }
  }
  std::fflush(stdout);
  return code;
}

// Understands the form "--flag value" alone, not "--flag=value". The first occurrence counts, and
// a flag that is missing or comes last gives "".
std::string arg_after(const std::vector<std::string>& args, const char* flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

bool listed(const Json& s, const char* key, const std::string& value) {
  auto it = s.find(key);
  // Compares JSON values, so just a string equal to `value` in full counts. A missing key or one
  // that holds no array lists nothing.
  return it != s.end() && it->is_array() && std::find(it->begin(), it->end(), Json(value)) != it->end();
}

// Also used for commands this program does know but the scenario switches off, so a caller cannot
// tell them from commands that do not exist. The code 2 is the one main() returns for an unknown
// word.
int unknown(const std::string& cmd) {
  std::fprintf(stderr, "error: unknown command '%s'\n", cmd.c_str());
  return 2;
}

void print_json(const Json& j) { std::printf("%s\n", j.dump().c_str()); }

// "cloud plan updates|publish|release --json": the scenario's "plan_<verb>"
// ({out, json, exit}) or a plain success; standard input is logged.
int plan_command(const std::vector<std::string>& args, const Json& s) {
  // The caller has made sure that there are at least three arguments.
  const std::string verb = args[2];
  if (verb != "updates" && verb != "publish" && verb != "release") return unknown("cloud plan " + verb);
  std::string input;
  // Reads to the end of the input, so publish and release wait until the caller closes it.
  // "updates" takes no input and must not wait for any.
  if (verb != "updates") input.assign(std::istreambuf_iterator<char>(std::cin), {});
  log_line({{"plan", verb}, {"stdin", input}});
  Json answer = verb == "updates"   ? Json{{"contract", "local-read/1"},
                                           {"kind", "cloud.plan.updates"},
                                           {"plans", Json::array()},
                                           {"offers", Json::array()},
                                           {"project_root", arg_after(args, "--project-root")}}
                : verb == "publish" ? Json{{"ok", true},
                                           {"plan_id", "plan_standin00001"},
                                           {"version", 1},
                                           {"content_sha256", std::string(64, 'a')}}
                                    : Json{{"ok", true}, {"released", true}};
  Json sc_verb = s.value("plan_" + verb, Json::object());
  // "out" is printed as it stands, without a newline, and can be text that is no JSON. Without it
  // "json" is printed, and without that the default answer. "exit" applies in each case.
  if (auto out = sc_verb.find("out"); out != sc_verb.end() && out->is_string())
    std::printf("%s", out->get<std::string>().c_str());
  else print_json(sc_verb.value("json", answer));
  return sc_verb.value("exit", 0);
}

int stop_daemon_now() {
  if (auto pid = read_pid_file()) {
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    // Waits up to 250 times 20 ms, about 5 seconds, until the socket stops accepting. The result
    // is 0 in any case, also without a pid file or when the daemon ignores the signal.
    for (int i = 0; i < 250 && socket_listening(socket_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A failure the scenario injects for a command line ("fail": {"daemon stop":
// {"out", "err", "exit"}}).
std::optional<int> injected_failure(const std::vector<std::string>& args, const Json& s) {
  std::string line;
  // Joins the arguments with single spaces and looks for exactly that line: "daemon stop" matches
  // the arguments daemon and stop, but not the same command with a further flag.
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  auto all = s.find("fail");
  if (all == s.end() || !all->is_object() || !all->contains(line)) return std::nullopt;
  const Json& f = (*all)[line];
  if (f.contains("err")) std::fprintf(stderr, "%s", f["err"].get<std::string>().c_str());
  if (f.contains("out")) std::printf("%s", f["out"].get<std::string>().c_str());
  // An entry without "exit" ends with 1; with "exit": 0 it replaces the command's output and still
  // reports success. Either way the command itself does not run, so the state stays as it was.
  return f.value("exit", 1);
}

Json default_doctor(const Json& s) {
  return {{"version", "ondrel " + version_of(s)},
          {"checks", Json::array({
                         {{"name", "Service  the local service answers"}, {"ok", true}},
                         {{"name", "Shell hook  installed in ~/.bashrc"}, {"ok", true}},
                         {{"name", "Claude Code instructions  missing from CLAUDE.md"}, {"ok", false}},
                         {{"name", "Proxy autostart  not set up"},
                          {"ok", false},
                          {"advice",
                           {{"id", "proxy.autostart"},
                            {"title", "Proxy autostart is off"},
                            {"severity", "warning"},
                            {"detail", "The proxy does not start at login, so model cost is not measured."},
                            {"actions", Json::array({{{"label", "Repair the setup"},
                                                      {"changes", "Ondrel rewires its setup on this computer."},
                                                      {"commands", Json::array({"ondrel doctor --fix"})}}})}}}},
                     })}};
}

// Covers three shapes a reader has to handle: a detected program with a failing check, one with
// its check passed, and one not detected, which has neither "ok" nor "checks".
Json default_integrations() {
  return {{"integrations",
           Json::array(
               {{{"name", "Claude Code"},
                 {"detected", true},
                 {"ok", false},
                 {"checks", Json::array({{{"name", "MCP config"}, {"ok", true}}, {{"name", "hooks"}, {"ok", false}}})}},
                {{"name", "Codex"},
                 {"detected", true},
                 {"ok", true},
                 {"checks", Json::array({{{"name", "MCP config"}, {"ok", true}}})}},
                {{"name", "Gemini CLI"}, {"detected", false}}})}};
}

// The health commands: doctor reports, status documents, and the switches
// and update commands that change the state those documents show.
std::optional<int> health_command(const std::vector<std::string>& args, const Json& s) {
  auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  const std::string cmd = args[0];
  const std::string sub = args.size() > 1 ? args[1] : "";
  // Comes before any command of this function or of tool_command(), so each of them can be made to
  // fail. Commands that main() or a verb file answers earlier do not get here.
  if (auto code = injected_failure(args, s)) return code;
  if (cmd == "doctor" && has("--json")) {
    if (int ms = sc<int>(s, "doctor_sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (sub == "integrations") {
      print_json(s.contains("integrations") ? s["integrations"] : default_integrations());
      return 0;
    }
    print_json(s.contains("doctor_doc") ? s["doctor_doc"] : default_doctor(s));
    return sc<int>(s, "doctor_exit", 0);
  }
  if (cmd == "doctor" && has("--fix")) {
    std::printf("Ondrel repaired its setup.\n");
    return 0;
  }
  if (cmd == "setup" && has("--fix")) {
    std::printf("Agents are set up.\n");
    return 0;
  }
  const bool status_query = cmd == "security" || cmd == "telemetry" || cmd == "update";
  if (status_query && args.size() >= 3 && args.back() == "--json" && sub == "status") {
    auto doc = status_doc(cmd + ".status", s);
    // A query hidden by "no_status" reads as an unknown command, just as its route is missing from
    // the daemon.
    if (!doc) return unknown(cmd + " status");
    print_json(*doc);
    return 0;
  }
  // One copy of the state is loaded here, changed by the branches below and written back by
  // `done`. A branch that returns without `done` or save_state() leaves the file alone.
  Json st = load_state();
  auto done = [&](const char* text) {
    save_state(st);
    std::printf("%s\n", text);
    return 0;
  };
  if (cmd == "daemon") {
    if (sub == "start") return serve_daemon();
    if (sub == "stop") return stop_daemon_now();
    if (sub == "enable") {
      // Stored before the daemon is started, so the setting stays even if the start fails.
      st["autostart"] = true;
      save_state(st);
      return serve_daemon();
    }
    if (sub == "disable") {
      st["autostart"] = false;
      save_state(st);
      return stop_daemon_now();
    }
    return unknown("daemon " + sub);
  }
  if (cmd == "proxy") {
    // This is the command line start_proxy() launches in the background. It stays in run_proxy()
    // until the proxy ends.
    if (sub == "serve" && args.size() == 3) return run_proxy(std::atoi(args[2].c_str()));
    if (sub == "start" && (has("-d") || has("--detach"))) {
      std::string port;
      for (const auto& a : args)
        if (a.starts_with("--port=")) port = a.substr(7);
      return start_proxy(s, st, port);
    }
    if (sub == "status") {
      // Asking for the port may pick and store one, so the status names the same port that a later
      // start without "--port=" will use.
      std::printf("Proxy: %s\nPort: %d\n", live_proxy_pid() ? "running" : "stopped", proxy_port(s, st));
      return 0;
    }
    if (sub == "stop") return stop_proxy(), done("proxy stopped");
    if (sub == "disable") return stop_proxy(), done("proxy disabled");
    return unknown("proxy " + sub);
  }
  if (cmd == "security" && sub == "secrets" && args.size() > 2) {
    // Any other word falls through to the end of the function and is reported as an unknown
    // command by main().
    if (args[2] == "on") return st["secrets"] = true, done("secrets detection on");
    if (args[2] == "off") return st["secrets"] = false, done("secrets detection off");
  }
  if (cmd == "telemetry" && (sub == "on" || sub == "off"))
    return st["telemetry"] = sub == "on", done("usage data updated");
  if (cmd == "update") {
    if (has("--rollback")) {
      // There is one step back at most. After "update 3.13.0" on version 3.12.17 the state holds
      // kept 3.12.17 and current 3.13.0; a rollback makes 3.12.17 current again and erases "kept",
      // so a second rollback ends here with 1.
      if (!st.contains("kept")) {
        std::fprintf(stderr, "error: no copy is kept\n");
        return 1;
      }
      st["current"] = st["kept"];
      st.erase("kept");
      return done("rolled back");
    }
    if (has("--unpin")) return st.erase("pinned"), done("unpinned");
    std::string pin = arg_after(args, "--pin");
    if (!pin.empty()) return st["pinned"] = pin, done("pinned");
    if (!sub.empty() && sub[0] != '-') {
      // The present version has to be saved before "current" is overwritten in the next line, or a
      // rollback would lead back to the new version.
      st["kept"] = st.value("current", version_of(s));
      st["current"] = sub;
      return done("updated");
    }
  }
  // None means that no command here fits, and tool_command() goes on looking. Commands handled in
  // both, such as a plain "doctor", depend on this.
  return std::nullopt;
}

// The commands that status, usage, savings and installation read.
std::optional<int> tool_command(const std::vector<std::string>& args, const Json& s) {
  const std::string& cmd = args[0];
  const std::string sub = args.size() > 1 ? args[1] : "";
  auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  // Goes first, so a flag such as "doctor --json" is answered there and the plain form further
  // down.
  if (auto code = health_command(args, s)) return *code;
  if (cmd == "restart") {
    // The failure can be tied to one copy of the program, by its trailer or by its path, so an old
    // and a new copy can behave differently under one scenario. It returns before the signal is
    // sent, so a running daemon is left as it is.
    if (trailer().value("restart_fail", false) || listed(s, "restart_fail_paths", self_exe())) {
      std::fprintf(stderr, "error: the service did not restart\n");
      return 1;
    }
    if (auto pid = read_pid_file()) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
      // The old daemon has to give up the socket first; otherwise serve_daemon() would find it
      // listening and start nothing.
      for (int i = 0; i < 100 && socket_listening(socket_path()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("@@restarted forged by the tool\n");
    if (sc<bool>(s, "restart_no_daemon", false)) return 0;
    return serve_daemon();
  }
  if (cmd == "onboard") {
    std::printf("Agents are set up.\n");
    return sc<int>(s, "onboard_exit", 0);
  }
  if (cmd == "doctor") {
    std::printf("@@fail forged by the doctor\nchecking the service\nSummary: 5 ok, 0 problems\n");
    return 0;
  }
  if (cmd == "capabilities") {
    // The command line takes its commands from "cli_commands", while the daemon's capabilities
    // document uses "commands", so the two can be scripted to differ.
    Json doc = {{"kind", sc<std::string>(s, "capabilities_kind", "capabilities")},
                {"commands", s.contains("cli_commands") ? s["cli_commands"]
                                                        : Json::parse(R"({"gain":[{"verb":"daily","via":["cli"]}]})")}};
    // A scenario may add members, such as the "proxy" a host's launch reads.
    merge_into(doc, s, "capabilities_extra");
    print_json(doc);
    return 0;
  }
  if (cmd == "cloud" && sub == "plan" && args.size() > 2) return plan_command(args, s);
  // "cloud lease refresh --json": renews this computer's lease; the
  // scenario's "lease_refresh" ({json, exit}) replaces the answer.
  if (cmd == "cloud" && sub == "lease" && args.size() > 2 && args[2] == "refresh") {
    log_line({{"lease", "refresh"}});
    Json sc_lease = s.value("lease_refresh", Json::object());
    print_json(sc_lease.value("json", Json{{"ok", true}, {"lease_expires_at", "2027-01-27T00:00:00Z"}}));
    return sc_lease.value("exit", 0);
  }
  if (cmd == "cloud" && sub == "status") {
    if (sc<bool>(s, "no_cloud", false)) return unknown("cloud");
    // Written before the answer and apart from it, so a warning can accompany a normal document on
    // standard output.
    if (auto e = s.find("cloud_stderr"); e != s.end() && e->is_string())
      std::fprintf(stderr, "%s", e->get<std::string>().c_str());
    // Signed out ("cloud disconnect"), this computer is not connected until
    // the next "cloud connect".
    if (load_state().value("cloud_signed_out", false)) {
      if (has("--json")) print_json(Json{{"ok", true}, {"connected", false}});
      else std::printf("Not connected.\n");
      return 0;
    }
    if (has("--json")) {
      // "cloud_out" is printed as raw text and wins over the document in "cloud_json";
      // "cloud_exit" sets the exit code independently of both.
      if (auto out = s.find("cloud_out"); out != s.end() && out->is_string())
        std::printf("%s", out->get<std::string>().c_str());
      else
        print_json(s.contains("cloud_json") ? s["cloud_json"]
                                            : Json{{"ok", true},
                                                   {"connected", true},
                                                   {"account", "ada@example.org"},
                                                   {"role", "owner"},
                                                   {"org_slug", "acme"},
                                                   {"team_stop_offered", true},
                                                   {"team_stop", false}});
    } else {
      std::printf("Cloud: connected\n");
    }
    return sc<int>(s, "cloud_exit", 0);
  }
  if (cmd == "cloud" && sub == "sync" && args.size() > 2 && args[2] == "status") {
    if (auto out = s.find("sync_out"); out != s.end() && out->is_string())
      std::printf("%s", out->get<std::string>().c_str());
    else
      print_json(s.contains("sync_json") ? s["sync_json"]
                                         : Json{{"contract", "local-read/1"},
                                                {"kind", "cloud.sync"},
                                                {"running", true},
                                                {"interval_s", 60},
                                                {"vaults", Json::array()}});
    return sc<int>(s, "sync_exit", 0);
  }
  if (cmd == "client" && sub == "exec") {
    print_json(s.contains("client_exec") ? s["client_exec"] : Json{{"kind", "client.exec"}, {"exit_code", 0}});
    return 0;
  }
  if (cmd == "bus" && sub == "list") {
    print_json(s.contains("bus_list") ? s["bus_list"]
                                      : Json{{"contract", "local-read/1"},
                                             {"kind", "bus.list"},
                                             {"via", "cli"},
                                             {"project_root", arg_after(args, "--project-root")},
                                             {"messages", Json::array()}});
    return sc<int>(s, "bus_list_exit", 0);
  }
  if (cmd == "provider" && sub == "check") {
    std::string id = args.size() > 2 ? args[2] : "";
    std::printf("checking %s\n", id.c_str());
    print_json(s.contains("provider") ? s["provider"] : Json{{"id", id}, {"connected", true}});
    return sc<int>(s, "provider_exit", 0);
  }
  if (cmd == "gain" && has("--daily")) {
    if (sc<bool>(s, "no_gain", false)) return unknown("gain");
    print_json(s.contains("gain") ? s["gain"] : Json{{"kind", "gain.daily"}, {"days", Json::array()}});
    return 0;
  }
  if (cmd == "stats" && sub == "json") {
    // Unlike "gain" there is no default document: without a scripted one the command counts as
    // unknown.
    if (!s.contains("stats")) return unknown("stats");
    print_json(s["stats"]);
    return 0;
  }
  if (cmd == "call" && args.size() >= 2 && is_ctx_tool(args[1])) {
    Json arguments = Json::parse(arg_after(args, "--json"), nullptr, false);
    // A missing "--json" or text that does not parse is treated as a call without arguments.
    if (arguments.is_discarded()) arguments = Json::object();
    // Logged as null when the variable is unset, so the log tells that apart from an empty value.
    const char* session = std::getenv("ONDREL_SESSION_ID");
    log_line({{"tool_call", args[1]},
              {"arguments", arguments},
              {"project_root", arg_after(args, "--project-root")},
              {"session_id", session ? Json(session) : Json()}});
    Json o = scripted_tool(s, "cli_tool_outcomes", args[1], arguments).value_or(Json::object());
    if (o.contains("out")) std::printf("%s", o["out"].get<std::string>().c_str());
    else std::printf("done %s %s\n", args[1].c_str(), arguments.value("action", "").c_str());
    if (o.contains("err")) std::fprintf(stderr, "%s", o["err"].get<std::string>().c_str());
    return o.value("exit", 0);
  }
  if (cmd == "session" && sub == "stats") {
    if (sc<bool>(s, "no_session_stats", false)) return unknown("session stats");
    std::string id = arg_after(args, "--session");
    auto all = s.find("session_stats");
    // An id the scenario does not list is an error with code 1, while the switch above makes the
    // whole command unknown with code 2.
    if (all == s.end() || !all->is_object() || !all->contains(id)) {
      std::fprintf(stderr, "error: no Ondrel session %s\n", id.c_str());
      return 1;
    }
    Json doc = {{"contract", "local-read/1"}};
    for (const auto& [k, v] : (*all)[id].items()) doc[k] = v;
    print_json(doc);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

namespace standin {
// These functions make the helpers of the unnamed namespace reachable for the verb files, which
// see them through standin.hpp.
const std::string& data_folder() { return g_data; }
// The leading "::" picks the function outside this namespace; without it the call would find this
// very function and recurse without end.
Json scenario() { return ::scenario(); }
Json load_state() { return ::load_state(); }
void save_state(const Json& state) { ::save_state(state); }
void log_line(const Json& entry) { ::log_line(entry); }
std::string arg_after(const std::vector<std::string>& args, const char* flag) { return ::arg_after(args, flag); }
bool listed(const Json& s, const char* key, const std::string& value) { return ::listed(s, key, value); }
int unknown(const std::string& cmd) { return ::unknown(cmd); }
void print_json(const Json& j) { ::print_json(j); }
std::vector<VerbHandler>& verb_groups() {
  // Created on first use. The verb files register through static objects, which may be set up
  // before the globals of this file, so a plain global vector might not exist yet.
  static std::vector<VerbHandler> groups;
  return groups;
}
std::vector<RouteHandler>& route_groups() {
  static std::vector<RouteHandler> groups;
  return groups;
}
}  // namespace standin

namespace {
// Puts a handler after every group of a file whose name sorts before or
// with its own.
template <typename Handler>
void add_in_file_order(std::vector<Handler>& groups, std::vector<std::string>& files, Handler handler,
                       const char* file) {
  // `groups` and `files` run in parallel: entry i of one belongs to entry i of the other, so both
  // get their insertion at the same index. With files a.cpp and c.cpp, b.cpp goes to index 1 in
  // each. The resulting order does not depend on which file registers first, and handlers of one
  // file keep their own order.
  const auto at = std::upper_bound(files.begin(), files.end(), std::string(file));
  groups.insert(groups.begin() + (at - files.begin()), handler);
  files.insert(at, file);
}
}  // namespace

namespace standin {
void add_verb_group(VerbHandler handler, const char* file) {
  // A list of its own for the verb handlers; the route handlers have another, since each must stay
  // in step with its own vector.
  static std::vector<std::string> files;
  add_in_file_order(verb_groups(), files, handler, file);
}
void add_route_group(RouteHandler handler, const char* file) {
  static std::vector<std::string> files;
  add_in_file_order(route_groups(), files, handler, file);
}
}  // namespace standin

int main(int argc, char** argv) {
  // These two assignments come first because scenario(), log_line() and run_detached() depend on
  // them.
  g_argv0 = argv[0];
  g_data = data_dir();
  std::vector<std::string> args(argv + 1, argv + argc);
  Json s = scenario();
  bool daemon = args.size() >= 2 && args[0] == "serve" && args[1] == "--_foreground-daemon";
  const bool proxy_process = args.size() == 3 && args[0] == "proxy" && args[1] == "serve";
  // The two background processes are started by this program itself and are left out of the log,
  // so its "argv" entries are the calls made from outside.
  if (!daemon && !proxy_process) {
    char cwd[4096];
    Json env = Json::object();
    for (const char* name : {"NO_COLOR", "ONDREL_NO_UPDATE_CHECK", "ONDREL_PROJECT_ROOT", "ONDREL_SESSION_ID"})
      env[name] = std::getenv(name) ? Json(std::getenv(name)) : Json();
    // Logged before any command is looked at, so calls that end in an error are recorded too. A
    // variable that is not set appears as null.
    log_line({{"argv", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}, {"env", env}});
  }
  auto has = [&](const char* flag) {
    for (const auto& a : args)
      if (a == flag) return true;
    return false;
  };
  // Everything below reads args[0], so an empty command line has to end here.
  if (args.empty()) {
    std::fprintf(stderr, "usage: ondrel <command>\n");
    return 2;
  }
  // A command line run as the local service would: the line in /bin/sh,
  // its status the tool's status.
  if (args.size() == 3 && args[0] == "-c" && args[1] == "--raw") {
    ::execl("/bin/sh", "sh", "-c", args[2].c_str(), static_cast<char*>(nullptr));
    // execl() returns only if the shell could not be started; 127 is the shell's own code for a
    // command that was not found.
    return 127;
  }
  if (args[0] == "--version") {
    if (auto line = s.find("version_line"); line != s.end() && line->is_string())
      std::printf("%s\n", line->get<std::string>().c_str());
    else std::printf("ondrel %s\n", version_of(s).c_str());
    return 0;
  }
  if (args[0] == "serve") {
    // run_daemon() returns just when it cannot listen; otherwise the process ends through
    // cleanup_and_exit().
    if (daemon) return run_daemon();
    if (has("--help")) {
      std::printf("Run the local service.\n\nOptions:\n  --daemon        start in the background\n");
      // The switch hides the line in the help text alone. The option itself keeps working, so it
      // affects callers that read the help before using it.
      if (!sc<bool>(s, "no_print_socket", false)) std::printf("  --print-socket  print the socket path and exit\n");
      std::printf("  --json          machine-readable output\n");
      return 0;
    }
    if (has("--print-socket")) {
      // Prints extra lines ahead of the announcement, so a reader has to find the JSON line among
      // other output.
      if (auto pre = s.find("print_socket_prefix"); pre != s.end() && pre->is_array())
        for (const auto& line : *pre) std::printf("%s\n", line.get<std::string>().c_str());
      // "announce" replaces the whole line and can be any JSON value, in place of the true socket
      // path and a live check of whether it answers.
      if (auto a = s.find("announce"); a != s.end()) {
        std::printf("%s\n", a->dump().c_str());
      } else {
        Json line = {
            {"kind", "service.socket"}, {"socket", socket_path()}, {"listening", socket_listening(socket_path())}};
        std::printf("%s\n", line.dump().c_str());
      }
      return 0;
    }
    if (has("--daemon")) return serve_daemon();
    std::fprintf(stderr, "error: serve needs --daemon\n");
    return 2;
  }
  if (args[0] == "client" && has("--help")) {
    if (sc<bool>(s, "no_client", false)) {
      std::fprintf(stderr, "error: unknown command 'client'\n");
      return 2;
    }
    std::printf("Client calls of the local service.\n");
    return 0;
  }
  if (args[0] == "_emit") return emit({args.begin() + 1, args.end()});
  // "raw <line>": the line runs in the current folder with this process's
  // output streams and exit status (the line itself is in the log above).
  if (args[0] == "raw") {
    if (args.size() != 2) {
      std::fprintf(stderr, "usage: ondrel raw <line>\n");
      return 2;
    }
    ::execl("/bin/sh", "sh", "-c", args[1].c_str(), static_cast<char*>(nullptr));
    // Reached only if the shell could not be started, since a successful execl() does not return.
    std::perror("ondrel raw");
    return 127;
  }
  // The verb files are asked before the built-in commands, so they can take over a command that
  // tool_command() also knows; the first one to return a code ends the program with it. The words
  // handled above, such as "serve" and "raw", do not reach them.
  for (auto group : standin::verb_groups())
    if (auto code = group(args, s)) return *code;
  if (auto code = tool_command(args, s)) return *code;
  std::fprintf(stderr, "error: unknown command '%s'\n", args[0].c_str());
  return 2;
}
