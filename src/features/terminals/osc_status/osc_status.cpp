#include "features/terminals/osc_status/osc_status.hpp"

#include <cstring>
#include <thread>

#include "app_api/app_handle.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/terminals/service_state.hpp"

namespace ondrel {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;
constexpr size_t kBodyMax = 1024;
constexpr size_t kNumberMax = 8;
constexpr size_t kTextMax = 200;
constexpr auto kMinGap = std::chrono::milliseconds(100);
constexpr auto kBurstGap = std::chrono::milliseconds(200);
constexpr uint64_t kBurstMax = 262144;
constexpr auto kHintLife = std::chrono::seconds(10);

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that take no room and carry no meaning in a status line.
bool is_invisible(char32_t c) {
  if (text::is_control(c)) return true;  // white space is handled before this test
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {{0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
                                      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
                                      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
                                      {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},
                                      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},
                                      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
                                      {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF}};
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

std::optional<AgentStatus> status_from_name(std::string_view v) {
  if (v == "working") return AgentStatus::working;
  if (v == "waiting") return AgentStatus::waiting;
  if (v == "done") return AgentStatus::done;
  if (v == "error") return AgentStatus::error;
  return std::nullopt;
}

// ---- replay hints

void drop_dead_hints_locked(TerminalsState& st, SteadyClock::time_point now) {
  std::erase_if(st.hints, [&](const ReplayHint& h) { return now - h.noted >= kHintLife; });
}

}  // namespace

std::string_view agent_status_name(AgentStatus s) {
  switch (s) {
    case AgentStatus::working: return "working";
    case AgentStatus::waiting: return "waiting";
    case AgentStatus::done: return "done";
    case AgentStatus::error: return "error";
  }
  return "working";
}

std::string clean_status_text(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += raw[i];
  }
  const std::string textual = process::utf8_lossy(bytes);
  std::string out;
  size_t count = 0;
  bool space_pending = false;
  size_t i = 0;
  while (i < textual.size()) {
    char32_t c = text::next_code_point(textual, i);
    if (text::is_unicode_space(c)) {
      space_pending = true;
      continue;
    }
    if (is_invisible(c)) continue;
    const bool with_space = space_pending && count > 0;
    space_pending = false;
    if (count + (with_space ? 2 : 1) > kTextMax) break;
    if (with_space) {
      out += ' ';
      ++count;
    }
    text::append_utf8(out, c);
    ++count;
  }
  return out;
}

std::optional<StatusReport> parse_status_body(std::string_view body) {
  StatusReport r;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find(';', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view field = body.substr(start, end - start);
    start = end + 1;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq > 8) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "v") {
      if (value.size() > 4 || !all_digits(value) || digits_value(value) != 1) return std::nullopt;
    } else if (key == "state") {
      auto s = status_from_name(value);
      if (!s) return std::nullopt;
      r.state = s;
    } else if (key == "msg") {
      std::string t = clean_status_text(value);
      if (t.empty()) r.msg.reset();
      else r.msg = std::move(t);
    } else if (key == "progress") {
      if (value.size() <= 3 && all_digits(value) && digits_value(value) <= 100)
        r.progress = static_cast<uint8_t>(digits_value(value));
      else r.progress.reset();
    }
  }
  if (!r.state && !r.msg && !r.progress) return std::nullopt;
  return r;
}

void StatusScanner::scan(std::string_view bytes, std::vector<StatusReport>& out) {
  auto finish_body = [&] {
    if (auto r = parse_status_body(body_)) out.push_back(std::move(*r));
    body_.clear();
    state_ = State::Ground;
  };
  size_t i = 0;
  while (i < bytes.size()) {
    const char b = bytes[i];
    switch (state_) {
      case State::Ground: {
        const void* hit = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
        if (!hit) return;
        i = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) + 1;
        state_ = State::Escape;
        continue;
      }
      case State::Escape:
        if (b == ']') {
          number_.clear();
          state_ = State::OscNumber;
        } else if (b != kEsc) {
          state_ = State::Ground;
        }
        break;
      case State::OscNumber:
        if (b >= '0' && b <= '9') {
          if (number_.size() < kNumberMax) number_ += b;
          else state_ = State::Ground;
        } else if (b == ';' && number_ == "7501") {
          body_.clear();
          state_ = State::OscBody;
        } else if (b == kEsc) {
          state_ = State::Escape;
        } else {
          state_ = State::Ground;
        }
        break;
      case State::OscBody:
        if (b == kBel) {
          finish_body();
        } else if (b == kCan || b == kSub) {
          body_.clear();
          state_ = State::Ground;
        } else if (b == kEsc) {
          state_ = State::OscBodyEscape;
        } else if (static_cast<unsigned char>(b) < 0x20 || b == 0x7F) {
          // not part of the body
        } else if (body_.size() < kBodyMax) {
          body_ += b;
        } else {
          body_.clear();
          state_ = State::Overflow;
        }
        break;
      case State::OscBodyEscape:
        if (b == '\\') {
          finish_body();
        } else {
          body_.clear();
          state_ = State::Escape;
          continue;  // the same byte again, in Escape
        }
        break;
      case State::Overflow:
        if (b == kBel || b == kCan || b == kSub) state_ = State::Ground;
        else if (b == kEsc) state_ = State::OverflowEscape;
        break;
      case State::OverflowEscape:
        if (b == '\\') {
          state_ = State::Ground;
        } else {
          state_ = State::Escape;
          continue;
        }
        break;
    }
    ++i;
  }
}

