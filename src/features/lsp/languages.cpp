/*
 * Maps files to language servers, converts between paths and file URIs, keeps paths inside a
 * project, and checks whether a server may be started. language_for_path picks the server from the
 * table that servers() returns, which a test can replace under a mutex. admit_server then runs the
 * server's program with "--version" through the Ondrel command line, on the given host or locally,
 * and admit_answer turns the printed JSON lines into a verdict. An empty optional there means
 * admitted; a value says why not.
 */
#include "features/lsp/languages.hpp"

#include <mutex>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/code/save.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::lsp {

namespace {

// A probe that hangs must not hold a server's start lock for ever; the run's
// whole process group is killed when this passes.
constexpr std::chrono::seconds kAdmitLimit{30};
// Spells out the seconds of kAdmitLimit by hand, so the two must change together.
constexpr std::string_view kAdmitTimedOut = "Ondrel did not answer within 30 seconds";

// Extensions stand in lower case without the dot, since language_for_path lowers the file's
// extension and compares for equality.
std::vector<ServerSpec> builtin_servers() {
  auto ts = [](std::string ext, std::string id, std::string display) {
    return LanguageEntry{std::move(ext), std::move(id), std::move(display)};
  };
  return {
      ServerSpec{"typescript",
                 "typescript-language-server",
                 {"--stdio"},
                 {ts("ts", "typescript", "TypeScript"), ts("mts", "typescript", "TypeScript"),
                  ts("cts", "typescript", "TypeScript"), ts("tsx", "typescriptreact", "TypeScript"),
                  ts("js", "javascript", "JavaScript"), ts("mjs", "javascript", "JavaScript"),
                  ts("cjs", "javascript", "JavaScript"), ts("jsx", "javascriptreact", "JavaScript")}},
      ServerSpec{"rust", "rust-analyzer", {}, {ts("rs", "rust", "Rust")}},
  };
}

std::mutex g_table_mu;
// When set, this replaces the whole built-in table, so an empty vector means that no file has a
// language. Guarded by g_table_mu.
std::optional<std::vector<ServerSpec>> g_test_table;

// The slash counts as plain, so a path keeps its separators in the URI; a colon, a blank and bytes
// from 128 up are escaped.
bool uri_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts, which the callers rely on to refuse doubled and trailing slashes: "a//b"
// gives "a", "", "b".
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('/', start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

const Json* nested_member(const Json& v, const char* outer, const char* inner) {
  auto o = v.find(outer);
  if (o == v.end() || !o->is_object()) return nullptr;
  auto i = o->find(inner);
  return i == o->end() ? nullptr : &*i;
}

std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// Returns a copy made under the lock, so callers can walk the table without holding it.
std::vector<ServerSpec> servers() {
  std::lock_guard lk(g_table_mu);
  return g_test_table ? *g_test_table : builtin_servers();
}

void set_servers_for_tests(std::optional<std::vector<ServerSpec>> table) {
  std::lock_guard lk(g_table_mu);
  g_test_table = std::move(table);
}

// Looks only at the last extension of the file name: "src/App.TSX" gives "tsx", "a.d.ts" gives
// "ts". A name without a dot or ending in one has no language.
std::optional<LanguageMatch> language_for_path(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = text::ascii_lower(name.substr(dot + 1));
  if (ext.empty()) return std::nullopt;
  for (auto& spec : servers())
    for (auto& lang : spec.langs)
      if (lang.ext == ext) return LanguageMatch{spec, lang.language_id, lang.display};
  return std::nullopt;
}

std::string path_to_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes must be unsigned here: a negative char would index outside kHex. "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char c : path) {
    if (uri_plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> uri_to_path(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  if (rest.size() >= 9 && rest.starts_with("localhost")) rest.remove_prefix(9);
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // A "%" with fewer than two characters after it is kept as it is, while one followed by two
    // characters that are not both hex digits refuses the whole URI.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += rest[i];
    }
  }
  // UTF-8 is checked after decoding, because one character may be spread over several escapes.
  if (!text::is_valid_utf8(out) || out.empty() || out[0] != '/') return std::nullopt;
  return out;
}

std::expected<std::string, std::string> project_file_path(std::string_view root, std::string_view path) {
  static const std::string kOutside = "This file is outside the project.";
  std::string_view rest = text::trim(path);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  // An absolute path is refused even when it points into the root; callers give paths relative to
  // the project. With root "/p", "./src/a.ts" becomes "/p/src/a.ts".
  if (rest.empty() || rest[0] == '/') return std::unexpected(kOutside);
  for (auto part : split_slash(rest))
    if (part.empty() || part == "..") return std::unexpected(kOutside);
  std::string out(root);
  out += '/';
  out += rest;
  return out;
}

std::optional<std::string> project_relative_path(std::string_view root, std::string_view path) {
  // The slash after the root is required, so root "/p" does not claim "/p2/a.ts"; the root itself
  // gives none as well.
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(root.size() + 1);
  for (auto part : split_slash(rest))
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  return std::string(rest);
}

// What follows "--" is the command to run. It only asks the server's program for its version, so
// the check ends without a language session.
std::vector<std::string> admit_args(const std::string& root, const std::string& program) {
  return {"client",         "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp",
          "--project-root", root,   "--cwd",  root,        "--",           program,   "--version"};
}

// The first line of kind "error" or "client.exec" decides, and lines that are not JSON objects or
// have another kind are passed over. Exit code 0 admits the server; exit code 127 or a missing one
// gives NotThere.
std::optional<StartFailure> admit_answer(std::string_view out) {
  using K = StartFailure::Kind;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start + 1);
    start = nl == std::string_view::npos ? out.size() : nl + 1;
    line = text::trim(strip_line_end(line));
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    auto kind = v->find("kind");
    if (kind == v->end() || !kind->is_string()) continue;
    if (*kind == "error") {
      const Json* code = nested_member(*v, "error", "code");
      const Json* message = nested_member(*v, "error", "message");
      // Only the code "forbidden" is a refusal with a message to show; other errors count as a
      // server that is not there.
      if (code && code->is_string() && *code == "forbidden")
        return StartFailure{K::Refused, message && message->is_string() ? message->get<std::string>() : "refused"};
      return StartFailure{K::NotThere, {}};
    }
    if (*kind == "client.exec") {
      auto code = v->find("exit_code");
      if (code != v->end() && code->is_number_integer() && *code == 0) return std::nullopt;
      return StartFailure{K::NotThere, {}};
    }
  }
  // Output without a deciding line, empty output included, never admits a server.
  return StartFailure{K::NotThere, {}};
}

