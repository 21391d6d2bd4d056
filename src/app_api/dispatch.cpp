/*
 * Runs the page's commands by name and settles their replies. Registration fills the table under
 * `mu_`; a call copies its entry and the state under the same lock and runs after releasing it, so
 * a handler may call the dispatcher again without deadlock. A run checks the body's keys against
 * the contract, calls the handler behind a catch for exceptions, and settles the Reply, whose
 * atomic flag lets the first answer through and drops later ones.
 */
#include "app_api/dispatch.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/off_main.hpp"

namespace ondrel {

Failure unknown_command(std::string_view name) {
  return {ErrorCode::unknown_command, "Command " + std::string(name) + " not found"};
}

// The sink is called here only if no answer has claimed `done_`, so dropping the last reference to
// an unanswered call is what ends the page's wait.
Reply::~Reply() {
  if (!done_.exchange(true) && sink_) sink_(false, "The command ended without an answer.", ErrorCode::none);
}

bool Reply::settle(const Answer& answer) {
  // The exchange picks one winner among threads, and the winner alone goes on to use `sink_`,
  // which therefore needs no lock.
  if (done_.exchange(true)) return false;
  if (answer) sink_(true, json::dump(*answer), ErrorCode::none);
  else sink_(false, answer.error().sentence, answer.error().code);
  // Lets go of what the sink captured, even while others still hold the Reply.
  sink_ = nullptr;
  return true;
}

bool Reply::settle_text(const TextAnswer& answer) {
  if (done_.exchange(true)) return false;
  if (answer) sink_(true, answer->text, ErrorCode::none);
  else sink_(false, answer.error().sentence, answer.error().code);
  sink_ = nullptr;
  return true;
}

bool Reply::settle_text(TextAnswer&& answer) {
  if (done_.exchange(true)) return false;
  if (answer) sink_(true, std::move(answer->text), ErrorCode::none);
  else sink_(false, std::move(answer.error().sentence), answer.error().code);
  sink_ = nullptr;
  return true;
}

void Dispatcher::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mu_);
  // Set once: a second registration is ignored.
  if (!state_) state_ = std::move(state);
}

std::shared_ptr<AppState> Dispatcher::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Dispatcher::add(std::string name, CommandKind kind, CommandContract contract, Invoker invoker, bool later) {
  std::lock_guard lk(mu_);
  // Done before `name` is moved from on the next line. Adding a name again replaces both its
  // folder and its entry.
  folders_[name] = registering_folder_;
  table_[std::move(name)] = {kind, std::make_shared<Invoker>(std::move(invoker)), nullptr,
                             std::make_shared<const CommandContract>(std::move(contract)), later};
}

void Dispatcher::add_text(std::string name, CommandKind kind, CommandContract contract, TextInvoker invoker) {
  std::lock_guard lk(mu_);
  folders_[name] = registering_folder_;
  table_[std::move(name)] = {kind, nullptr, std::make_shared<TextInvoker>(std::move(invoker)),
                             std::make_shared<const CommandContract>(std::move(contract))};
}

void Dispatcher::add_text(std::string name, CommandKind kind, TextInvoker invoker) {
  std::lock_guard lk(mu_);
  folders_[name] = registering_folder_;
  table_[std::move(name)] = {kind, nullptr, std::make_shared<TextInvoker>(std::move(invoker)), nullptr};
}

std::optional<CommandContract> Dispatcher::contract(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = table_.find(std::string(name));
  if (it == table_.end() || !it->second.contract) return std::nullopt;
  return *it->second.contract;
}

void Dispatcher::set_registering_folder(std::string_view folder) {
  std::lock_guard lk(mu_);
  registering_folder_ = folder;
}

std::optional<std::string> Dispatcher::registered_by(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = folders_.find(std::string(name));
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, CommandKind>> Dispatcher::registered() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, CommandKind>> out;
  out.reserve(table_.size());
  for (const auto& [name, entry] : table_) out.emplace_back(name, entry.kind);
  return out;
}

namespace {

// Whether a tree holds more than `budget` values; looks at no more.
bool larger_than(const Json& v, size_t& budget) {
  // The whole walk shares one `budget`. Starting from 2, `[1]` uses it up and gives false, while
  // `[1,2]` finds 0 left at its last value and gives true.
  if (budget == 0) return true;
  --budget;
  if (v.is_structured())
    for (const auto& child : v)
      if (larger_than(child, budget)) return true;
  return false;
}

// The return type follows the invoker, so one guard serves both Answer and TextAnswer. The
// exception's text goes to the log alone; the page gets the general sentence.
template <class I>
auto run_guarded(const I& invoker, const CallArgs& args) -> decltype(invoker(args)) {
  try {
    return invoker(args);
  } catch (const std::exception& e) {
    log_line("dispatch", "command %s failed: %s", args.command().c_str(), e.what());
  } catch (...) {
    log_line("dispatch", "command %s failed", args.command().c_str());
  }
  return std::unexpected("The command " + args.command() + " failed inside the application.");
}

// The first key of the body that the command's contract does not name, as
// the argument error; none when every key is named.
std::optional<std::string> unknown_key(const Call& call, const CommandContract& contract) {
  // A bytes payload or a body that is no object has no keys to check, so it passes on to the
  // handler.
  if (!call.body || !call.body->is_object()) return std::nullopt;
  for (auto it = call.body->begin(); it != call.body->end(); ++it) {
    bool named = false;
    for (const auto& a : contract.args) named = named || a.key == it.key();
    if (named) continue;
    std::vector<std::string_view> keys;
    for (const auto& a : contract.args) keys.push_back(a.key);
    return invalid_args(call.name, it.key(),
                        "unknown field `" + it.key() + "`, expected " + records::expected_one_of(keys));
  }
  return std::nullopt;
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

bool Dispatcher::dispatch(Call call) {
  Entry entry;
  std::shared_ptr<AppState> state;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(call.name);
    if (it == table_.end()) return false;
    // The copied shared pointers keep the handler alive if its name is registered again during the
    // call. `state` may be null; a handler that takes AppState& is then refused with an error.
    entry = it->second;
    state = state_;
  }
  auto run = [](const Call& c, const Entry& e, AppState* s) {
    CallArgs args(c, s);
    if (e.contract)
      if (auto refused = unknown_key(c, *e.contract)) {
        c.reply->settle(std::unexpected(Failure(ErrorCode::invalid_argument, std::move(*refused))));
        return;
      }
    if (e.text) {
      c.reply->settle_text(run_guarded(*e.text, args));
    } else {
      auto answer = run_guarded(*e.invoker, args);
      // For a `later` command a value is no answer, as the handler settles the reply itself; an
      // error or a caught exception is still settled here.
      if (!e.later || !answer) c.reply->settle(answer);
    }
  };
  if (entry.kind == CommandKind::Sync) {
    {
      SyncHandlerScope sync_scope;
      run(call, entry, state.get());
    }
    // A large argument tree is let go on a worker: freeing its values one by
    // one would hold the calling thread long after the answer was given.
    size_t budget = 4096;
    // A body of 4096 values is freed here, one of 4097 on a worker.
    if (call.body && larger_than(*call.body, budget)) {
      auto body = std::make_shared<Json>(std::move(*call.body));
      call.body.reset();
      rt_.spawn([body = std::move(body)] {});
    }
    return true;
  }
  // CallArgs refers to the call and the state without owning them, so the task carries both, and
  // the entry, for as long as it runs.
  rt_.spawn([run, call = std::move(call), entry = std::move(entry), state = std::move(state)]() {
    run(call, entry, state.get());
  });
  return true;
}

}  // namespace ondrel
