// What command handlers and features may ask of the running application:
// events to the page, the main thread, and the windows. The desktop shell
// implements it; tests use a recording fake.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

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
  // Shrinks the window to fit its monitor and centres it when it is larger.
  virtual void fit_to_monitor() {}
  virtual void focus() {}
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits a named event to every page; callable from any thread, delivered
  // on the main thread in the order emitted.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Emits like `emit`, then calls `receipt` (on any thread) once every page
  // has taken the event in, or at once when no page shows. A producer that
  // outruns the pages counts what has no receipt yet and waits.
  virtual void emit_with_receipt(std::string_view event, const Json& payload, std::function<void()> receipt) {
    emit(event, payload);
    if (receipt) receipt();
  }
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
};

}  // namespace ondrel
