// Calls one command through a dispatcher and waits for its answer.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/terminals/service.hpp"
#include "shell/commands.hpp"
#include "support/test_support.hpp"

namespace ondrel::testing {

struct CommandAnswer {
  bool ok = false;
  std::string text;                  // the JSON text of the value, or the error sentence
  ErrorCode code = ErrorCode::none;  // the error's code
  Json value() const { return ok ? Json::parse(text) : Json(); }
};

// Dispatches one call from `app`'s main window; its answer comes later.
// None when the dispatcher did not take the name. A missing body stands for
// a raw bytes payload.
inline std::optional<std::future<CommandAnswer>> dispatch_later(Dispatcher& d, FakeApp& app, const std::string& name,
                                                                std::optional<Json> body) {
  auto p = std::make_shared<std::promise<CommandAnswer>>();
  auto fut = p->get_future();
  Call c;
  c.name = name;
  c.body = std::move(body);
  c.app = &app;
  c.window = &app.main;
  c.reply = std::make_shared<Reply>(
      [p](bool ok, std::string text, ErrorCode code) { p->set_value({ok, std::move(text), code}); });
  if (!d.dispatch(std::move(c))) return std::nullopt;
  return fut;
}

// Dispatches one call from `app`'s main window and waits for its answer;
// none when the dispatcher did not take the name.
inline std::optional<CommandAnswer> dispatch_and_wait(Dispatcher& d, FakeApp& app, const std::string& name,
                                                      std::optional<Json> body) {
  auto fut = dispatch_later(d, app, name, std::move(body));
  if (!fut) return std::nullopt;
  return fut->get();
}

// Registers every command the application registers, each under its folder;
// the session end hooks go to `terminals`.
inline void register_every_command(Dispatcher& d, TerminalService& terminals) {
  register_all_commands(d, terminals);
  register_folder(d, "shell", shell::register_commands);
}

inline CommandAnswer call_command(Dispatcher& d, const std::string& name, Json body) {
  static FakeApp app;
  auto r = dispatch_and_wait(d, app, name, std::move(body));
  if (!r) return {false, unknown_command(name).sentence, ErrorCode::unknown_command};
  return *r;
}

}  // namespace ondrel::testing
