/*
 * Runs the tool and turns its two output streams into one outcome. A thread per stream reads its
 * pipe and sends messages into one shared channel; the loop in stream_cli_lines takes them out,
 * acts on JSON lines, collects error text, and between messages checks for cancelling, time limits
 * and the tool's exit. The counters and the outcome are touched by that loop alone, so they need
 * no lock, while changes to stored device keys are made under the device key lock. Once the run
 * has ended the loop only drains late output.
 */
#include "features/signin/signin_stream.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/signin/cloud_signin.hpp"

namespace ondrel::signin {

namespace {

using Clock = std::chrono::steady_clock;
using device_keys::KeyKind;

struct Message {
  enum class Kind { line, chunk, end } kind;
  std::string bytes;
};

struct KindWords {
  KeyKind kind;
  std::string_view cleared_code, forget_label, mark_name;
};
constexpr KindWords kKindWords[] = {
    {KeyKind::chat, "chat_key_cleared", "chat_key", "chat key"},
    {KeyKind::task_proposal, "task_propose_key_cleared", "task_key", "task proposal key"},
    {KeyKind::task_pickup, "optin_key_cleared", "optin_key", "task pickup key"},
};
// A kind missing from the table gets the first entry's words, so a new kind needs its own row.
const KindWords& words_of(KeyKind kind) {
  for (const auto& w : kKindWords)
    if (w.kind == kind) return w;
  return kKindWords[0];
}

// Whether a line's bytes, seen one at a time, are UTF-8: the bytes the next
// one of a sequence may take, and how many of them are still due.
class Utf8Check {
 public:
  void take(unsigned char b) {
    if (bad_) return;
    // Only the second byte of a sequence can have a narrowed range; expect() puts the usual 80 to
    // BF back for the rest. E0 80 fails at once because E0 wants A0 or more, while F0 9F 98 80
    // counts 3, 2, 1, 0 and passes.
    if (due_ > 0) {
      bad_ = b < lo_ || b > hi_;
      expect(due_ - 1);
      return;
    }
    if (b < 0x80) return;
    if (b >= 0xC2 && b <= 0xDF) expect(1);
    else if (b == 0xE0) expect(2, 0xA0);        // no overlong forms
    else if (b == 0xED) expect(2, 0x80, 0x9F);  // no surrogates
    else if (b >= 0xE1 && b <= 0xEF) expect(2);
    else if (b == 0xF0) expect(3, 0x90);
    else if (b >= 0xF1 && b <= 0xF3) expect(3);
    else if (b == 0xF4) expect(3, 0x80, 0x8F);  // up to U+10FFFF
    else bad_ = true;
  }
  // Whether the line so far is whole UTF-8; then starts the next line.
  bool end_line() {
    // A sequence still waiting for bytes makes the line bad too, so a character cut by the line
    // feed is refused.
    bool good = !bad_ && due_ == 0;
    *this = {};
    return good;
  }

 private:
  void expect(int due, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    due_ = due;
    lo_ = lo;
    hi_ = hi;
  }
  bool bad_ = false;
  int due_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Lines as they complete; each keeps only its first bytes (the rest of a
// longer line is read and dropped), a carriage return before the line feed
// goes. Ends with the stream, the first read failure or the first line that
// is not UTF-8 (which is not passed on).
void read_lines(UniqueFd pipe, Sender<Message> to) {
  char buf[8192];
  std::string line;
  size_t length = 0;  // of the whole line, kept or not
  Utf8Check utf8;
  bool readable = true;
  auto finish = [&]() -> bool {
    // Sets readable to false as it returns, which lets ended() tell bad text from a send that
    // failed.
    if (!utf8.end_line()) return readable = false;
    // One byte more than the limit is kept, so a line of 16384 bytes and a carriage return still
    // loses the return. In a longer line the last kept byte lies in the middle and must not be
    // taken for the line's end.
    if (length <= kSignInLineKeep + 1 && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kSignInLineKeep) line.resize(kSignInLineKeep);
    length = 0;
    return to.send({Message::Kind::line, std::exchange(line, {})});
  };
  auto ended = [&] {
    // After a failed send no second message is tried.
    if (!readable) to.send({Message::Kind::end, {}});
  };
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!finish()) return ended();
        continue;
      }
      utf8.take(static_cast<unsigned char>(buf[i]));
      // Bytes past the limit are still checked and counted, just not stored, so memory stays
      // bounded for a line of any length.
      if (line.size() <= kSignInLineKeep) line += buf[i];
      ++length;
    }
  }
  // Text after the last line feed counts as a line as well.
  if (length > 0 && !finish()) return ended();
  to.send({Message::Kind::end, {}});
}

