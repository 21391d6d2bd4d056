// The command dispatcher: maps a command name from the page to its handler,
// takes the handler's arguments out of the call's JSON body by key, runs the
// handler on the main thread (synchronous) or as a task on the runtime
// (asynchronous), and answers the call exactly once.
//
// Each feature folder registers its commands from the register_commands
// function of its commands.cpp (listed in app/registration.cpp):
//
//   reg.sync("dock_badge", {"count"}, [](WindowHandle& w, uint32_t count) -> Answer {...});
//   reg.async("project_root", {"cwd", "vouched"},
//             [](PathArg cwd, std::optional<bool> vouched) -> Answer {...});
//
// Parameters of type AppState&, AppHandle& or WindowHandle& are the managed
// values and take no key; every other parameter is read from the body under
// the next key of the list, in order. std::optional<T> parameters are
// optional: a missing key and null both give none. A parameter that names a
// file or folder is a PathArg (base/places.hpp), whose reader refuses a NUL.
// A parameter whose type has CommandArgs (app_api/command_contract.hpp) takes no
// key of the list: it is read from the body by the keys it lists itself.
//
// The keys and the parameter types are the command's contract: a key the
// contract does not name is refused with the argument error, and the page's
// typed client is written from the contracts. A handler that returns
// std::expected<T, E> with T other than Json declares its answer's type too.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_api/app_handle.hpp"
#include "app_api/command_contract.hpp"
#include "app_api/command_table.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace ondrel {

struct AppState;

// A handler's answer: its value, or the failure (sentence and code) the page
// is rejected with.
using Answer = std::expected<Json, Failure>;
// The answer of a command that gives nothing back: null, or its failure.
using NullAnswer = std::expected<std::nullptr_t, Failure>;

// A value its handler wrote as JSON text itself, for an answer whose tree
// would cost far more than its text; it is sent as it is.
struct JsonText {
  std::string text;
};
using TextAnswer = std::expected<JsonText, Failure>;

// The answer slot of one call. It takes exactly one answer from any thread;
// a call dropped without an answer is settled with a neutral refusal so the
// page's promise never hangs.
class Reply {
 public:
  // ok: the JSON text of the value; !ok: the error sentence and its code.
  using CodedSink = std::function<void(bool ok, std::string text, ErrorCode code)>;
  // A sink that takes the sentence alone.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Reply(CodedSink sink) : sink_(std::move(sink)) {}
  explicit Reply(Sink sink)
      : sink_([sink = std::move(sink)](bool ok, std::string text, ErrorCode) { sink(ok, std::move(text)); }) {}
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // False when the call had already been answered (the answer is dropped).
  bool settle(const Answer& answer);
  bool settle_text(const TextAnswer& answer);
  bool settle_text(TextAnswer&& answer);  // hands the text on without a copy
  bool settled() const { return done_.load(); }

 private:
  CodedSink sink_;
  std::atomic<bool> done_{false};
};

template <class T>
struct Later {};

struct Call {
  std::string name;
  // The argument body; none when the page sent raw bytes instead of JSON.
  std::optional<Json> body;
  AppHandle* app = nullptr;
  WindowHandle* window = nullptr;
  std::shared_ptr<Reply> reply;
};

// The refusal of a call that names no command of this build:
// "Command <name> not found", with the code unknown_command.
Failure unknown_command(std::string_view name);

class Dispatcher;

namespace detail {

template <class T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using args = std::tuple<A...>;
  using result = R;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> {
  using args = std::tuple<A...>;
  using result = R;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using args = std::tuple<A...>;
  using result = R;
};

template <class T>
using bare = std::remove_cvref_t<T>;
template <class T>
constexpr bool is_managed = std::is_same_v<bare<T>, AppState> || std::is_same_v<bare<T>, AppHandle> ||
                            std::is_same_v<bare<T>, WindowHandle> || std::is_same_v<bare<T>, std::shared_ptr<Reply>>;

template <class T>
struct is_later : std::false_type {};
template <class T>
struct is_later<Later<T>> : std::true_type {};

template <class Tuple>
struct json_arg_count;
template <class... A>
struct json_arg_count<std::tuple<A...>> {
  static constexpr size_t value = (((is_managed<A> || ArgRecord<bare<A>>) ? 0 : 1) + ... + 0);
};

// The answer's value type of a handler's result, std::expected<T, E>.
template <class R>
using answer_value = typename R::value_type;

// The type a handler answers with: T of a Later<T>, else the value type.
template <class V>
struct answered {
  using type = V;
};
template <class T>
struct answered<Later<T>> {
  using type = T;
};

}  // namespace detail

