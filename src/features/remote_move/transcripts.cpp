#include "features/remote_move/transcripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/places.hpp"
#include "base/text.hpp"

namespace ondrel::move {

namespace {

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (text::is_control(text::next_code_point(s, i))) return true;
  return false;
}

bool has_dotdot(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t at = s.find('/', start);
    if (s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start) == "..") return true;
    if (at == std::string_view::npos) return false;
    start = at + 1;
  }
}

}  // namespace

bool is_valid_move_folder(std::string_view p) {
  if (p.empty()) return false;
  if (!(p.front() == '/' || p == "~" || p.starts_with("~/"))) return false;
  return !has_dotdot(p) && !has_control(p);
}

bool is_valid_claude_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

std::string expand_home_path(std::string_view home, std::string_view path) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
  return std::string(path);
}

std::string transcript_folder_name(std::string_view folder) { return project_folder_name(folder); }

HostTranscript host_transcript_path(std::string_view expanded_rcwd, std::string_view id) {
  HostTranscript t;
  t.folder = "$HOME/.claude/projects/" + transcript_folder_name(expanded_rcwd);
  t.file = t.folder + "/" + std::string(id) + ".jsonl";
  return t;
}

TranscriptPlan decide_transcript_plan(uint64_t src_size, std::string_view src_window, uint64_t dst_size,
                                      uint64_t dst_from, std::string_view dst_tail) {
  TranscriptPlan p;
  if (dst_size > 0) {
    const bool beginning = src_size >= dst_size && dst_size >= dst_from && dst_size == dst_from + dst_tail.size() &&
                           src_window.size() == dst_tail.size() && src_window == dst_tail;
    if (beginning) {
      if (src_size == dst_size) p.kind = TranscriptPlan::equal;
      else p = {TranscriptPlan::append, dst_size, src_size - dst_size, 0, 0};
    } else {
      p.kind = TranscriptPlan::conflict;
      p.there = dst_size;
      p.here = src_size;
    }
    return p;
  }
  if (src_size > 0) {
    p.kind = TranscriptPlan::fresh;
    p.bytes = src_size;
  } else {
    p.kind = TranscriptPlan::equal;
  }
  return p;
}

std::expected<std::string, std::string> read_file_range(const std::string& path, uint64_t from, uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(path + ": " + std::strerror(errno));
  std::string out;
  out.resize(size);
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd.get(), out.data() + got, size - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  out.resize(got);
  return out;
}

std::expected<PlannedCopy, std::string> plan_transcript_copy(const SideRunner& host, std::string_view home,
                                                             const TranscriptRequest& req) {
  if (!is_valid_claude_id(req.claude_id) || !is_valid_move_folder(req.cwd) || !is_valid_move_folder(req.rcwd))
    return std::unexpected(std::string("invalid session"));
  PlannedCopy c;
  c.claude_id = req.claude_id;
  c.rcwd = expand_home_path(home, req.rcwd);
  auto local = local_transcript_path(req.cwd, req.claude_id);
  if (!local) return c;
  c.local_path = *local;
  // Opened and read from, so a transcript that cannot be read is refused
  // here and not only when it is copied.
  struct stat st{};
  char probe = 0;
  UniqueFd readable(::open(c.local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable || ::fstat(readable.get(), &st) != 0 || ::pread(readable.get(), &probe, 1, 0) < 0)
    return std::unexpected(c.local_path + ": " + std::strerror(errno));
  c.local_size = static_cast<uint64_t>(st.st_size);
  c.host = host_transcript_path(c.rcwd, req.claude_id);
  const std::string script = "f=\"" + c.host.file + "\"\n" +
                             "if [ -f \"$f\" ]; then s=$(stat -c %s \"$f\"); else s=0; fi\n"
                             "from=$((s > 65536 ? s - 65536 : 0))\n"
                             "echo \"$s $from\"\n"
                             "if [ \"$s\" -gt 0 ]; then tail -c +$((from + 1)) \"$f\" | head -c $((s - from)); fi\n";
  auto r = TRY(host(script, std::nullopt, seconds(kIgnoreTest)));
  const size_t nl = r.out.find('\n');
  if (nl == std::string::npos)
    return std::unexpected("the host's transcript could not be read" + in_parens(first_line_of(r.err)));
  std::string_view first = std::string_view(r.out).substr(0, nl);
  auto words = split_ws(first);
  std::optional<uint64_t> s, from;
  if (words.size() == 2) {
    s = read_unsigned(words[0]);
    from = read_unsigned(words[1]);
  }
  if (!s || !from || words[0].starts_with('+') || words[1].starts_with('+'))
    return std::unexpected(std::string("the host's transcript could not be read"));
  std::string_view tail = std::string_view(r.out).substr(nl + 1);
  std::string window;
  if (*s > 0 && *from <= *s && c.local_size >= *s) {
    auto w = TRY(read_file_range(c.local_path, *from, *s - *from));
    window = std::move(w);
  }
  c.plan = decide_transcript_plan(c.local_size, window, *s, *from, tail);
  return c;
}

Json planned_json(const PlannedCopy& c) {
  WrittenPlan w = written_plan(c.plan);
  w.claude_id = c.claude_id;
  w.rcwd = c.rcwd;
  return write_record(w);
}

std::string host_conflict_sentence(const TranscriptPlan& p) {
  return "Its conversation on the host has lines of its own (" + std::to_string(p.there) + " bytes there, " +
         std::to_string(p.here) + " here). Nothing was replaced; compare the two files first.";
}

std::expected<uint64_t, std::string> push_transcript(const SideRunner& host, const PlannedCopy& c) {
  switch (c.plan.kind) {
    case TranscriptPlan::none:
    case TranscriptPlan::equal: return 0;
    case TranscriptPlan::conflict: return std::unexpected(host_conflict_sentence(c.plan));
    default: break;
  }
  const bool fresh = c.plan.kind == TranscriptPlan::fresh;
  const uint64_t offset = fresh ? 0 : c.plan.from;
  const uint64_t sent = c.local_size - offset;
  UniqueFd file(::open(c.local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(c.local_path + ": " + std::strerror(errno));
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(c.local_path + ": " + std::strerror(errno));
  const std::string script = "set -e\numask 077\nf=\"" + c.host.file + "\"\nmkdir -p \"" + c.host.folder + "\"\n" +
                             (fresh ? "cat > \"$f.tmp\" && mv -f \"$f.tmp\" \"$f\"\n" : "cat >> \"$f\"\n") +
                             "stat -c %s \"$f\"\n";
  auto r = TRY(host.streamed(script, StreamEnds{.in = file.get(), .in_limit = sent}, seconds(kApply)));
  auto n = read_unsigned(text::trim(r.out));
  if (!r.ok || n != c.local_size)
    return std::unexpected("the transcript is " + std::to_string(n.value_or(0)) + " bytes on the host, " +
                           std::to_string(c.local_size) + " here" + in_parens(first_line_of(r.err)));
  return sent;
}

}  // namespace ondrel::move