// Chunks can split a character, so the decoding waits until the pieces have been joined.
void read_chunks(UniqueFd pipe, Sender<Message> to) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!to.send({Message::Kind::chunk, std::string(buf, static_cast<size_t>(n))})) return;
  }
  to.send({Message::Kind::end, {}});
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

}  // namespace

Json SignInOutcome::to_json() const { return write_record(*this); }

SignInOutcome SignInOutcome::early(std::string problem) {
  SignInOutcome o;
  o.problem = std::move(problem);
  return o;
}

std::optional<std::string> json_line_text(std::string_view line) {
  // A longer object is cut in the middle, no longer parses and so is not counted as an event.
  std::string text(text::trim(text::utf8_lossy(line.substr(0, kSignInLineKeep))));
  if (!text.starts_with('{')) return std::nullopt;
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return text;
}

// A run stopped from here has no status and already has a problem, so its own reason is not
// replaced.
bool says_unknown_command(const SignInOutcome& o) {
  return o.events == 0 && !o.problem && o.status && *o.status != 0 &&
         text::ascii_lower(o.stderr_text).find("unknown command") != std::string::npos;
}

void note_signin_line(const std::string& json_text, const std::vector<BoundKey>& bound) {
  auto doc = Json::parse(json_text, nullptr, false);
  if (!doc.is_object()) return;
  auto ev = doc.find("event");
  if (ev == doc.end() || !ev->is_string()) return;
  const auto ctx = device_keys::default_context();
  if (*ev == "error") {
    auto code = doc.find("code");
    if (code == doc.end() || !code->is_string()) return;
    for (const auto& w : kKindWords) {
      if (*code != w.cleared_code) continue;
      const auto& info = device_keys::kind_info(w.kind);
      device_keys::SecretServiceSlot slot(info);
      std::expected<device_keys::Outcome, std::string> r;
      {
        // The lock covers the key change alone; logging happens after it is released.
        std::lock_guard lk(device_keys::device_key_lock());
        r = device_keys::forget_device_key(info, slot, device_keys::OriginFile{ctx.data_dir, &info}, ctx);
      }
      if (!r) log_line(std::string(w.forget_label).c_str(), "%s", r.error().c_str());
      return;
    }
    return;
  }
  if (*ev != "connected") return;
  // Each key is marked by itself, so one failure is logged and the others are still marked.
  for (const auto& b : bound) {
    const auto& info = device_keys::kind_info(b.kind);
    std::expected<device_keys::Outcome, std::string> r;
    {
      std::lock_guard lk(device_keys::device_key_lock());
      r = device_keys::mark_key_bound(device_keys::OriginFile{ctx.data_dir, &info}, b.key_id, ctx.now_seconds());
    }
    if (!r) log_line(std::string(words_of(b.kind).mark_name).c_str(), "%s", r.error().c_str());
  }
}

