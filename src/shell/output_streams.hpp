// Byte streams from the core to the page. A terminal's output is binary and
// plentiful; carried as events it costs a Base64 text and a script run per
// read. A page that opens a stream instead asks for its bytes with a user
// message (Shell::handle_stream_message) and gets them whole, as many as
// have gathered, in one answer at a time. What the page has not asked for
// yet stays here, and its receipts with it: the producer counts those and waits, so a page that
// falls behind slows the program down instead of losing bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::shell {

class OutputStreams {
 public:
  // One answer to the page: the bytes gathered, and whether they are the
  // last (the stream is then gone).
  struct Answer {
    std::string bytes;
    bool end = false;
  };
  using Waiter = std::function<void(Answer)>;

  // Most bytes in one answer; the rest waits for the next ask. Another
  // stream's answer waits behind this one's while the page takes it in, and
  // the view draws per answer: 256 KiB answers drew half as fast and did
  // not shorten a second terminal's echo, 4 MB ones drew slower still.
  static constexpr size_t kAnswerMax = 1u << 20;

  // A flood is answered in larger pieces: a stream's own ask
  // that comes within kFloodGap of an answer of kFloodAnswer bytes or more
  // (the page is keeping up with a flood) waits until kGatherMin bytes are
  // held, or for one turn of the timer, whichever comes first. Each answer costs both
  // processes a message and a wake of their main threads, which at a
  // flood's rate cost more than its bytes; a key's echo, a few bytes after
  // a quiet moment, goes at once.
  static constexpr size_t kFloodAnswer = 16u << 10;
  static constexpr size_t kGatherMin = 128u << 10;
  static constexpr std::chrono::microseconds kFloodGap{2000};
  // Many sessions that each print a line now and then (fifty of them, a
  // line every 10 ms) filled each gathered answer with a few lines, and the
  // page's thread took hundreds of answers a second, each with its
  // messages to the parsers and back: a gathered ask that comes sooner
  // than this after the last answer waits out the rest of it, or until
  // kGatherMin bytes are held, a stream ends, or a stream the ask names as
  // prompt (the one a key was typed into, whose echo is on its way) has
  // bytes.
  static constexpr std::chrono::milliseconds kTricklePause{25};
  // Runs its function once, `after` later (never before it returns), on
  // any thread.
  using Timer = std::function<void(std::chrono::milliseconds after, std::function<void()>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Without a timer every ask is answered as soon as bytes are held.
  void set_timer(Timer timer, Clock now = std::chrono::steady_clock::now);

  // The page will read `name`: output pushed from now on is held for it.
  // With `gathered`, the page reads it through gathered asks
  // (read_gathered); a stream opened without is read only by asks of its
  // own, so no gathered ask takes bytes its reader waits for.
  void open(const std::string& name, bool gathered = false);
  // Output for `name`. False when no page reads it: the bytes are not
  // taken and the caller carries them another way. `receipt` is called
  // (on any thread) once the page has been handed the bytes or let go.
  bool push(std::string_view name, std::string_view bytes, std::function<void()> receipt);
  // No more output for `name`: `done` is called once the page has been
  // handed the last byte, at once when no page reads it.
  void end(std::string_view name, std::function<void()> done);
  // The page asks: `waiter` is answered at once when bytes wait or the
  // stream has ended or is not open, else by the next push or end. A
  // newer ask answers the older one with nothing.
  void read(std::string_view name, Waiter waiter);
  // The page asks for the output of all its streams opened as gathered at
  // once, those with an ask of their own and those named in `skip` left out: `waiter` is
  // answered with what they hold, in frames (gathered_frame), at once when
  // one of them holds bytes or has ended, else by the next push or end to
  // one of them. Many quiet sessions then cost the page one answer for all
  // instead of one each; soon after the last answer it waits longer (see
  // kTricklePause), but for the streams named in `prompt`. A newer gathered
  // ask answers the older one with nothing; the streams going away at once
  // (close_all) answer it as the end.
  void read_gathered(std::vector<std::string> skip, Waiter waiter, std::vector<std::string> prompt = {});
  // The page let go: held bytes are dropped and their receipts called, a
  // waiting ask is answered as the end, and later output is not taken.
  void close(std::string_view name);
  void close_all();

  // One stream's part of a gathered answer: the name's length (4 bytes,
  // little-endian), the name, 1 when the stream ended with these bytes
  // (else 0), the bytes' length (4 bytes) and the bytes.
  static void gathered_frame(std::string& out, std::string_view name, std::string_view bytes, bool end);

  // Bytes held for `name` (for tests and figures).
  size_t held(std::string_view name) const;

 private:
  struct Stream {
    struct Piece {
      std::string bytes;
      std::function<void()> receipt;
    };
    std::deque<Piece> pieces;
    size_t held = 0;
    Waiter waiter;
    bool ended = false;
    bool gathered = false;
    std::function<void()> done;
    // The last answer's size and when it was given, and whether a waiting
    // ask lingers for more (its timer runs).
    size_t last_size = 0;
    std::chrono::steady_clock::time_point last_at;
    bool lingering = false;
  };
  // What to call once the lock is let go.
  struct Calls {
    std::vector<std::function<void()>> receipts;
    Waiter waiter;
    Answer answer;
    std::vector<std::function<void()>> dones;
    void run();
  };
  // Takes the held bytes for an answer; the stream is erased when it ended
  // and nothing is left.
  Calls take(std::map<std::string, Stream, std::less<>>::iterator it);
  // Moves the stream's oldest pieces into `out` while they fit in `room`
  // (the first one whole, however large, with `first_whole`).
  static void take_pieces(Stream& s, std::string& out, size_t room, bool first_whole,
                          std::vector<std::function<void()>>& receipts);
  // Whether the waiting ask of `s` is answered now; else, with a timer, it
  // lingers for more (the timer is started here once per wait).
  bool answer_now(const std::string& name, Stream& s);
  // The timer's turn: a lingering ask is answered with what is held.
  void linger_over(const std::string& name);
  void gathered_linger_over();
  // Whether an ask after an answer of `last_size` at `last_at`, with `held`
  // bytes waiting, lingers for more.
  bool in_flood(size_t last_size, std::chrono::steady_clock::time_point last_at, size_t held) const;
  // Whether the gathered ask waits for the stream `name`.
  bool gathers(std::string_view name, const Stream& s) const;
  // How much longer the gathered ask waits for more (zero: answered now).
  std::chrono::milliseconds gathered_patience() const;
  // Takes what the streams the gathered ask covers hold, up to kAnswerMax,
  // starting after the stream served last so that none waits behind a busy
  // one for ever; nothing yet while it waits for more (see kTricklePause).
  Calls take_gathered();

  Timer timer_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Stream, std::less<>> streams_;
  Waiter gathered_;
  std::vector<std::string> skip_;
  std::vector<std::string> prompt_;
  std::string served_last_;
  size_t gathered_last_size_ = 0;
  std::chrono::steady_clock::time_point gathered_last_at_;
  bool gathered_lingering_ = false;
};

}  // namespace ondrel::shell
