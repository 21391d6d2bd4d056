/*
 * Turns the embedded catalogue text into two things: the tool list that clients see, with the
 * policies taken out, and the policies themselves as ToolPolicy records. Both are built at first
 * use from one parsed value and kept until the process ends. An entry whose policy does not read
 * stays in the list under a narrow fallback, and the reason goes into a list of errors, so a bad
 * entry never stops the rest. The lookups and the sorted list of unasked tools all read that one
 * set of policies.
 */
#include "features/queen/catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace ondrel {

// The entries as one JSON text (catalogue.json, carried in the executable
// by the build), parsed once: every list the endpoint gives is a copy of the
// same value.
extern const unsigned char kQueenCatalogueText[];
extern const std::size_t kQueenCatalogueText_size;

namespace {

const Json& catalogue_entries() {
  static const Json parsed = [] {
    auto v = json::parse(
        std::string_view(reinterpret_cast<const char*>(kQueenCatalogueText), kQueenCatalogueText_size));
    // A text that does not parse or is not an array becomes an empty array, so the loops over the
    // entries need no check.
    return v && v->is_array() ? *v : Json::array();
  }();
  return parsed;
}

constexpr std::array<CallerKind, 4> kCallerKinds = {CallerKind::queen, CallerKind::worker, CallerKind::lead,
                                                    CallerKind::external};
// read_policy accepts just the levels listed here, by their authority_level_text, so a new level
// has to be added in both places.
constexpr std::array<AuthorityLevel, 3> kLevels = {AuthorityLevel::observe, AuthorityLevel::organise,
                                                   AuthorityLevel::execute};

// The policy as written, or the sentence that says what does not read.
std::expected<ToolPolicy, std::string> read_policy(const std::string& name, const Json& entry) {
  auto it = entry.find("policy");
  if (it == entry.end() || !it->is_object()) return std::unexpected(name + " has no policy");
  const Json& p = *it;
  // Runs before the keys are read, so a misspelt "asksfirst" is reported as an unknown key and not
  // as a missing "asksFirst".
  for (const auto& [key, value] : p.items())
    if (key != "callers" && key != "asksFirst" && key != "permit" && key != "level" && key != "unaskedOrder")
      return std::unexpected(name + "'s policy has the unknown key \"" + key + "\"");
  ToolPolicy out{.name = name};
  auto callers = p.find("callers");
  if (callers == p.end() || !callers->is_array()) return std::unexpected(name + "'s policy has no callers list");
  for (const auto& c : *callers) {
    // A value that is not a string matches no kind, so the number 7 ends as the unknown caller 7.
    auto kind = std::find_if(kCallerKinds.begin(), kCallerKinds.end(), [&](CallerKind k) {
      return c.is_string() && c.get<std::string>() == caller_kind_text(k);
    });
    if (kind == kCallerKinds.end()) return std::unexpected(name + "'s policy names an unknown caller " + json::dump(c));
    // The callers read so far serve as the record of those already seen.
    if (out.open_to(*kind)) return std::unexpected(name + "'s policy names a caller twice");
    out.callers.push_back(*kind);
  }
  // Both flags must be written out; the defaults in ToolPolicy never stand in for a missing key.
  for (auto [key, field] :
       {std::pair{"asksFirst", &ToolPolicy::asks_first}, std::pair{"permit", &ToolPolicy::permit}}) {
    auto v = p.find(key);
    if (v == p.end() || !v->is_boolean()) return std::unexpected(name + "'s policy has no true or false " + key);
    out.*field = v->get<bool>();
  }
  auto level = p.find("level");
  // The key must be there even when no level applies: null says that none does, while a missing
  // key is an error.
  if (level == p.end()) return std::unexpected(name + "'s policy has no level");
  if (!level->is_null()) {
    auto l = std::find_if(kLevels.begin(), kLevels.end(), [&](AuthorityLevel x) {
      return level->is_string() && level->get<std::string>() == authority_level_text(x);
    });
    if (l == kLevels.end()) return std::unexpected(name + "'s policy names an unknown level " + json::dump(*level));
    out.level = *l;
  }
  // A tool that goes unasked has its place in the list of them; one her
  // agent asks for has none.
  auto order = p.find("unaskedOrder");
  if (out.asks_first) {
    if (order != p.end()) return std::unexpected(name + "'s policy places a tool asked for first among the unasked");
  } else {
    // The range is checked at 64 bits before the narrowing below: 4294967296 is refused here,
    // where a cast to 32 bits would make it 0, the value of a tool asked for first.
    if (order == p.end() || !order->is_number_unsigned() || order->get<uint64_t>() == 0 ||
        order->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return std::unexpected(name + "'s policy has no unaskedOrder (a whole number from 1)");
    out.unasked_order = order->get<uint32_t>();
  }
  return out;
}

// The object is never deleted, so the references and pointers handed out from it hold even while
// other statics are destroyed at exit.
const ToolPolicies& policies() {
  static const ToolPolicies* read = new ToolPolicies(read_tool_policies(catalogue_entries()));
  return *read;
}

}  // namespace

// The policies are erased once, in a copy; each caller then gets a copy of its own to change as it
// likes.
Json queen_mcp_tools() {
  static const Json shown = [] {
    Json out = catalogue_entries();
    for (auto& entry : out)
      if (entry.is_object()) entry.erase("policy");
    return out;
  }();
  return shown;
}

bool catalogue_has_tool(const Json& catalogue, std::string_view name) {
  for (const auto& entry : catalogue)
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
        entry["name"].get_ref<const std::string&>() == name)
      return true;
  return false;
}

