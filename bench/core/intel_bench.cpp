// The knowledge graph at size: 450 nodes and 5,000 edges read out of 8 MiB
// of noisy output (banners, braces that open nothing, half objects) before
// the answer; and a child that writes 100 MB into a capped pipe, whose
// reader must keep its memory flat.
#include <string>
#include <vector>

#include "base/process.hpp"
#include "bench/core/bench_support.hpp"
#include "features/intel/graph.hpp"
#include "features/intel/pipe_capture.hpp"

using namespace ondrel;

// Builds a graph answer, puts it behind generated noise and times first the full load and then the
// search for the answer alone, so the difference shows what the load costs beyond the search. It
// then times one read of a child process's output and prints how far the peak memory rose.
int main() {
  Json nodes = Json::array(), edges = Json::array();
  for (int i = 0; i < 450; ++i)
    nodes.push_back({{"id", "fact/k" + std::to_string(i)},
                     {"kind", "fact"},
                     {"value", "Entry " + std::to_string(i)},
                     {"distance", i % 4}});
  // Ends and relation depend on i modulo 450, so edges repeat: 0 and 450 both go from k0 to k1 as
  // "Related To", and the 5,000 edges hold 450 distinct ones.
  for (int i = 0; i < 5000; ++i)
    edges.push_back({{"from", "fact/k" + std::to_string(i % 450)},
                     {"to", "fact/k" + std::to_string((i * 7 + 1) % 450)},
                     {"relation", i % 3 ? "depends-on" : "Related To"}});
  const std::string answer =
      Json{{"contract", "knowledge.related/1"}, {"root", "fact/k0"}, {"nodes", nodes}, {"edges", edges}}.dump();
  std::string noisy;
  const std::string junk[] = {"warning: index is {stale}\n", "{ not json at all }\n", "{\"half\": [1, 2, \n",
                              "progress 42% ............................................\n"};
  for (size_t i = 0; noisy.size() < (8u << 20); ++i) noisy += junk[i % 4];
  // The answer comes last, so a search from the front has to get past the whole noise.
  noisy += answer + "\n";
  std::vector<double> ms;
  for (int r = 0; r < 7; ++r)
    ms.push_back(bench::time_ms([&] { (void)intel::load_knowledge_relations(true, noisy, "", "fact/k0"); }));
  bench::report("graph_450_nodes_5000_edges_8MiB_noise", ms);
  std::vector<double> find_ms;
  for (int r = 0; r < 5; ++r) find_ms.push_back(bench::time_ms([&] { (void)intel::find_relations_answer(noisy); }));
  bench::report("graph_answer_found_in_8MiB_noise", find_ms);
  std::printf("found: %d\n", intel::find_relations_answer(noisy).has_value());

  const long before = bench::peak_rss_kib();
  std::vector<double> pipe_ms;
  // Reading comes before the wait: 100 MB is more than a pipe holds, so the child would block on
  // writing and a wait placed first would not return.
  pipe_ms.push_back(bench::time_ms([&] {
    auto child = process::spawn(process::Command::argv("/bin/sh", {"-c", "head -c 100000000 /dev/zero"}),
                                process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
    if (!child) return;
    (void)intel::read_pipe_capped(std::move(child->stdout_pipe()));
    (void)child->wait();
  }));
  bench::report("capped_pipe_100MB", pipe_ms);
  std::printf("capped_pipe_100MB peak RSS growth: %ld KiB\n", bench::peak_rss_kib() - before);
  return 0;
}
