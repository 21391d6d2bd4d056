// The person's side of agents' secret requests: the card's answer, its
// sources, forgetting a project's kept source and the end of a session.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/secret_request/request.hpp"

namespace ondrel::secret_request {

void register_commands(Dispatcher& d) {
  d.sync("secret_answer", {"id", "answer"}, [](AppState&, uint64_t id, Json answer) -> NullAnswer {
    // An answer of the wrong shape is an argument error like any other.
    auto read = read_secret_answer(answer);
    if (!read)
      return std::unexpected(
          Failure(ErrorCode::invalid_argument, invalid_args("secret_answer", "answer", read.error())));
    TRY(hand_over_answer(id, std::move(*read)));
    return nullptr;
  });
  d.sync("secret_forget", {"project", "name"}, [](AppState& s, std::string project, std::string name) -> NullAnswer {
    TRY(forget_grant(s.data_dir, project, name));
    return nullptr;
  });
  d.sync("secret_session_ended", {"session"}, [](AppState&, std::string session) -> NullAnswer {
    forget_session_grants(session);
    return nullptr;
  });
  d.async("secret_sources", {"project", "name"},
          [](AppState& s, std::string project, std::string name) -> std::expected<SecretSources, Failure> {
            // Files, the login PATH and the keyring are all asked on the
            // blocking pool; work that ended without a result rejects the
            // call in its own words.
            return Runtime::global().block_on_or(
                [&]() -> std::expected<SecretSources, Failure> {
                  auto services = default_services(s.data_dir);
                  return secret_sources(s.data_dir, text::trim(project), name, services.find_op().has_value(),
                                        services.keyring_usable());
                },
                [](std::string why) -> std::expected<SecretSources, Failure> { return std::unexpected(why); });
          });
}

}  // namespace ondrel::secret_request