std::optional<std::string> cached_search_path() { return login_search_path(); }

std::optional<StartFailure> admit_server(HostFileService& host_files, const HostArg& host, const std::string& root,
                                         const ServerSpec& spec) {
  using K = StartFailure::Kind;
  if (host) {
    // Asked first, so a host that cannot do client calls is told apart from one where the server
    // is missing.
    if (!code::probe_host_client_calls(host_files, *host)) return StartFailure{K::NoClientCalls, {}};
    auto run = host_ondrel_cli(host_files, host, root, admit_args(root, spec.program), {});
    if (!run) return StartFailure{run.error().code == ErrorCode::missing ? K::NoClientCalls : K::NotThere, {}};
    return admit_answer(process::utf8_lossy(run->out));
  }
  auto program = locate_ondrel_program();
  if (!program || !cli_supports_client_calls(*program)) return StartFailure{K::NoClientCalls, {}};
  auto cmd = process::Command::argv(*program, admit_args(root, spec.program)).in(root);
  // Without a known login search path, the command's PATH is left unset here.
  if (auto path = cached_search_path()) cmd.env("PATH", *path);
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = kAdmitLimit;
  auto run = process::run(cmd, opts);
  if (!run) return StartFailure{K::NoClientCalls, {}};
  // A check cut off at the limit said nothing about the server: it is told
  // as what it is.
  if (run->timed_out) return StartFailure{K::Refused, std::string(kAdmitTimedOut)};
  // The run's own exit status is not consulted; the printed lines alone decide.
  return admit_answer(process::utf8_lossy(run->out));
}

}  // namespace ondrel::lsp