ToolPolicies read_tool_policies(const Json& catalogue) {
  ToolPolicies out;
  for (const auto& entry : catalogue) {
    const std::string name = entry.is_object() && entry.contains("name") && entry["name"].is_string()
                                 ? entry["name"].get<std::string>()
                                 : std::string();
    // Without a name there is nothing to look a policy up by, so the entry leaves an error and no
    // place in the list.
    if (name.empty()) {
      out.errors.push_back("an entry has no name");
      continue;
    }
    auto p = read_policy(name, entry);
    // An order of 0 belongs to the tools asked for first and may repeat. If two tools both claim
    // 3, the earlier entry keeps it and the later one becomes an error, which the branch below
    // turns into the fallback.
    if (p && p->unasked_order) {
      auto taken = std::find_if(out.list.begin(), out.list.end(),
                                [&](const ToolPolicy& q) { return q.unasked_order == p->unasked_order; });
      if (taken != out.list.end()) p = std::unexpected(name + "'s policy has the unaskedOrder of " + taken->name);
    }
    if (p) {
      out.list.push_back(std::move(*p));
    } else {
      out.errors.push_back(p.error());
      // The members not named here keep their defaults: asked first, no permit, no level, order 0.
      out.list.push_back(ToolPolicy{.name = name, .callers = {CallerKind::queen}});
    }
  }
  return out;
}

bool ToolPolicy::open_to(CallerKind kind) const {
  return std::find(callers.begin(), callers.end(), kind) != callers.end();
}

const std::vector<ToolPolicy>& queen_tool_policies() { return policies().list; }

// The pointer leads into a list that does not change once built, so it may be kept. The first
// match wins.
const ToolPolicy* queen_tool_policy(std::string_view name) {
  for (const auto& p : policies().list)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> queen_unasked_tools() {
  std::vector<const ToolPolicy*> unasked;
  for (const auto& p : policies().list)
    if (!p.asks_first) unasked.push_back(&p);
  // Orders are unique by now, and gaps do no harm: 5, 1 and 2 come out as 1, 2, 5.
  std::stable_sort(unasked.begin(), unasked.end(),
                   [](const ToolPolicy* a, const ToolPolicy* b) { return a->unasked_order < b->unasked_order; });
  std::vector<std::string> names;
  for (const ToolPolicy* p : unasked) names.push_back(p->name);
  return names;
}

const std::vector<std::string>& tool_policy_errors() { return policies().errors; }

std::string_view authority_level_text(AuthorityLevel level) {
  switch (level) {
    case AuthorityLevel::observe: return "observe";
    case AuthorityLevel::organise: return "organise";
    case AuthorityLevel::execute: return "execute";
  }
  // Reached just for a value outside the enum, which gets the lowest level's name.
  return "observe";
}

}  // namespace ondrel
