// The project-intelligence commands: knowledge actions, reading calls, what
// the companion tool offers, its policy and provider lists, provider checks
// and connections, the knowledge graph and the anchor file preview. Each
// runs its work on the blocking pool.
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/intel/anchor.hpp"
#include "features/intel/graph.hpp"
#include "features/intel/knowledge_actions.hpp"
#include "features/intel/provider_check.hpp"
#include "features/intel/provider_connect.hpp"
#include "features/intel/reads.hpp"

namespace ondrel::intel {

namespace {

// The work's value, or the text of a job that ended abnormally.
template <class T = Json, class F>
std::expected<T, Failure> on_pool(F&& work) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("The work ended abnormally."));
  }
}

Answer lift(std::expected<Json, std::string> r) { return TRY(std::move(r)); }

}  // namespace

void register_commands(Dispatcher& d) {
  // `cwd` is plain text wherever the answer for a missing folder is the
  // command's own: a text holding a NUL names no folder, it is no argument error.
  d.async("intel_provider_check", {"cwd", "id"}, [](std::string cwd, std::string id) -> Answer {
    return on_pool([&] { return lift(provider_check(cwd, id)); });
  });
  d.async("intel_knowledge", {"cwd", "verb", "args"},
          [](std::string cwd, std::string verb, Json args) -> std::expected<KnowledgeChange, Failure> {
            return on_pool<KnowledgeChange>([&]() -> std::expected<KnowledgeChange, Failure> {
              return TRY(knowledge_change_action(cwd, verb, args));
            });
          });
  d.async("intel_read", {"cwd", "tool", "args"},
          [](std::string cwd, std::string tool, Json args) -> std::expected<IntelRead, Failure> {
            return on_pool<IntelRead>(
                [&]() -> std::expected<IntelRead, Failure> { return TRY(intel_read_body(cwd, tool, args)); });
          });
  d.async("intel_caps", {}, []() -> std::expected<IntelCaps, Failure> { return on_pool<IntelCaps>(intel_caps_body); });
  d.async("intel_policies", {"cwd"}, [](std::string cwd) -> std::expected<context::RouteRead, Failure> {
    return on_pool<context::RouteRead>([&] { return intel_policies_body(cwd); });
  });
  d.async("intel_providers", {"cwd"}, [](std::string cwd) -> std::expected<context::RouteRead, Failure> {
    return on_pool<context::RouteRead>([&] { return intel_providers_body(cwd); });
  });
  d.async("intel_enforced_policy", {}, []() -> std::expected<std::variant<EnforcedPolicy, NoEnforcedPolicy>, Failure> {
    return on_pool<std::variant<EnforcedPolicy, NoEnforcedPolicy>>(intel_enforced_policy_body);
  });
  d.async("intel_provider_connect", {"cwd", "id", "pairs"},
          [](std::string cwd, std::string id,
             std::vector<std::vector<std::string>> pairs) -> std::expected<ProviderConnected, Failure> {
            std::vector<SettingPair> settings;
            for (auto& p : pairs) {
              // Refused as the dispatcher refuses an argument of the wrong shape.
              if (p.size() != 2)
                return std::unexpected(
                    invalid_args("intel_provider_connect", "pairs",
                                 "invalid length " + std::to_string(p.size()) + ", expected a tuple of size 2"));
              settings.emplace_back(std::move(p[0]), std::move(p[1]));
            }
            using Connected = std::expected<ProviderConnected, std::string>;
            return TRY(TRY(on_pool<Connected>([&] { return intel_provider_connect_body(cwd, id, settings); })));
          });
  d.async("knowledge_related", {"cwd", "id", "depth", "force", "host"},
          // `cwd` is plain text: a folder that names none (one holding a NUL
          // among them) is answered as a missing folder, never refused.
          [](AppState& s, std::string cwd, std::string id, std::optional<uint8_t> depth, std::optional<bool> force,
             std::optional<std::string> host) -> std::expected<RelationsAnswer, Failure> {
            auto h = normalize_host_arg(host);
            if (!h) return graph_unavailable_answer(h.error());
            auto r = on_pool<RelationsAnswer>([&] {
              return knowledge_related_body(*s.host_files, *h, cwd, id, depth.value_or(2), force.value_or(false));
            });
            if (!r) return graph_unavailable_answer(r.error().sentence);
            return r;
          });
  d.async("knowledge_anchor_file", {"cwd", "path", "host"},
          [](AppState& s, std::string cwd, std::string path,
             std::optional<std::string> host) -> std::expected<AnchorPreview, Failure> {
            auto h = normalize_host_arg(host);
            if (!h) return AnchorRefused{{}, std::nullopt, false, h.error()};
            auto r = on_pool<AnchorPreview>([&] { return anchor_preview(*s.host_files, *h, cwd, path); });
            if (!r) return AnchorRefused{{}, std::nullopt, false, r.error().sentence};
            return r;
          });
}

}  // namespace ondrel::intel