SignInOutcome stream_cli_lines(const process::Command& cmd, std::optional<std::string> input,
                               const StreamLimits& limits, uint64_t run, const std::vector<BoundKey>& bound,
                               const LineSink& emit) {
  const auto start = Clock::now();
  SignInOutcome out;
  auto child = process::spawn(cmd, input ? process::Stdio::Pipe : process::Stdio::Null, process::Stdio::Pipe,
                              process::Stdio::Pipe);
  if (!child) return SignInOutcome::early("ondrel did not start: " + child.error().sentence);

  // Fed from its own thread, so a tool that is slow to read its input can't hold up the loop and
  // its time limits.
  if (input) {
    (void)start_named_thread("signin-in", [fd = std::move(child->stdin_pipe()), text = std::move(*input)]() mutable {
      process::feed_stdin(std::move(fd), std::move(text));
    });
  }
  auto [tx, rx] = make_channel<Message>();
  int streams_open = 2;
  if (child->stdout_pipe())
    (void)start_named_thread("signin-out", [fd = std::move(child->stdout_pipe()), tx]() mutable {
      read_lines(std::move(fd), std::move(tx));
    });
  else --streams_open;
  if (child->stderr_pipe())
    (void)start_named_thread("signin-err", [fd = std::move(child->stderr_pipe()), tx]() mutable {
      read_chunks(std::move(fd), std::move(tx));
    });
  else --streams_open;
  {
    // Gives up this function's own sender. The channel can then close when both readers are done;
    // with the sender kept, Closed would never be seen.
    auto drop = std::move(tx);
  }

  std::string err;
  bool saw_other = false;
  bool ended = false;
  Clock::time_point end_time{};

  auto handle = [&](Message& m) {
    switch (m.kind) {
      case Message::Kind::line:
        if (auto text = json_line_text(m.bytes)) {
          ++out.events;
          // The stored key is changed before the page hears of the event, so a page that reacts at
          // once finds the new state.
          note_signin_line(*text, bound);
          if (emit) emit(*text);
        } else if (!blank(m.bytes)) {
          saw_other = true;
        }
        break;
      case Message::Kind::chunk:
        // The chunk is cut to fit: with 8190 bytes held, two more are taken. Later chunks are
        // dropped but still read, so the tool does not block on a full pipe.
        if (err.size() < kSignInStderrKeep) err.append(m.bytes, 0, kSignInStderrKeep - err.size());
        break;
      case Message::Kind::end: --streams_open; break;
    }
  };
  auto stop = [&](std::optional<std::string> problem) {
    out.problem = std::move(problem);
    // The whole group is killed, since a child of the tool could hold the pipes open. The wait
    // then reaps the tool, and the status is cleared because an exit forced here is not the tool's
    // own answer.
    child->kill_group(SIGKILL);
    (void)child->wait();
    out.status.reset();
    ended = true;
    end_time = Clock::now();
  };

  for (;;) {
    // Normally both streams report their end first. The drain limit covers a pipe that some other
    // process still holds open after the tool is gone.
    if (ended && (streams_open <= 0 || Clock::now() - end_time > limits.drain)) break;
    auto item = rx.recv_for(std::chrono::milliseconds(50));
    if (item.status == Receiver<Message>::Status::Value) {
      handle(*item.value);
    } else if (item.status == Receiver<Message>::Status::Closed) {
      streams_open = 0;
      // Both streams can close while the tool still runs; the pause keeps the loop from spinning
      // until it exits.
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first ending stands: a cancel or a deadline during the drain changes nothing.
    if (ended) continue;
    const auto elapsed = Clock::now() - start;
    if (cancelled_run_mark() >= run) {
      stop("cancelled");
    } else if (elapsed > limits.deadline) {
      // The answer limit below falls away with the first JSON line; from then on this deadline
      // alone bounds the time.
      stop("deadline");
    } else if (out.events == 0 && elapsed > limits.answer_limit) {
      // Text that is not JSON suggests a tool that doesn't know these options; silence is reported
      // separately.
      stop(saw_other ? "outdated" : "no_answer");
    } else {
      auto st = child->try_wait();
      if (!st) {
        stop(st.error().sentence);
      } else if (*st) {
        // A tool ended by a signal has no exit code, so status stays empty.
        if ((*st)->exited) out.status = (*st)->code;
        ended = true;
        end_time = Clock::now();
      }
    }
  }
  out.stderr_text = std::string(text::trim(text::utf8_lossy(err)));
  // Must follow the drain and the line above, as it reads the finished error text and the status.
  // Exit code 1 with "Unknown command" and no events becomes "outdated".
  if (says_unknown_command(out)) out.problem = "outdated";
  return out;
}

}  // namespace ondrel::signin
