/*
 * Supplies the runners through which the move code reaches a computer, together with the small
 * text and record helpers its steps share. A runner hides whether a script goes to the local
 * shell, to a host or to a plain bash, and takes its input either as a string or from descriptors.
 * A script that ran but failed is a normal answer with ok false; an error means that it could not
 * be run to its end or its output could not be passed on. The text helpers turn script output into
 * lines, names and numbers.
 */
#include "features/remote_move/move_types.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::move {

SideRunner local_side() {
  return SideRunner([](const std::string& script, std::optional<std::string> input,
                       Limit limit) { return run_local_shell(script, std::move(input), limit); },
                    [](const std::string& script, const StreamEnds& io, Limit limit) {
                      return run_local_shell_streamed(script, io, limit);
                    });
}

// Both functions hold their own copy of the alias, so the runner stays usable after the argument
// is gone.
SideRunner host_side(std::string alias) {
  return SideRunner([alias](const std::string& script, std::optional<std::string> input,
                            Limit limit) { return run_host_shell(alias, script, std::move(input), limit); },
                    [alias](const std::string& script, const StreamEnds& io, Limit limit) {
                      return run_host_shell_streamed(alias, script, io, limit);
                    });
}

SideRunner bash_side(std::string prelude) {
  auto cmd = [prelude = std::move(prelude)](const std::string& script) {
    // The prelude is joined to the script with nothing in between, so it has to end in a newline
    // or semicolon of its own.
    return process::Command::argv("/bin/bash", {"-c", prelude + script});
  };
  return SideRunner(
      [cmd](const std::string& script, std::optional<std::string> input, Limit limit) -> ShellRun {
        auto cap = TRY(run_child_capture(cmd(script), std::move(input), limit, "bash"));
        return ShellOutput{std::move(cap.out), cap.exit_code == 0, std::move(cap.err)};
      },
      [cmd](const std::string& script, const StreamEnds& io, Limit limit) -> ShellRun {
        // The child works directly on the caller's descriptors, so large data need not pass
        // through a string here.
        process::RunOptions opts;
        opts.input_fd = io.in;
        opts.input_limit = io.in_limit;
        opts.output_fd = io.out;
        opts.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
        auto r = process::run(cmd(script), opts);
        if (!r) return std::unexpected(std::move(r.error().sentence));
        // A timeout and a failed output are errors even though the process did start, because what
        // was written may be incomplete.
        if (r->timed_out) return std::unexpected(std::string("bash did not finish in time"));
        if (r->output_failed) return std::unexpected(std::string("bash: its output could not be written"));
        return ShellOutput{std::move(r->out), r->success(), process::utf8_lossy(r->err)};
      });
}

// Without a stream function the data goes through memory: all input is read before the script
// starts, and the output is written after it has ended. A negative descriptor means that this end
// is not used.
ShellRun SideRunner::streamed(const std::string& script, const StreamEnds& io, Limit limit) const {
  if (stream) return stream(script, io, limit);
  std::optional<std::string> input;
  if (io.in >= 0) {
    input.emplace();
    char buf[65536];
    while (input->size() < io.in_limit) {
      // Each read asks for no more than what is left of the limit. With a limit of 100000 and a
      // full first read of 65536, the second asks for 34464, so bytes beyond the limit stay
      // unread.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, io.in_limit - input->size()));
      ssize_t n = ::read(io.in, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      input->append(buf, static_cast<size_t>(n));
    }
  }
  auto r = run(script, std::move(input), limit);
  if (r && io.out >= 0) {
    std::string_view rest = r->out;
    while (!rest.empty()) {
      ssize_t n = ::write(io.out, rest.data(), rest.size());
      // A signal can interrupt the call before anything is written; the same bytes are then tried
      // again. Short writes are handled by moving rest forward.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("the output could not be written"));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The output has gone to the descriptor, so it is not handed to the caller a second time.
    r->out.clear();
  }
  return r;
}

// Only the numbers that belong to the kind are set; the others keep their defaults. The kind fresh
// is written as "new".
WrittenPlan written_plan(const TranscriptPlan& p) {
  WrittenPlan w;
  switch (p.kind) {
    case TranscriptPlan::none: w.plan = "none"; break;
    case TranscriptPlan::equal: w.plan = "equal"; break;
    case TranscriptPlan::fresh:
      w.plan = "new";
      w.bytes = p.bytes;
      break;
    case TranscriptPlan::append:
      w.plan = "append";
      w.from = p.from;
      w.bytes = p.bytes;
      break;
    case TranscriptPlan::conflict:
      w.plan = "conflict";
      w.there = p.there;
      w.here = p.here;
      break;
  }
  // A kind outside the listed cases leaves the name empty and is written as "none".
  if (w.plan.empty()) w.plan = "none";
  return w;
}

Json plan_json(const TranscriptPlan& p) { return write_record(written_plan(p)); }

Json to_json(const MovePreflight& p) { return write_record(p); }

Json to_json(const MoveResult& r) { return write_record(r); }

std::string q(std::string_view s) { return process::shell_quote(s); }

// Blank lines are passed over and the found line is trimmed, so "\n  \n failed \n" gives "failed".
// Text with nothing but white space gives an empty string.
std::string first_line_of(std::string_view all) {
  size_t start = 0;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = text::trim(line);
    if (!t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

// Empty text stays empty, so a message does not end in a bare "()".
std::string in_parens(std::string_view line) { return line.empty() ? "" : " (" + std::string(line) + ")"; }

std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Empty pieces are dropped and a last name without a closing NUL still counts: "a", NUL, NUL, "b"
// gives two names.
std::vector<std::string> split_nul(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t z = s.find('\0', start);
    if (z == std::string_view::npos) z = s.size();
    if (z > start) out.emplace_back(s.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

// The pieces are views into s, so the text must outlive the result.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  // std::unique removes only neighbouring duplicates, which is why the sort comes first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::optional<uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  // The whole text must be one number that fits 64 bits. "+12" gives 12, while "-5", "12x" and a
  // value too large give none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace ondrel::move
