/*
 * Looks a command up by name, runs its handler and sends one answer back through the call's Reply.
 * A Sync command runs inside dispatch itself; other kinds run in a task spawned on rt_, which
 * takes over the call, the handler and the state. Both paths end in Reply::settle, where the first
 * answer wins. The mutex guards the tables and the state pointer, and is released before a handler
 * runs.
 */
#include "app/dispatch.hpp"

#include <cstdio>

#include "base/off_main.hpp"

namespace ondrel {

Reply::~Reply() {
  if (!done_.exchange(true) && sink_) sink_(false, "The command ended without an answer.");
}

bool Reply::settle(const Answer& answer) {
  // The exchange lets one caller through even when two settle at once; a later answer is dropped.
  if (done_.exchange(true)) return false;
  if (answer) sink_(true, json::dump(*answer));
  else sink_(false, answer.error());
  // Frees what the sink captured now, not when the Reply is destroyed.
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

void Dispatcher::add(std::string name, CommandKind kind, Invoker invoker) {
  std::lock_guard lk(mu_);
  // Must precede the next statement, which moves name away.
  folders_[name] = registering_folder_;
  table_[std::move(name)] = {kind, std::make_shared<Invoker>(std::move(invoker))};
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
  for (const auto& [name, entry] : table_) out.emplace_back(name, entry.first);
  return out;
}

namespace {

Answer run_guarded(const Dispatcher::Invoker& invoker, const CallArgs& args) {
  try {
    return invoker(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: command %s failed: %s\n", args.command().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch: command %s failed\n", args.command().c_str());
  }
  // Reached after a caught exception: its text goes to stderr, the caller gets this general
  // sentence.
  return std::unexpected("The command " + args.command() + " failed inside the application.");
}

}  // namespace

bool Dispatcher::dispatch(Call call) {
  std::shared_ptr<Invoker> invoker;
  CommandKind kind;
  std::shared_ptr<AppState> state;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(call.name);
    if (it == table_.end()) return false;
    kind = it->second.first;
    // The shared copy keeps this handler alive if add replaces the entry while it runs.
    invoker = it->second.second;
    state = state_;
  }
  if (kind == CommandKind::Sync) {
    SyncHandlerScope sync_scope;
    CallArgs args(call, state.get());
    call.reply->settle(run_guarded(*invoker, args));
    return true;
  }
  rt_.spawn([call = std::move(call), invoker = std::move(invoker), state = std::move(state)]() {
    CallArgs args(call, state.get());
    call.reply->settle(run_guarded(*invoker, args));
  });
  return true;
}

}  // namespace ondrel
