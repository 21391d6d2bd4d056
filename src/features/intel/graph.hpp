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
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::intel {

inline constexpr size_t kGraphNodeCap = 400;
inline constexpr size_t kGraphEdgeCap = 1200;

// (id, distance) per node; a node without a usable "distance" or "hop"
// gets the largest value so it sorts last.
std::vector<std::pair<std::string, uint64_t>> relation_node_distances(const std::map<std::string, Json>& nodes);
// By distance, then by id's bytes.
void sort_relation_nodes(std::vector<std::pair<std::string, uint64_t>>& pairs);
bool edge_within_nodes(const std::unordered_set<std::string>& kept, const Json& edge);

// Runs of white space as one blank; past `n` characters cut to n - 1 and "…".
std::string collapse_and_clip(std::string_view text, size_t n);
// The first JSON object in the output holding "contract", "edges" or "kind".
std::optional<Json> find_relations_answer(std::string_view output);
Json graph_node_object(const std::string& id, const Json* record);
// The failed form, with the failure's code (when it has one) last.
Json graph_unavailable_answer(const Failure& reason);
// The graph, missing or unavailable answer of one run's output.
Json load_knowledge_relations(bool succeeded, std::string_view out, std::string_view err, const std::string& id);

// The command's work: checks, the cache, the account-scoped run and store.
Json knowledge_related_body(const std::optional<std::string>& host, const std::string& folder, const std::string& id,
                            uint8_t depth, bool force);

void forget_graph_cache_for_tests();

}  // namespace ondrel::intel
