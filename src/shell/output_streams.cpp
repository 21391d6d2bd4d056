/*
 * Queues output by stream name and hands it to a reader that waits either on one stream or on all
 * gathered ones. Bytes stay in pieces, each with the receipt to call once it is taken. Methods
 * collect the callbacks due in a Calls while holding mu_ and run them after releasing it, so a
 * receipt, waiter or done may call back in. The take functions and their helpers expect the lock
 * to be held already.
 */
#include "shell/output_streams.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace ondrel::shell {

void OutputStreams::Calls::run() {
  for (auto& r : receipts)
    if (r) r();
  if (waiter) waiter(std::move(answer));
  for (auto& d : dones)
    if (d) d();
}

void OutputStreams::open(const std::string& name, bool gathered) {
  std::lock_guard lk(mu_);
  // Opening a name that is already there keeps its pieces and changes only this flag.
  streams_.try_emplace(name).first->second.gathered = gathered;
}

bool OutputStreams::push(std::string_view name, std::string_view bytes, std::function<void()> receipt) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    // On false the receipt is neither kept nor run.
    if (it == streams_.end() || it->second.ended) return false;
    auto& s = it->second;
    s.pieces.push_back({std::string(bytes), std::move(receipt)});
    s.held += bytes.size();
    // A reader waiting on this stream alone goes before the gathered one.
    if (s.waiter) {
      if (answer_now(it->first, s)) calls = take(it);
    } else if (gathers(name, s)) calls = take_gathered();
  }
  calls.run();
  return true;
}

void OutputStreams::end(std::string_view name, std::function<void()> done) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end() || it->second.ended) {
      // With nothing left to deliver, or an earlier end pending, done runs at once; otherwise it
      // waits until the last piece is taken or the stream is closed.
      calls.dones.push_back(std::move(done));
    } else {
      it->second.ended = true;
      it->second.done = std::move(done);
      if (it->second.waiter) calls = take(it);
      else if (gathers(name, it->second)) calls = take_gathered();
    }
  }
  calls.run();
}

void OutputStreams::read(std::string_view name, Waiter waiter) {
  Calls calls;
  Calls older;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) {
      calls.waiter = std::move(waiter);
      calls.answer.end = true;
    } else {
      // One waiter per stream: a newer read replaces the older, which gets an empty answer rather
      // than none.
      older.waiter = std::exchange(it->second.waiter, std::move(waiter));
      if ((it->second.held > 0 || it->second.ended) && answer_now(it->first, it->second)) calls = take(it);
    }
  }
  older.run();
  calls.run();
}

void OutputStreams::close(std::string_view name) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return;
    auto& s = it->second;
    // The unread bytes are dropped, but their receipts still run, so that a sender counting them
    // is not left waiting.
    for (auto& piece : s.pieces) calls.receipts.push_back(std::move(piece.receipt));
    calls.waiter = std::move(s.waiter);
    calls.answer.end = true;
    calls.dones.push_back(std::move(s.done));
    streams_.erase(it);
  }
  calls.run();
}

void OutputStreams::read_gathered(std::vector<std::string> skip, Waiter waiter, std::vector<std::string> prompt) {
  Calls older;
  Calls calls;
  {
    std::lock_guard lk(mu_);
    older.waiter = std::exchange(gathered_, std::move(waiter));
    skip_ = std::move(skip);
    prompt_ = std::move(prompt);
    calls = take_gathered();
  }
  older.run();
  calls.run();
}

void OutputStreams::close_all() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    // Names are copied first because close takes the lock itself and erases from the map.
    for (const auto& [name, s] : streams_) names.push_back(name);
  }
  for (const auto& name : names) close(name);
  Calls gone;
  {
    std::lock_guard lk(mu_);
    gone.waiter = std::move(gathered_);
    gathered_ = nullptr;
    gone.answer.end = true;
  }
  gone.run();
}

size_t OutputStreams::held(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(name);
  return it == streams_.end() ? 0 : it->second.held;
}

void OutputStreams::take_pieces(Stream& s, std::string& out, size_t room, bool first_whole,
                                std::vector<std::function<void()>>& receipts) {
  // Pieces are never split. With room 10, pieces of 6, 3 and 4 bytes give 9 and leave the 4. A
  // first piece of 12 goes out alone if first_whole is set; otherwise it would never fit. The
  // caller passes an empty out, since its whole size is taken off held below.
  while (!s.pieces.empty() && ((out.empty() && first_whole) || out.size() + s.pieces.front().bytes.size() <= room)) {
    auto& piece = s.pieces.front();
    if (out.empty()) out = std::move(piece.bytes);
    else out += piece.bytes;
    receipts.push_back(std::move(piece.receipt));
    s.pieces.pop_front();
  }
  s.held -= out.size();
}

void OutputStreams::set_timer(Timer timer, Clock now) {
  std::lock_guard lk(mu_);
  timer_ = std::move(timer);
  now_ = std::move(now);
}

bool OutputStreams::in_flood(size_t last_size, std::chrono::steady_clock::time_point last_at, size_t held) const {
  return timer_ && held < kGatherMin && last_size >= kFloodAnswer && now_() - last_at <= kFloodGap;
}

