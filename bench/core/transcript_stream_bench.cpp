// A 200 MB transcript moved whole to the "host" (which has none) and back
// to this computer (which then has none), through the move's own copy
// roads. The bytes travel through pipes in pieces, so the process's peak
// memory grows by a few pieces, not by the transcript: the figures printed
// are the time of each copy and the peak memory above the start, then the
// same copy through a side that reads the file whole, for comparison. The
// "host" is a second home folder here.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/remote_move/move_back.hpp"
#include "features/remote_move/transcripts.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

int main() {
  const fs::path root = fs::temp_directory_path() / ("transcript-stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "hosthome/src/app");
  fs::create_directories(root / "here");
  const std::string r = fs::canonical(root).string();
  const std::string home = r + "/hosthome";
  setenv("CLAUDE_CONFIG_DIR", (r + "/claude").c_str(), 1);
  const std::string id = "bee0-0002";
  const std::string here_t = r + "/claude/projects/" + move::transcript_folder_name(r + "/here") + "/" + id + ".jsonl";
  if (!bench::sh(
          r,
          "mkdir -p \"$(dirname '" + here_t +
              "')\" && yes '{\"type\":\"assistant\",\"text\":\"a line of the conversation\"}' | head -c 209715200 > '" +
              here_t + "'"))
    return 1;
  auto local = move::bash_side("");
  auto host = move::bash_side("export HOME='" + home + "'\n");

  const long start = bench::peak_rss_kib();
  std::expected<move::PlannedCopy, std::string> plan;
  std::expected<uint64_t, std::string> sent = 0;
  const double out_ms = bench::time_ms([&] {
    plan = move::plan_transcript_copy(host, home, {r + "/here", "~/src/app", id});
    if (plan) sent = move::push_transcript(host, *plan);
  });
  if (!plan || !sent) {
    std::fprintf(stderr, "%s\n", plan ? sent.error().c_str() : plan.error().c_str());
    return 1;
  }
  std::printf("200 MB transcript to the host (none there): %.0f ms, %llu bytes; peak memory %ld MiB above start\n",
              out_ms, static_cast<unsigned long long>(*sent), (bench::peak_rss_kib() - start) / 1024);

  // Back: this computer's copy is gone, the host's is whole.
  fs::remove(here_t);
  std::expected<move::MoveResult, std::string> back;
  const double back_ms = bench::time_ms(
      [&] { back = move::move_back_run(host, local, home, {"bench", "~/src/app", r + "/here", id}); });
  if (!back) {
    std::fprintf(stderr, "%s\n", back.error().c_str());
    return 1;
  }
  std::printf(
      "200 MB transcript back to this computer (none here): %.0f ms, %llu bytes; peak memory %ld MiB above "
      "start\n",
      back_ms, static_cast<unsigned long long>(back->transcript_bytes), (bench::peak_rss_kib() - start) / 1024);
  const bool same = fs::file_size(here_t) == 209715200u;

  // For comparison, last (the peak only grows): a host side without the
  // streaming road, which reads the transcript whole before it sends it.
  const move::SideRunner whole(host.run);
  const double whole_ms = bench::time_ms([&] {
    plan = move::plan_transcript_copy(whole, home, {r + "/here", "~/src/whole", id});
    if (plan) sent = move::push_transcript(whole, *plan);
  });
  std::printf("the same to the host read whole first: %.0f ms; peak memory %ld MiB above start\n", whole_ms,
              (bench::peak_rss_kib() - start) / 1024);
  fs::remove_all(root);
  return same ? 0 : 1;
}
