// What command handlers and features may ask of the running application:
// events to the page, the main thread, and the windows. The desktop shell
// implements it; tests use a recording fake.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app_api/events.hpp"
#include "app_api/menu.hpp"
#include "base/json_read.hpp"

namespace ondrel {

class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  // These post to the main thread when called from elsewhere.
  virtual void show() = 0;
  virtual void set_ground(uint8_t r, uint8_t g, uint8_t b) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Launcher badge; 0 removes it. Empty on success, else the shell's error.
  virtual std::string set_badge(uint32_t count) = 0;
  // Shrinks the window to fit its monitor beside the desktop's frame and
  // centres it when it is larger; asked before the window shows, it runs
  // once the desktop has framed the shown window.
  virtual void fit_to_monitor() {}
  virtual void focus() {}
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits an event of the table (app_api/events.hpp) to every page; callable
  // from any thread, delivered on the main thread in the order emitted.
  template <class P>
  void emit(const Event<P>& event, const std::type_identity_t<P>& payload) {
    emit(event.name(), event_payload_json(payload));
  }
  // Emits like `emit`, then calls `receipt` (on any thread) once every page
  // has taken the event in, or at once when no page shows. A producer that
  // outruns the pages counts what has no receipt yet and waits.
  template <class P>
  void emit_with_receipt(const Event<P>& event, const std::type_identity_t<P>& payload, std::function<void()> receipt) {
    emit_with_receipt(event.name(), event_payload_json(payload), std::move(receipt));
  }
  // Emits a payload already written as JSON in the entry's form: by a
  // builder whose output is pinned by its tests, or passed on from a sink.
  void emit_json(const EventSpec& event, const Json& payload) { emit(event.name(), payload); }
  // Hands an event the page itself sent (`plugin:event|emit`) back to every
  // page; the page names its own events, so they are not the table's.
  void relay_page_event(std::string_view event, const Json& payload) { emit(event, payload); }
  // Output for a page that reads it as a byte stream of this name (the
  // terminal view reads its session's output so, without an event per read).
  // False when no page reads the stream: the caller then emits its events.
  // `receipt` is called (on any thread) once a page has taken the bytes or
  // let the stream go; a producer counts what has no receipt yet and waits.
  virtual bool stream_output(std::string_view stream, std::string_view bytes, std::function<void()> receipt) {
    (void)stream, (void)bytes, (void)receipt;
    return false;
  }
  // No more output for the stream: `done` is called once the page has taken
  // the last byte, or at once when no page reads the stream.
  virtual void end_output(std::string_view stream, std::function<void()> done) {
    (void)stream;
    if (done) done();
  }
  // Runs `fn` on the main thread (at once when already there).
  virtual void post_main(std::function<void()> fn) = 0;
  // The window with this label, or null.
  virtual WindowHandle* window(std::string_view label) = 0;
  // Asks the application to exit with a status (never held by the quit
  // guard); the exit sequence runs before the event loop ends.
  virtual void quit(int status) = 0;
  // Installs the application menu; choices of entries with an id call
  // `on_choice` on the main thread.
  virtual std::expected<void, std::string> install_menu(const Menu&, std::function<void(const std::string&)>) {
    return {};
  }
  // Starts a new copy of the program and ends this one.
  virtual void restart() = 0;

 protected:
  // What the shell does with an event; reached only through the entries above.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_with_receipt(std::string_view event, const Json& payload, std::function<void()> receipt) {
    emit(event, payload);
    if (receipt) receipt();
  }
};

// Emits an event handed on by its name (by a sink that carries names, such as
// the ACP client's and the language servers'): only a name of the table goes
// out. False when the table has no such name.
inline bool emit_named(AppHandle& app, std::string_view name, const Json& payload) {
  auto event = find_event(name);
  if (!event) return false;
  app.emit_json(*event, payload);
  return true;
}

}  // namespace ondrel