Json status_event_json(std::string_view session_id, const StatusReport& report) {
  Json event = Json::object();
  event["type"] = "status";
  event["state"] = report.state ? Json(std::string(agent_status_name(*report.state))) : Json(nullptr);
  event["msg"] = report.msg ? Json(*report.msg) : Json(nullptr);
  event["progress"] = report.progress ? Json(*report.progress) : Json(nullptr);
  Json env = Json::object();
  env["ws_session"] = std::string(session_id);
  env["agent_session_id"] = nullptr;
  env["agent"] = "";
  env["driver"] = "osc";
  env["event"] = std::move(event);
  env["raw"] = nullptr;
  return env;
}

void note_replay_hint(TerminalsState& terminals, std::string_view session_id, bool count_known, uint64_t count) {
  auto now = read_clock(terminals.clock);
  std::lock_guard lk(terminals.hints_mu);
  drop_dead_hints_locked(terminals, now);
  std::erase_if(terminals.hints, [&](const ReplayHint& h) { return h.id == session_id; });
  terminals.hints.push_back({std::string(session_id), now, count_known, count});
}

StatusWatcherPtr status_watcher_new(AppHandle& app, TerminalsState& terminals, std::string session_id, SteadyNow now,
                                    SteadySleep sleep) {
  std::optional<ReplayHint> hint;
  {
    auto at = read_clock(terminals.clock);
    std::lock_guard lk(terminals.hints_mu);
    drop_dead_hints_locked(terminals, at);
    for (const auto& h : terminals.hints)
      if (h.id == session_id) {
        hint = h;
        break;
      }
    std::erase_if(terminals.hints, [&](const ReplayHint& h) { return h.id == session_id; });
  }
  auto w = std::make_shared<StatusWatcher>(app, std::move(session_id), std::move(now), std::move(sleep));
  if (hint && hint->count_known) {
    w->phase_ = hint->count > 0 ? StatusWatcher::Phase::SkipCount : StatusWatcher::Phase::Live;
    w->skip_left_ = hint->count;
  } else if (hint) {
    w->phase_ = StatusWatcher::Phase::Burst;
    w->burst_time_ = w->now();
  }
  return w;
}

StatusWatcher::Clock::time_point StatusWatcher::due_locked() const {
  return last_time_ ? *last_time_ + kMinGap : now();
}

std::optional<StatusReport> StatusWatcher::take_locked(StatusReport r, Clock::time_point now) {
  pending_.reset();
  last_ = r;
  last_time_ = now;
  if (r.state) last_state_ = r.state;
  return r;
}

void StatusWatcher::emit(const StatusReport& r) { app_.emit_json(events::agent_event, status_event_json(id_, r)); }

void run_status_flusher(StatusWatcherPtr w) {
  std::unique_lock lk(w->mu_);
  while (true) {
    if (!w->pending_) {
      w->flusher_.store(false);
      return;
    }
    auto due = w->due_locked();
    lk.unlock();
    sleep_on(w->sleep_, due - w->now());
    lk.lock();
    auto now = w->now();
    if (w->pending_ && w->due_locked() <= now) {
      auto r = w->take_locked(*w->pending_, now);
      w->emit(*r);
    }
  }
}

void status_watcher_feed(const StatusWatcherPtr& w, std::string_view chunk) {
  bool start_flusher = false;
  {
    std::lock_guard lk(w->mu_);
    std::vector<StatusReport> found;
    std::string_view rest = chunk;
    if (w->phase_ == StatusWatcher::Phase::SkipCount) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(w->skip_left_, rest.size()));
      w->scanner_.scan(rest.substr(0, n), found);
      found.clear();
      w->skip_left_ -= n;
      if (w->skip_left_ == 0) w->phase_ = StatusWatcher::Phase::Live;
      rest.remove_prefix(n);
    }
    bool drop = false;
    if (!rest.empty()) {
      w->scanner_.scan(rest, found);
      auto now = w->now();
      if (w->phase_ == StatusWatcher::Phase::Burst) {
        if (now - w->burst_time_ < kBurstGap && w->burst_bytes_ + rest.size() <= kBurstMax) {
          w->burst_bytes_ += rest.size();
          w->burst_time_ = now;
          drop = true;
        } else {
          w->phase_ = StatusWatcher::Phase::Live;
        }
      }
    }
    std::optional<StatusReport> candidate;
    if (!found.empty() && !drop) candidate = std::move(found.back());
    if (w->phase_ == StatusWatcher::Phase::Live && !drop) {
      auto now = w->now();
      std::optional<StatusReport> out;
      if (!candidate) {
        if (w->pending_ && w->due_locked() <= now) out = w->take_locked(*w->pending_, now);
      } else if (w->last_ && *candidate == *w->last_) {
        w->pending_.reset();
      } else if ((!candidate->state || candidate->state == w->last_state_) && w->last_time_ &&
                 now - *w->last_time_ < kMinGap) {
        w->pending_ = std::move(candidate);
      } else {
        out = w->take_locked(std::move(*candidate), now);
      }
      if (out) w->emit(*out);
    }
    start_flusher = w->pending_.has_value();
  }
  if (start_flusher && !w->flusher_.exchange(true)) {
    if (!start_named_thread("", [w] { run_status_flusher(w); })) w->flusher_.store(false);
  }
}

bool status_watcher_flushing(const StatusWatcherPtr& w) { return w->flusher_.load(); }

}  // namespace ondrel
