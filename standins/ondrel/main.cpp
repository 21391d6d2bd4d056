// Stand-in for the companion tool `ondrel` and its daemon (tests only). See
// README.md for its commands, scenario switches and log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDefaultVersion = "3.12.17";

std::string g_argv0;
std::string g_data;
std::atomic<long long> g_last_activity{0};

long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string data_dir() {
  if (const char* d = std::getenv("ONDREL_DATA_DIR"); d && !trim(d).empty()) return trim(d);
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.ondrel";
}

std::string socket_path() { return g_data + "/daemon.sock"; }

Json scenario() {
  std::ifstream in(g_data + "/standin-scenario.json");
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

template <class T>
T sc(const Json& s, const char* key, T fallback) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (...) {
    return fallback;
  }
}

std::mutex g_log_mu;
void log_line(const Json& entry) {
  std::lock_guard lk(g_log_mu);
  ::mkdir(g_data.c_str(), 0700);
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  int fd = ::open((g_data + "/standin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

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

std::optional<long> read_pid_file() {
  std::ifstream in(g_data + "/daemon.pid");
  long pid = 0;
  if (in >> pid && pid > 1) return pid;
  return std::nullopt;
}

// ---------------------------------------------------------------- HTTP

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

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
  std::string framing = ::sc<std::string>(sc, "framing", "length");
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                     "\r\nConnection: close\r\n";
  if (framing == "chunked") {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string out = head;
    // Two chunks, the first with an extension, to exercise the reader.
    size_t half = body.size() / 2;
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
    write_all(fd, head + "\r\n" + body);
  } else {
    write_all(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

struct Request {
  std::string method, target, path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string body;
};

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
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
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = trim(line.substr(colon + 1));
  }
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
    while (i <= qs.size()) {
      size_t amp = qs.find('&', i);
      if (amp == std::string::npos) amp = qs.size();
      std::string pair = qs.substr(i, amp - i);
      auto eq = pair.find('=');
      if (!pair.empty()) r.query[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
      i = amp + 1;
    }
  }
  return r;
}

Json default_routes() {
  return Json::parse(R"([
    {"kind":"agent.post","method":"POST","path":"/v1/local/agent/post","params":["project_root"],"project":true},
    {"kind":"bus.claim","method":"POST","path":"/v1/local/bus/claim","params":["project_root"]},
    {"kind":"bus.release","method":"POST","path":"/v1/local/bus/release"},
    {"kind":"knowledge.removed","method":"POST","path":"/v1/local/knowledge/removed","params":["project_root"],"project":true},
    {"kind":"cloud.status","method":"GET","path":"/v1/local/cloud/status","params":["project_root"]},
    {"kind":"decisions.list","method":"GET","path":"/v1/local/decisions","params":["project_root","all","limit"],"project":true},
    {"kind":"queens.list","method":"POST","path":"/v1/local/queens"},
    {"kind":"queens.list","method":"POST","path":"/v1/local/queens/remove"},
    {"kind":"cloud.computer.ack","method":"POST","path":"/v1/local/cloud/computers/{id}/start"},
    {"kind":"cloud.computer.ack","method":"POST","path":"/v1/local/cloud/computers/{id}/stop"},
    {"kind":"chat.prepare","method":"POST","path":"/v1/local/chat/prepare","kinds":["bus"]},
    {"kind":"agent.messages","method":"GET","path":"/v1/local/agent/messages/stream","params":["project_root"]}
  ])");
}

Json routes(const Json& s) {
  auto it = s.find("routes");
  return it != s.end() && it->is_array() ? *it : default_routes();
}

// The route whose path (a "{id}" piece matching any one segment) fits.
std::optional<Json> route_for(const Json& rs, const Request& r) {
  for (const auto& route : rs) {
    if (!route.is_object() || !route.contains("path") || !route["path"].is_string()) continue;
    std::string m = route.value("method", "");
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m != r.method) continue;
    std::string p = route["path"];
    auto open = p.find('{');
    if (open == std::string::npos) {
      if (p == r.path) return route;
      continue;
    }
    auto close = p.find('}', open);
    std::string prefix = p.substr(0, open), suffix = close == std::string::npos ? "" : p.substr(close + 1);
    if (r.path.size() > prefix.size() + suffix.size() && r.path.starts_with(prefix) && r.path.ends_with(suffix) &&
        r.path.substr(prefix.size(), r.path.size() - prefix.size() - suffix.size()).find('/') == std::string::npos)
      return route;
  }
  return std::nullopt;
}

void cleanup_and_exit(int code) {
  ::unlink(socket_path().c_str());
  ::unlink((g_data + "/daemon.pid").c_str());
  std::_Exit(code);
}

void event_stream(int fd, const Request& r) {
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto chunk = [&](const std::string& s) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return write_all(fd, size + s + "\r\n");
  };
  Json hello = {{"kind", "hello"}, {"project_root", r.query.count("project_root") ? r.query.at("project_root") : ""}};
  if (!chunk("event: hello\ndata: " + hello.dump() + "\n\n")) return;
  while (chunk(": keep-alive\n\n")) {
    g_last_activity = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

void serve_connection(int fd) {
  g_last_activity = now_s();
  auto req = read_request(fd);
  if (!req) {
    ::close(fd);
    return;
  }
  Json body = req->body.empty() ? Json() : Json::parse(req->body, nullptr, false);
  log_line({{"method", req->method}, {"path", req->target}, {"headers", req->headers},
            {"body", body.is_discarded() ? Json(req->body) : body}});
  Json s = scenario();
  if (sc<bool>(s, "hang", false)) {
    char buf[256];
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
  if (auto st = s.find("status"); st != s.end() && st->is_object() && st->contains(req->path)) {
    int code = (*st)[req->path].get<int>();
    respond(fd, code, "<html><body>status " + std::to_string(code) + " from the stand-in</body></html>",
            "text/html", s);
    ::close(fd);
    return;
  }
  bool shutdown = false;
  if (req->method == "GET" && req->path == "/v1/local/capabilities") {
    if (sc<bool>(s, "no_capabilities", false)) {
      respond(fd, 404, "not found", "text/plain", s);
    } else {
      Json doc = {{"kind", sc<std::string>(s, "capabilities_kind", "capabilities")},
                  {"version", sc<std::string>(s, "version", kDefaultVersion)},
                  {"contract", "local-read/1"},
                  {"routes", routes(s)},
                  {"commands", Json::object()}};
      respond(fd, 200, doc.dump(), json_type, s);
    }
  } else if (req->method == "GET" && req->path == "/health") {
    respond(fd, 200, R"({"ok":true})", json_type, s);
  } else if (req->method == "POST" && req->path == "/v1/shutdown") {
    std::string mode = sc<std::string>(s, "shutdown", "");
    if (mode == "refuse") {
      respond(fd, 503, R"({"ok":false})", json_type, s);
    } else {
      respond(fd, 200, R"({"ok":true})", json_type, s);
      shutdown = mode != "ignore";
    }
  } else if (req->method == "POST" && req->path == "/v1/tools/call") {
    std::string name = body.is_object() ? body.value("name", "") : "";
    if (name == "echo") {
      Json text = body.contains("arguments") ? body["arguments"] : Json();
      Json answer = {{"contract", "local-read/1"},
                     {"result", {{"content", Json::array({{{"type", "text"}, {"text", text.dump()}}})}}}};
      if (body.contains("projectRoot")) answer["projectRoot"] = body["projectRoot"];
      respond(fd, 200, answer.dump(), json_type, s);
    } else {
      Json answer = {{"contract", "local-read/1"},
                     {"error", {{"code", "unknown_tool"}, {"message", "no tool named " + name}}}};
      respond(fd, name == "fail" ? 400 : 404, answer.dump(), json_type, s);
    }
  } else if (auto route = route_for(routes(s), *req)) {
    if (route->value("kind", "") == "agent.messages") {
      event_stream(fd, *req);
      ::close(fd);
      return;
    }
    Json answer = {{"contract", "local-read/1"},  {"kind", route->value("kind", "")}, {"ok", true},
                   {"method", req->method},        {"path", req->target},            {"query", req->query},
                   {"body", body.is_discarded() ? Json() : body}};
    int status = 200;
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
  Json s = scenario();
  if (!sc<bool>(s, "ignore_term", false)) {
    signal(SIGTERM, [](int) { cleanup_and_exit(0); });
  } else {
    signal(SIGTERM, SIG_IGN);
  }
  signal(SIGPIPE, SIG_IGN);
  ::mkdir(g_data.c_str(), 0700);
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
      if (fd >= 0) std::thread(serve_connection, fd).detach();
    }
    if (now_s() - g_last_activity > idle) cleanup_and_exit(0);
  }
}

// ---------------------------------------------------------------- commands

int serve_daemon() {
  Json s = scenario();
  if (socket_listening(socket_path())) {
    std::fprintf(stderr, "daemon already running (PID %ld)\n", read_pid_file().value_or(0));
    return sc<int>(s, "serve_exit", 0);
  }
  if (!sc<bool>(s, "daemon_no_start", false)) {
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      if (::fork() != 0) std::_Exit(0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
      std::string arg0 = g_argv0;
      char serve[] = "serve", fg[] = "--_foreground-daemon";
      char* argv[] = {arg0.data(), serve, fg, nullptr};
      ::execv("/proc/self/exe", argv);
      std::_Exit(127);
    }
    int st;
    ::waitpid(child, &st, 0);
    for (int i = 0; i < 100 && !socket_listening(socket_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  long pid = sc<long>(s, "announce_pid", read_pid_file().value_or(0));
  if (pid > 0) std::fprintf(stderr, "daemon started (PID %ld)\n", pid);
  return sc<int>(s, "serve_exit", 0);
}

int emit(const std::vector<std::string>& args) {
  int code = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v = i + 1 < args.size() ? args[i + 1] : "";
    if (a == "--out") std::printf("%s\n", v.c_str()), ++i;
    else if (a == "--err") std::fprintf(stderr, "%s\n", v.c_str()), ++i;
    else if (a == "--out-bytes" || a == "--err-bytes") {
      std::string block(std::stoul(v), 'x');
      std::fflush(stdout);
      size_t off = 0;
      int fd = a == "--out-bytes" ? 1 : 2;
      while (off < block.size()) {
        ssize_t n = ::write(fd, block.data() + off, block.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ++i;
    } else if (a == "--sleep-ms") {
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

}  // namespace

int main(int argc, char** argv) {
  g_argv0 = argv[0];
  g_data = data_dir();
  std::vector<std::string> args(argv + 1, argv + argc);
  Json s = scenario();
  bool daemon = args.size() >= 2 && args[0] == "serve" && args[1] == "--_foreground-daemon";
  if (!daemon) {
    char cwd[4096];
    Json env = Json::object();
    for (const char* name : {"NO_COLOR", "ONDREL_NO_UPDATE_CHECK", "ONDREL_PROJECT_ROOT"})
      env[name] = std::getenv(name) ? Json(std::getenv(name)) : Json();
    log_line({{"argv", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}, {"env", env}});
  }
  auto has = [&](const char* flag) {
    for (const auto& a : args)
      if (a == flag) return true;
    return false;
  };
  if (args.empty()) {
    std::fprintf(stderr, "usage: ondrel <command>\n");
    return 2;
  }
  if (args[0] == "--version") {
    std::printf("ondrel %s\n", sc<std::string>(s, "version", kDefaultVersion).c_str());
    return 0;
  }
  if (args[0] == "serve") {
    if (daemon) return run_daemon();
    if (has("--help")) {
      std::printf("Run the local service.\n\nOptions:\n  --daemon        start in the background\n");
      if (!sc<bool>(s, "no_print_socket", false))
        std::printf("  --print-socket  print the socket path and exit\n");
      std::printf("  --json          machine-readable output\n");
      return 0;
    }
    if (has("--print-socket")) {
      if (auto pre = s.find("print_socket_prefix"); pre != s.end() && pre->is_array())
        for (const auto& line : *pre) std::printf("%s\n", line.get<std::string>().c_str());
      if (auto a = s.find("announce"); a != s.end()) {
        std::printf("%s\n", a->dump().c_str());
      } else {
        Json line = {{"kind", "service.socket"},
                     {"socket", socket_path()},
                     {"listening", socket_listening(socket_path())}};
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
  std::fprintf(stderr, "error: unknown command '%s'\n", args[0].c_str());
  return 2;
}
