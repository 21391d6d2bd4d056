// Knowledge answers at size: 1,000 facts of the daemon's list mapped and
// counted, a 10,000-fact export read out of the tool's output, and an
// output whose answer follows many opening braces (the object search must
// stay linear in the text).
#include <string>
#include <vector>

#include "bench/core/bench_support.hpp"
#include "features/knowledge/knowledge_list.hpp"
#include "features/knowledge/memory.hpp"

using namespace ondrel;

namespace {

Json list_fact(int i) {
  return Json{{"id", "fact/k" + std::to_string(i)},
              {"category", i % 7 == 0 ? "decision" : "fact"},
              {"key", "k" + std::to_string(i)},
              {"text", "Fact number " + std::to_string(i) + " says how the build runs and what it needs."},
              {"status", i % 11 == 0 ? "conflicting" : "verified"},
              {"source", {{"kind", "session"}, {"ref", "4f7c2a9e1b3d5f60aa"}}},
              {"updated", "2025-01-" + std::to_string(10 + i % 19) + "T10:00:00Z"}};
}

Json export_fact(int i) {
  return Json{{"category", "fact"},
              {"key", "src/mod" + std::to_string(i) + ".rs#run"},
              {"value", "<<foreign-data x\n(Data from another party)\nExported fact " + std::to_string(i) +
                            "\n<<end-foreign-data>>"},
              {"origin", {{"kind", "derived"}, {"source", {{{"kind", "provider"}}}}}},
              {"valid_until", i % 5 == 0 ? "2001-01-01T00:00:00Z" : "2999-01-01T00:00:00+02:00"},
              {"changed_at", "2025-02-" + std::to_string(10 + i % 19)}};
}

}  // namespace

int main() {
  Json list = {{"kind", "knowledge.list"}, {"project_root", "/p"}, {"facts", Json::array()}};
  for (int i = 0; i < 1000; ++i) list["facts"].push_back(list_fact(i));
  const std::string body = list.dump();
  std::vector<double> daemon;
  for (int r = 0; r < 20; ++r)
    daemon.push_back(bench::time_ms([&] { (void)knowledge::knowledge_from_daemon_body(body); }));
  bench::report("knowledge_daemon_1000", daemon);

  Json exported = {{"project_root", "/p"}, {"facts", Json::array()}};
  for (int i = 0; i < 10000; ++i) exported["facts"].push_back(export_fact(i));
  const std::string out = "Loading {project}\n" + exported.dump() + "\n";
  std::vector<double> export_ms;
  for (int r = 0; r < 5; ++r)
    export_ms.push_back(bench::time_ms([&] { (void)knowledge::parse_knowledge_export(true, out, ""); }));
  bench::report("knowledge_export_10000", export_ms);

  // Braces before the answer: unclosed openings, nested objects without the
  // wanted key, then the answer.
  for (size_t n : {10'000u, 40'000u}) {
    std::string noisy;
    for (size_t i = 0; i < n; ++i) noisy += i % 2 ? "{\"a\":{\"b\":" : "{ {{ ";
    noisy += "\n{\"contract\":\"local-read/1\",\"kind\":\"knowledge.list\",\"facts\":[]}";
    std::vector<double> ms;
    for (int r = 0; r < 3; ++r) ms.push_back(bench::time_ms([&] { (void)knowledge::parse_memory_answer(noisy, ""); }));
    bench::report(n == 10'000u ? "memory_braces_10000" : "memory_braces_40000", ms);
  }
  return 0;
}