bool OutputStreams::answer_now(const std::string& name, Stream& s) {
  if (s.ended || !in_flood(s.last_size, s.last_at, s.held)) return true;
  if (!s.lingering) {
    s.lingering = true;
    // The timer is called under the lock, so it must run the callback later, not inline, and this
    // object must outlive it. The name is copied because the stream may be closed by then.
    timer_(std::chrono::milliseconds(1), [this, name] { linger_over(name); });
  }
  return false;
}

void OutputStreams::linger_over(const std::string& name) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return;
    it->second.lingering = false;
    // Takes without asking answer_now again, so a flood cannot put the answer off a second time.
    if (it->second.waiter && (it->second.held > 0 || it->second.ended)) calls = take(it);
  }
  calls.run();
}

OutputStreams::Calls OutputStreams::take(std::map<std::string, Stream, std::less<>>::iterator it) {
  Calls calls;
  auto& s = it->second;
  calls.waiter = std::move(s.waiter);
  // A moved-from std::function has no specified state, and waiter is tested later.
  s.waiter = nullptr;
  take_pieces(s, calls.answer.bytes, kAnswerMax, true, calls.receipts);
  s.last_size = calls.answer.bytes.size();
  if (now_) s.last_at = now_();
  // An ended stream holding more than one answer's worth needs several reads; only the last
  // carries end. The iterator is invalid afterwards.
  if (s.ended && s.pieces.empty()) {
    calls.answer.end = true;
    calls.dones.push_back(std::move(s.done));
    streams_.erase(it);
  }
  return calls;
}

bool OutputStreams::gathers(std::string_view name, const Stream& s) const {
  return gathered_ && s.gathered && std::find(skip_.begin(), skip_.end(), name) == skip_.end();
}

// Appends name length, name, end flag and byte length, then the bytes; lengths are four bytes,
// lowest first. Name "a" with "hi" and no end gives 01 00 00 00 61 00 02 00 00 00 68 69.
void OutputStreams::gathered_frame(std::string& out, std::string_view name, std::string_view bytes, bool end) {
  auto u32 = [&out](size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff));
  };
  u32(name.size());
  out += name;
  out.push_back(end ? 1 : 0);
  u32(bytes.size());
  out += bytes;
}

void OutputStreams::gathered_linger_over() {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    gathered_lingering_ = false;
    // A timer started for an earlier wait (answered sooner, by a prompt
    // stream) leaves this one the rest of its own.
    calls = take_gathered();
  }
  calls.run();
}

std::chrono::milliseconds OutputStreams::gathered_patience() const {
  using std::chrono::milliseconds;
  if (!timer_) return milliseconds(0);
  size_t held = 0;
  for (const auto& [name, s] : streams_) {
    if (s.waiter || !gathers(name, s)) continue;
    if (s.ended) return milliseconds(0);
    if (s.held > 0 && std::find(prompt_.begin(), prompt_.end(), name) != prompt_.end()) return milliseconds(0);
    held += s.held;
  }
  if (held >= kGatherMin) return milliseconds(0);
  // (A flood's asks, within kFloodGap of the last answer, wait so too.)
  const auto since = now_() - gathered_last_at_;
  // Rounded up, so that 0.4 ms left becomes 1 ms instead of zero, which would mean answering at
  // once.
  return since < kTricklePause ? std::chrono::ceil<milliseconds>(kTricklePause - since) : milliseconds(0);
}

OutputStreams::Calls OutputStreams::take_gathered() {
  Calls calls;
  if (!gathered_ || streams_.empty()) return calls;
  if (const auto wait = gathered_patience(); wait.count() > 0) {
    if (!gathered_lingering_) {
      gathered_lingering_ = true;
      timer_(wait, [this] { gathered_linger_over(); });
    }
    return calls;
  }
  auto& out = calls.answer.bytes;
  // From the stream after the one served last, round to it again.
  auto start = streams_.upper_bound(served_last_);
  // With streams a, b and c and b served last, the order is c, a, b, so a busy stream cannot
  // starve the rest. Copied names stay valid when the loop erases a stream.
  std::vector<std::string> order;
  for (auto it = start; it != streams_.end(); ++it) order.push_back(it->first);
  for (auto it = streams_.begin(); it != start; ++it) order.push_back(it->first);
  bool any = false;
  for (const auto& name : order) {
    // Frame headers or an oversized first piece can carry out past the limit, and the unsigned
    // subtraction below would then wrap.
    if (out.size() >= kAnswerMax) break;
    auto it = streams_.find(name);
    auto& s = it->second;
    if (s.waiter || !gathers(name, s) || (s.pieces.empty() && !s.ended)) continue;
    std::string bytes;
    take_pieces(s, bytes, kAnswerMax - out.size(), out.empty(), calls.receipts);
    const bool end = s.ended && s.pieces.empty();
    if (bytes.empty() && !end) continue;
    gathered_frame(out, name, bytes, end);
    served_last_ = name;
    any = true;
    if (end) {
      calls.dones.push_back(std::move(s.done));
      streams_.erase(it);
    }
  }
  // The waiter stays in place for a later push or end.
  if (!any) return Calls{};
  calls.waiter = std::move(gathered_);
  gathered_ = nullptr;
  gathered_last_size_ = out.size();
  if (now_) gathered_last_at_ = now_();
  return calls;
}

}  // namespace ondrel::shell
