// A Claude stream session fed by a program that writes one scripted turn of
// 10,000 text pieces: events per second from the program's output to the
// session's event sink, whether their order is kept, the memory before,
// during and after; then the time from Allow to the tool's start.
//
//   ninja -C build stream_events_bench && build/stream_events_bench
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "features/claude_stream/stream_session.hpp"

using namespace ondrel;
using namespace ondrel::claude_stream;
using Clock = std::chrono::steady_clock;

namespace {

// Goes into the program's loop and into the final checks, so the number written and the number
// expected cannot drift apart.
constexpr int kPieces = 10'000;

// Answers the start, writes the pieces when a user turn comes, asks for a
// Bash call, and reports the tool's start as soon as it is allowed.
constexpr const char* kProgram = R"(#!/usr/bin/env python3
import json, sys
def out(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if m.get("type") == "control_request":
        out({"type": "control_response", "response": {"subtype": "success", "request_id": m["request_id"], "response": {}}})
    elif m.get("type") == "user":
        for i in range(%d):
            sys.stdout.write(json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": "piece %%d " %% i}]}}) + "\n")
        sys.stdout.flush()
        out({"type": "control_request", "request_id": "p1", "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "true"}}})
    elif m.get("type") == "control_response":
        out({"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "true"}}]}})
        out({"type": "result", "subtype": "success"})
)";

// Current resident memory, which can fall again, unlike a peak. In a line such as "VmRSS:   1234
// kB", substr(6) drops the label, and stol skips the blanks and stops before the unit. Gives -1 if
// there is no such line.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  auto folder = std::filesystem::temp_directory_path() / ("stream-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto program = folder / "fake-claude";
  {
    char text[4096];
    // kProgram is a printf format: %d becomes 10000, while the doubled %%d becomes the %d that
    // Python fills in. Any other percent sign added to the program must be doubled too, and the
    // result must stay below 4096 bytes or it is cut off.
    std::snprintf(text, sizeof text, kProgram, kPieces);
    // The temporary stream closes here, before the program is started; Linux refuses to run a file
    // that is still open for writing.
    std::ofstream(program) << text;
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  // Guards the variables below, which the sink writes while main waits. The waits test these
  // flags, so an event that arrives before main starts waiting is not missed.
  std::mutex mu;
  std::condition_variable cv;
  int pieces = 0, next = 0;
  bool in_order = true, permission = false, tool = false, ended = false;
  long peak = 0;
  Clock::time_point first, last, tool_at;
  // Captures main's variables by reference, so they have to outlive the session.
  Sink sink = [&](AgentEnvelope e) {
    const Json& ev = e.event.value;
    std::string type = ev.value("type", "");
    std::lock_guard lock(mu);
    if (type == "message") {
      // The number moves on even after a mismatch. If piece 1 were lost, "piece 2 " would arrive
      // where "piece 1 " is wanted, and in_order stays false from then on.
      std::string want = "piece " + std::to_string(next++) + " ";
      in_order = in_order && ev.value("text", "") == want;
      // The span runs from the first piece to the last, so starting Python and the opening
      // exchange do not lower the rate.
      if (pieces++ == 0) first = Clock::now();
      last = Clock::now();
      // Sampled at every 1,000th piece, ten times in a full run, because reading /proc for each
      // one would weigh on the rate being measured.
      if (pieces % 1000 == 0) peak = std::max(peak, rss_kib());
    } else if (type == "needs_permission") {
      permission = true;
    } else if (type == "tool_start") {
      tool = true;
      tool_at = Clock::now();
    } else if (type == "turn_end") {
      ended = true;
    }
    cv.notify_all();
  };

  const long before = rss_kib();
  StreamLaunch launch;
  launch.id = "bench";
  launch.agent = "claude";
  launch.argv = {program.string()};
  launch.cwd = folder.string();
  launch.prompt = "go";
  auto started = start_stream_session(launch, sink);
  if (!started) {
    std::fprintf(stderr, "stream bench: %s\n", started.error().c_str());
    return 1;
  }
  {
    // The block releases the mutex before the answer is sent; the sink needs it to record the
    // tool's start.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return permission; });
  }
  const auto allowed = Clock::now();
  // "p1" is the request id the program sends and "bench" the id set in launch. A failure here is
  // only printed; unless the tool starts anyway, the next wait runs to its 60 seconds and the exit
  // status is 1.
  if (auto r = respond_to_prompt("bench", "p1", "allow"); !r)
    std::fprintf(stderr, "stream bench: %s\n", r.error().c_str());
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return tool && ended; });
  }
  // Ends the bench's use of the session before the last memory reading, so that figure shows what
  // remains afterwards.
  take_stream_session("bench");
  const long after = rss_kib();
  const double secs = std::chrono::duration<double>(last - first).count();
  std::printf("Stream events: %d text pieces in %.3f s, %.0f events/s, order kept: %s\n", pieces, secs,
              secs > 0 ? pieces / secs : 0.0, in_order && pieces == kPieces ? "yes" : "no");
  std::printf("Stream memory: RSS %ld KiB before, at most %ld KiB during, %ld KiB after\n", before, peak, after);
  std::printf("Allow to the tool's start: %.2f ms\n",
              std::chrono::duration<double, std::milli>(tool_at - allowed).count());
  std::filesystem::remove_all(folder);
  // Succeeds only if all the pieces came in order and the tool started, so a wait that timed out
  // without them shows in the exit status.
  return in_order && pieces == kPieces && tool ? 0 : 1;
}
