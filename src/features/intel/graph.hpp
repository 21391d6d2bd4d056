// The knowledge graph around one entry: `ondrel knowledge related` run here
// or on the project's host, its answer found in whatever the tool printed,
// and turned into one graph (the root first, then the nearest entries, at
// most 400 nodes and 1,200 edges) that is kept for 30 seconds per account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::intel {

inline constexpr size_t kGraphNodeCap = 400;
inline constexpr size_t kGraphEdgeCap = 1200;

// (id, distance) per node; a node without a usable "distance" or "hop"
// gets the largest value so it sorts last.
std::vector<std::pair<std::string, uint64_t>> relation_node_distances(const std::map<std::string, Json>& nodes);
// By distance, then by id's bytes.
void sort_relation_nodes(std::vector<std::pair<std::string, uint64_t>>& pairs);
bool edge_within_nodes(const std::unordered_set<std::string>& kept, const Json& edge);

struct RelationEdge {
  std::string from;
  std::string to;
  std::string rel;

  static constexpr std::string_view record_name = "RelationEdge";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("from", &RelationEdge::from), required("to", &RelationEdge::to),
                      required("rel", &RelationEdge::rel)};
  }
};

// The graph: the root and the nodes (each as graph_node_object wrote it,
// its keys in the order it found them) with the edges between them.
struct RelationGraph {
  Always<true> ok;
  std::optional<std::string> contract;
  std::string root;
  std::optional<uint64_t> depth;
  std::vector<Json> nodes;
  std::vector<RelationEdge> edges;
  bool truncated = false;

  static constexpr std::string_view record_name = "RelationGraph";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using G = RelationGraph;
    return std::tuple{field("ok", &G::ok),
                      field("contract", &G::contract),
                      field("root", &G::root),
                      field("depth", &G::depth),
                      field("nodes", &G::nodes),
                      field("edges", &G::edges),
                      field("truncated", &G::truncated)};
  }
};
// The tool has no entry with the root's id; no nodes, no edges.
struct RelationRootMissing {
  Always<true> ok;
  std::string reason;
  std::string root;
  std::vector<Json> nodes;
  std::vector<RelationEdge> edges;
  Always<true> missing;

  static constexpr std::string_view record_name = "RelationRootMissing";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using M = RelationRootMissing;
    return std::tuple{field("ok", &M::ok),       field("reason", &M::reason), field("root", &M::root),
                      field("nodes", &M::nodes), field("edges", &M::edges),   field("missing", &M::missing)};
  }
};
// No graph: why.
struct RelationsUnavailable {
  Always<false> ok;
  std::string reason;
  std::vector<Json> nodes;
  std::vector<RelationEdge> edges;

  static constexpr std::string_view record_name = "RelationsUnavailable";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using U = RelationsUnavailable;
    return std::tuple{field("ok", &U::ok), field("reason", &U::reason), field("nodes", &U::nodes),
                      field("edges", &U::edges)};
  }
};
// The account changed twice while the tool answered.
struct RelationsAccountChanged {
  Always<false> ok;
  Always<false> available;
  std::string code = "account_changed";
  std::vector<Json> nodes;
  std::vector<RelationEdge> edges;

  static constexpr std::string_view record_name = "RelationsAccountChanged";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using A = RelationsAccountChanged;
    return std::tuple{field("ok", &A::ok), field("available", &A::available), field("code", &A::code),
                      field("nodes", &A::nodes), field("edges", &A::edges)};
  }
};
using RelationsAnswer = std::variant<RelationGraph, RelationRootMissing, RelationsUnavailable, RelationsAccountChanged>;

// Runs of white space as one blank; past `n` characters cut to n - 1 and "…".
std::string collapse_and_clip(std::string_view text, size_t n);
// The first JSON object in the output holding "contract", "edges" or "kind".
std::optional<Json> find_relations_answer(std::string_view output);
Json graph_node_object(const std::string& id, const Json* record);
// The failed form: the failure's sentence as its reason.
RelationsUnavailable graph_unavailable_answer(const Failure& reason);
// The graph, missing or unavailable answer of one run's output.
RelationsAnswer load_knowledge_relations(bool succeeded, std::string_view out, std::string_view err,
                                         const std::string& id);

// The command's work: checks, the cache, the account-scoped run and store.
RelationsAnswer knowledge_related_body(HostFileService& host_files, const std::optional<std::string>& host,
                                       const std::string& folder, const std::string& id, uint8_t depth, bool force);

void forget_graph_cache_for_tests();

}  // namespace ondrel::intel