// The argument error of a call: "invalid args `key` for command `name`: cause".
std::string invalid_args(std::string_view command, std::string_view key, const std::string& cause);

// Per-call access to the body and the managed values.
class CallArgs {
 public:
  CallArgs(const Call& call, AppState* state) : call_(call), state_(state) {}

  const std::string& command() const { return call_.name; }

  // The value under `key` as it came, without a copy; none when the body has
  // no such key (or is a bytes payload).
  const Json* member(std::string_view key) const {
    if (!call_.body || !call_.body->is_object()) return nullptr;
    auto it = call_.body->find(key);
    return it == call_.body->end() ? nullptr : &*it;
  }

  // Reads the value under `key` as T; the error is the whole sentence
  // "invalid args `key` for command `name`: cause".
  template <class T>
  std::expected<T, std::string> get(std::string_view key) const {
    if (!call_.body)
      return std::unexpected(invalid_args(call_.name, key,
                                          "command " + call_.name + " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
    const Json* v = nullptr;
    if (call_.body->is_object()) {
      auto it = call_.body->find(key);
      if (it != call_.body->end()) v = &*it;
    }
    if (!v) {
      if constexpr (json::is_optional<T>::value) return T{};
      return std::unexpected(
          invalid_args(call_.name, key, "command " + call_.name + " missing required key " + std::string(key)));
    }
    auto r = json::read_as<T>(*v);
    if (!r) return std::unexpected(invalid_args(call_.name, key, r.error()));
    return std::move(*r);
  }

  // Reads `key` into `out`, or keeps the argument error in `error`, so a
  // request can be read key by key in one expression.
  template <class T>
  bool read(std::string_view key, T& out, std::string& error) const {
    auto v = get<T>(key);
    if (!v) {
      error = v.error();
      return false;
    }
    out = std::move(*v);
    return true;
  }
  // An optional flag: absent or null reads as false.
  bool read_flag(std::string_view key, bool& out, std::string& error) const {
    std::optional<bool> v;
    if (!read(key, v, error)) return false;
    out = v.value_or(false);
    return true;
  }

  std::expected<AppState*, std::string> state(std::string_view key = "state") const {
    if (!state_)
      return std::unexpected("state not managed for field `" + std::string(key) + "` on command `" + call_.name +
                             "`. You must call `.manage()` before using this command");
    return state_;
  }
  AppHandle& app() const { return *call_.app; }
  WindowHandle& window() const { return *call_.window; }
  const std::shared_ptr<Reply>& reply() const { return call_.reply; }

 private:
  const Call& call_;
  AppState* state_;
};

class Dispatcher {
 public:
  using Invoker = std::function<Answer(const CallArgs&)>;
  using TextInvoker = std::function<TextAnswer(const CallArgs&)>;

  explicit Dispatcher(Runtime& rt = Runtime::global()) : rt_(rt) {}

  // Registers the application state handed to handlers as `state`.
  void manage(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> state() const;

  // Takes a call: false when no command has this name (the caller answers
  // with unknown_command(name)); true when it will be answered exactly once.
  bool dispatch(Call call);

  // Registration with typed parameters; see the comment at the top.
  template <class F>
  void sync(std::string name, std::vector<std::string_view> keys, F f) {
    auto contract = contract_of<F>(keys);
    add(std::move(name), CommandKind::Sync, std::move(contract), make_invoker(std::move(keys), std::move(f)),
        answers_later<F>());
  }
  template <class F>
  void async(std::string name, std::vector<std::string_view> keys, F f) {
    auto contract = contract_of<F>(keys);
    add(std::move(name), CommandKind::Async, std::move(contract), make_invoker(std::move(keys), std::move(f)),
        answers_later<F>());
  }

  // A handler that reads its arguments itself, with the contract it reads
  // them by (contract::of). `later`: its value is no answer; it settles the
  // call's reply itself.
  void add(std::string name, CommandKind kind, CommandContract contract, Invoker invoker, bool later = false);
  // A command whose handler writes its answer's JSON text itself; without a
  // contract, any key is let through.
  void add_text(std::string name, CommandKind kind, CommandContract contract, TextInvoker invoker);
  void add_text(std::string name, CommandKind kind, TextInvoker invoker);

  // The contract `name` was registered with; none for an unknown name or a
  // handler registered without one.
  std::optional<CommandContract> contract(std::string_view name) const;

  // The folder whose commands are being registered; each command added
  // remembers it, so a test can hold it against the command table.
  void set_registering_folder(std::string_view folder);
  // The folder that registered `name`, or none.
  std::optional<std::string> registered_by(std::string_view name) const;

  // Names and kinds of every registered command.
  std::vector<std::pair<std::string, CommandKind>> registered() const;

  Runtime& runtime() { return rt_; }

 private:
  template <class F>
  static constexpr bool answers_later() {
    return detail::is_later<detail::answer_value<typename detail::fn_traits<F>::result>>::value;
  }

  template <class F>
  static Invoker make_invoker(std::vector<std::string_view> keys, F f) {
    using Args = typename detail::fn_traits<F>::args;
    constexpr size_t n_json = detail::json_arg_count<Args>::value;
    if (keys.size() != n_json) {
      // A programming error in a registration: every JSON parameter needs a key.
      log_line("dispatch", "%zu keys for %zu JSON parameters", keys.size(), n_json);
      std::abort();
    }
    using Result = typename detail::fn_traits<F>::result;
    if constexpr (detail::is_later<detail::answer_value<Result>>::value) {
      // Answered through the reply: only a failure is the dispatcher's.
      return [keys = std::move(keys), f = std::move(f)](const CallArgs& a) -> Answer {
        auto later = [&f](auto&&... v) -> Answer {
          TRY(f(std::forward<decltype(v)>(v)...));
          return nullptr;
        };
        return invoke_with<Args>(later, keys, a, std::make_index_sequence<std::tuple_size_v<Args>>{});
      };
    } else if constexpr (!std::is_same_v<detail::answer_value<Result>, Json>) {
      // A typed answer: written as JSON by its type.
      return [keys = std::move(keys), f = std::move(f)](const CallArgs& a) -> Answer {
        auto typed = [&f](auto&&... v) -> Answer {
          auto r = TRY(f(std::forward<decltype(v)>(v)...));
          return contract::write_answer(r);
        };
        return invoke_with<Args>(typed, keys, a, std::make_index_sequence<std::tuple_size_v<Args>>{});
      };
    } else {
      return [keys = std::move(keys), f = std::move(f)](const CallArgs& a) -> Answer {
        return invoke_with<Args>(f, keys, a, std::make_index_sequence<std::tuple_size_v<Args>>{});
      };
    }
  }

  template <class F>
  static CommandContract contract_of(const std::vector<std::string_view>& keys) {
    using Args = typename detail::fn_traits<F>::args;
    CommandContract c;
    size_t k = 0;
    auto one = [&]<class T>(std::type_identity<T>) {
      using B = detail::bare<T>;
      if constexpr (detail::is_managed<T>) {
      } else if constexpr (ArgRecord<B>) {
        contract::add_fields<B>(c.args);
      } else if (k < keys.size()) {
        c.args.push_back({keys[k++], json::is_optional<B>::value, &contract::ts_type<B>});
      }
    };
    [&]<size_t... I>(std::index_sequence<I...>) {
      (one(std::type_identity<std::tuple_element_t<I, Args>>{}), ...);
    }(std::make_index_sequence<std::tuple_size_v<Args>>{});
    using V = typename detail::answered<detail::answer_value<typename detail::fn_traits<F>::result>>::type;
    if constexpr (!std::is_same_v<V, Json>) c.answer = &contract::ts_type<V, contract::Side::out>;
    return c;
  }

  // Reads an argument struct key by key, in the order it lists them.
  template <class R>
  static bool take_fields(R& out, const CallArgs& a, std::string& error) {
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok) return;
                auto& member = out.*(f.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if (f.how == ArgRead::path) {
                  if constexpr (std::is_same_v<M, std::string>) {
                    PathArg p;
                    if ((ok = a.read(f.key, p, error))) member = std::move(p.text);
                  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
                    std::optional<PathArg> p;
                    if ((ok = a.read(f.key, p, error)) && p) member = std::move(p->text);
                  }
                } else if (f.how == ArgRead::keep_default) {
                  std::optional<M> v;
                  if ((ok = a.read(f.key, v, error)) && v) member = std::move(*v);
                } else {
                  ok = a.read(f.key, member, error);
                }
              }(),
              ...);
        },
        CommandArgs<R>::fields());
    return ok;
  }

  template <class Args, class F, size_t... I>
  static Answer invoke_with(const F& f, const std::vector<std::string_view>& keys, const CallArgs& a,
                            std::index_sequence<I...>) {
    std::tuple<std::optional<holder_t<std::tuple_element_t<I, Args>>>...> vals;
    Failure error;
    [[maybe_unused]] size_t key_index = 0;
    bool ok = true;
    // Take arguments in declared order; the first failure stops the call.
    ((ok = ok && take<std::tuple_element_t<I, Args>>(std::get<I>(vals), keys, key_index, a, error)), ...);
    if (!ok) return std::unexpected(error);
    return f(unwrap<std::tuple_element_t<I, Args>>(*std::get<I>(vals))...);
  }

  template <class T>
  using holder_t = std::conditional_t<detail::is_managed<T>, std::remove_reference_t<T>*, detail::bare<T>>;

  template <class T>
  static bool take(std::optional<holder_t<T>>& out, const std::vector<std::string_view>& keys, size_t& key_index,
                   const CallArgs& a, Failure& error) {
    using B = detail::bare<T>;
    if constexpr (std::is_same_v<B, AppState>) {
      auto s = a.state();
      if (!s) {
        error = s.error();
        return false;
      }
      out = *s;
    } else if constexpr (std::is_same_v<B, AppHandle>) {
      out = &a.app();
    } else if constexpr (std::is_same_v<B, WindowHandle>) {
      out = &a.window();
    } else if constexpr (std::is_same_v<B, std::shared_ptr<Reply>>) {
      out = &a.reply();
    } else if constexpr (ArgRecord<B>) {
      B record{};
      std::string why;
      if (!take_fields(record, a, why)) {
        error = Failure(ErrorCode::invalid_argument, std::move(why));
        return false;
      }
      out = std::move(record);
    } else {
      auto r = a.get<B>(keys[key_index++]);
      if (!r) {
        error = Failure(ErrorCode::invalid_argument, std::move(r.error()));
        return false;
      }
      out = std::move(*r);
    }
    return true;
  }

  template <class T>
  static decltype(auto) unwrap(holder_t<T>& v) {
    if constexpr (detail::is_managed<T>) return static_cast<T>(*v);
    else return static_cast<T>(std::move(v));
  }

  Runtime& rt_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  struct Entry {
    CommandKind kind;
    std::shared_ptr<Invoker> invoker;
    std::shared_ptr<TextInvoker> text;                // set instead of `invoker`
    std::shared_ptr<const CommandContract> contract;  // none: any key is let through
    bool later = false;                               // the handler settles the reply itself
  };
  std::unordered_map<std::string, Entry> table_;
  std::string registering_folder_;
  std::unordered_map<std::string, std::string> folders_;
};

}  // namespace ondrel
