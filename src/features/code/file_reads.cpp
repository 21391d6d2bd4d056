/*
 * Reads one file for the editor, as it is now or at a git revision, and lets the tool's answer
 * decide what is shown. For the current file, the bytes read from the place are compared with the
 * tool's own read, which leads to an editable text, a read-only text or a refusal. For a revision,
 * the tool is first asked about the current file and then made to run git. Contents that cannot be
 * shown come back as flags in the FileRead, not as a Failure.
 */
#include "features/code/file_reads.hpp"

#include <future>
#include <thread>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/code/project_files.hpp"
#include "features/code/tool_reads.hpp"
#include "features/hostfs/client.hpp"

namespace ondrel::code {

namespace {

bool has_nul_early(std::string_view bytes) {
  // A NUL at offset 7999 makes the file binary; one at offset 8000 is not seen.
  return bytes.substr(0, std::min(bytes.size(), kBinaryProbe)).find('\0') != std::string_view::npos;
}

FileRead refused_version(const std::string& path, const std::string& rev, std::string_view text) {
  FileRead r{.path = path};
  r.rev = rev;
  r.refused = true;
  r.note = refusal_sentence(text);
  return r;
}

bool names_missing_file(std::string_view text) {
  std::string t = text::ascii_lower(text);
  return t.find("not found") != std::string::npos || t.find("does not exist") != std::string::npos ||
         t.find("no such file") != std::string::npos;
}

}  // namespace

// The text is later put before ":./" in a git argument. A leading dash is refused because git
// would take it for an option, and a colon or space is outside the allowed set: HEAD~2 passes,
// main:x does not.
bool is_revision(std::string_view rev) {
  if (rev.empty() || rev.starts_with('-')) return false;
  for (char c : rev) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-./@^_{}~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::expected<FileRead, Failure> read_editor_file(HostFileService& host_files, const HostArg& host,
                                                  std::string_view cwd, std::string_view path) {
  // The editor keeps nothing between reads: each one asks the host again.
  FreshHostCalls fresh;
  auto file = TRY(resolve_project_file(host_files, host, cwd, path));
  FileRead r{.path = file.rel, .abs = file.real, .mtime_ms = file.stat.mtime_ms, .size = file.stat.size};
  if (file.stat.size > kReadMax) {
    r.too_large = true;
    return r;
  }
  auto root = TRY(check_project_dir(host_files, host, cwd));

  // On a host the tool's read and the file read are two round trips; they
  // overlap so a read costs about the slower of the two.
  std::future<ToolOutcome> tool;
  if (host)
    tool = std::async(std::launch::async, [&] {
      FreshHostCalls fresh_there;
      return ondrel_ctx_read(host_files, host, root, file.rel);
    });
  auto bytes = read_file_capped(host_files, host, file.real, kReadMax);
  auto tool_outcome = [&]() -> ToolOutcome {
    // Without a host no thread was started, and the tool is asked only now, after the bytes passed
    // the NUL and UTF-8 checks.
    if (!tool.valid()) return ondrel_ctx_read(host_files, host, root, file.rel);
    try {
      return tool.get();
    } catch (...) {
      return {};
    }
  };
  if (!bytes) {
    // The other thread works on references to locals of this function, so each early return from
    // here on waits for it.
    if (tool.valid()) tool.wait();
    return std::unexpected(bytes.error());
  }
  const std::string& b = **bytes;
  if (has_nul_early(b)) {
    if (tool.valid()) tool.wait();
    r.binary = true;
    return r;
  }
  if (!text::is_valid_utf8(b)) {
    if (tool.valid()) tool.wait();
    r.not_utf8 = true;
    return r;
  }
  // Taken over the file's own bytes, not the tool's text, so it stands for the real file even when
  // parts are withheld from view.
  std::string hash = fnv1a_hex(b);
  ToolOutcome o = tool_outcome();
  using K = ToolOutcome::Kind;
  auto refused = [&](std::string note) {
    r.refused = true;
    r.note = std::move(note);
    return r;
  };
  auto shown = [&](const std::string& text, std::string via, bool readonly) {
    r.text = text;
    r.hash = hash;
    r.via = std::move(via);
    r.readonly = readonly;
    if (readonly) r.note = "Ondrel shows this file with parts withheld, so it opens read-only.";
    return r;
  };
  if (o.kind == K::Failed) return refused(refusal_sentence(o.text));
  // With no answer from the tool, a file on this computer is still shown and editable, marked
  // direct; on a host it is refused.
  if (o.kind == K::Unavailable) {
    if (host) return refused("Ondrel on the host did not answer, so this file is not shown.");
    return shown(b, "direct", false);
  }
  // Text that begins with the whole file counts as unaltered, and what follows is dropped: for a
  // file ab, the tool's abc shows ab, editable. If the tool gives a* instead, that text is shown
  // read-only.
  if (o.text.size() >= b.size() && std::string_view(o.text).substr(0, b.size()) == b) return shown(b, o.via, false);
  return shown(o.text, o.via, true);
}

std::expected<FileRead, Failure> read_file_version(HostFileService& host_files, const HostArg& host,
                                                   std::string_view cwd, std::string_view rev_in,
                                                   std::string_view path) {
  FreshHostCalls fresh;
  auto root = TRY(check_project_dir(host_files, host, cwd));
  std::string rev(text::trim(rev_in));
  if (!is_revision(rev)) return std::unexpected(std::string("Not a version."));
  auto rel = TRY(relative_project_path(root, path));

  // A file the tool refuses now is refused in every version. A current
  // file too long to read back is no refusal.
  auto now = ondrel_ctx_read(host_files, host, root, rel);
  // A missing current file is let through, since a deleted file can still have earlier versions.
  // An unavailable tool also passes here and is dealt with after the next call.
  if (now.kind == ToolOutcome::Kind::Failed && !now.too_long && !names_missing_file(now.text))
    return refused_version(rel, rev, now.text);

  // "./" makes git read the path from the project folder, which may be a
  // subfolder of the repository.
  std::string command = "git show " + process::shell_quote(rev + ":./" + rel);
  // With HEAD~2 and src/a.c the command names HEAD~2:./src/a.c, quoted as one word so that a space
  // in a file name does not split it.
  auto o = call_ondrel_tool(host_files, host, "ctx_shell", Json{{"command", command}, {"raw", true}, {"cwd", root}},
                            root);
  const std::string missing = "This version of the file is not in the repository.";
  using K = ToolOutcome::Kind;
  if (o.kind == K::Unavailable)
    return std::unexpected(std::string("Ondrel did not answer, so earlier versions cannot be shown."));
  // An output past the cap is certainly past the read limit.
  if (o.too_long) return FileRead{.path = rel, .too_large = true};
  if (o.kind == K::Failed) {
    // A failed exit note is told as a missing version, even if the text also reads like a refusal;
    // only a policy refusal without that note is shown as refused.
    if (!has_failed_exit_note(o.text) && is_policy_refusal(o.text)) return refused_version(rel, rev, o.text);
    return std::unexpected(missing);
  }
  auto out = output_unless_failed(o.text, o.via);
  if (!out) return std::unexpected(missing);
  // The note is parted from the file first, so the size limit and the NUL check look at the body
  // alone.
  auto split = split_gateway_note(*out);
  FileRead r{.path = rel};
  if (split.body.size() > kReadMax) {
    r.too_large = true;
    return r;
  }
  if (has_nul_early(split.body)) {
    r.binary = true;
    return r;
  }
  // Bytes that are not UTF-8 are replaced here, where read_editor_file would withhold the text;
  // this text is read-only and carries no hash.
  r.text = text::utf8_lossy(split.body);
  r.readonly = true;
  r.rev = rev;
  r.eol_unknown = true;
  r.note = split.note;
  return r;
}

}  // namespace ondrel::code
