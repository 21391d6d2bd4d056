// The knowledge commands: a project's facts, the Orchestrator's memory and
// the removal of one of her entries.
#include <algorithm>
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/knowledge/knowledge_list.hpp"
#include "features/knowledge/memory.hpp"

namespace ondrel::knowledge {

namespace {

// Callers return this as the value of the command, not as its Failure, so a refusal reaches the
// caller as a normal answer carrying the reason.
KnowledgeRefused short_failure(const std::string& reason) { return {{}, reason, {}}; }

// Runs the work on the global runtime, waits for its result and turns whatever it throws into an
// error sentence, so no exception leaves the command. Because it waits, the callers' lambdas may
// capture locals by reference.
template <class T = Json, class F>
std::expected<T, std::string> on_pool(F&& work) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the read failed"));
  }
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("project_knowledge", {"cwd", "force", "query", "limit", "host"},
          [](AppState& s, std::string cwd, std::optional<bool> force, std::optional<std::string> query,
             std::optional<uint64_t> limit,
             std::optional<std::string> host) -> std::expected<KnowledgeAnswer, Failure> {
            auto h = normalize_host_arg(host);
            if (!h) return short_failure(h.error());
            // A missing limit, or one at or above kMaxFacts, becomes kMaxFacts. Comparing before
            // the cast keeps a huge 64-bit value from being cut down to a small one.
            const size_t cap = limit && *limit < kMaxFacts ? static_cast<size_t>(*limit) : kMaxFacts;
            auto answer = on_pool<KnowledgeAnswer>([&] {
              return apply_knowledge_query(knowledge_answer_for_place(*s.host_files, *h, cwd, force.value_or(false)),
                                           query, cap);
            });
            if (!answer) return short_failure(answer.error());
            return *answer;
          });
  d.async("queen_memory", {"force", "host", "cwd", "handoff"},
          [](AppState& s, std::optional<bool> force, std::optional<std::string> host, std::optional<std::string> cwd,
             std::optional<std::string> handoff) -> Answer {
            auto h = TRY(normalize_host_arg(host));
            // Without a host the local folder is used and `cwd` is ignored. With a host the local
            // path would mean nothing there, so `cwd` must be given and not blank.
            std::string folder = s.queen_dir.string();
            if (h) {
              if (!cwd || text::trim(*cwd).empty())
                return std::unexpected(std::string("a host needs the Orchestrator's folder there"));
              folder = *cwd;
            }
            auto answer = on_pool(
                [&] { return read_orchestrator_memory(*s.host_files, h, folder, force.value_or(false), handoff); });
            // A failed read becomes an answer built by memory_error_answer, while bad arguments
            // above end the command with a Failure.
            if (!answer) return memory_error_answer(answer.error(), false);
            return *answer;
          });
  // The answer: the sentence that says what was removed.
  d.async("queen_memory_forget", {"category", "key"},
          [](AppState& s, std::string category, std::string key) -> std::expected<std::string, Failure> {
            // Holds either the removal sentence or the refusal; a refusal and a caught exception
            // both end as the command's Failure. The command takes no host, so it works on the
            // local folder only.
            std::expected<std::string, std::string> said;
            try {
              said = Runtime::global().block_on(
                  [&] { return remove_knowledge_entry_body(s.queen_dir.string(), category, key); });
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
            return TRY(std::move(said));
          });
}

}  // namespace ondrel::knowledge
