// The window commands, registered by the toolkit layer after the features'.
//
// The `plugin:*` commands are the window's own: they run on the main thread
// and reach the toolkit through ShellHost, which the desktop shell is. Called
// in an application that is not one (a test's), they answer that the shell
// command is not available, as an unknown window command does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/failure.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;
class Reply;
class WindowHandle;

namespace shell {

// A kind of file a dialog offers: its name and the extensions it takes.
struct DialogFilter {
  std::optional<std::string> name;
  std::vector<std::string> extensions;

  static constexpr std::string_view record_name = "DialogFilter";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{field("name", &DialogFilter::name), field("extensions", &DialogFilter::extensions)};
  }
};

// The native open dialog's options; its answer is the chosen path, the list
// of them when `multiple`, or null when the person cancels.
struct OpenOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // the folder it opens in; else the home folder
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;  // the kinds of file offered; none offers every file

  static constexpr std::string_view record_name = "OpenOptions";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{field("title", &OpenOptions::title), field("defaultPath", &OpenOptions::default_path),
                      field("directory", &OpenOptions::directory), field("multiple", &OpenOptions::multiple),
                      field("filters", &OpenOptions::filters)};
  }
};

// The native save dialog's options; its answer is the chosen path, or null.
struct SaveOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a file name, or a path whose folder it opens in
  std::vector<DialogFilter> filters;

  static constexpr std::string_view record_name = "SaveOptions";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{field("title", &SaveOptions::title), field("defaultPath", &SaveOptions::default_path),
                      field("filters", &SaveOptions::filters)};
  }
};

// The window's size in device pixels.
struct InnerSize {
  int64_t width = 0;
  int64_t height = 0;

  static constexpr std::string_view record_name = "InnerSize";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{field("width", &InnerSize::width), field("height", &InnerSize::height)};
  }
};

struct WindowFacts {
  bool maximized = false;
  bool focused = false;
  bool visible = false;
  int64_t scale = 1;
  InnerSize size;
};

enum class UpdateStep { check, download, install, download_and_install };

// What the window commands ask of the desktop shell beyond AppHandle and
// WindowHandle. Each call comes on the main thread.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual std::string app_version() const = 0;
  virtual std::string app_name() const = 0;
  virtual std::string app_identifier() const = 0;
  virtual std::string window_title(WindowHandle& w) = 0;
  // "dark", "light"; none follows the system again.
  virtual void set_theme(const std::optional<std::string>& theme) = 0;
  virtual void start_dragging(WindowHandle& w) = 0;
  virtual void toggle_maximize(WindowHandle& w) = 0;
  virtual WindowFacts window_facts(WindowHandle& w) = 0;
  // The dialogs and the update steps settle `reply` once they end.
  virtual void open_dialog(WindowHandle& w, const OpenOptions& options, std::shared_ptr<Reply> reply) = 0;
  virtual void save_dialog(WindowHandle& w, const SaveOptions& options, std::shared_ptr<Reply> reply) = 0;
  virtual void update(UpdateStep step, std::shared_ptr<Reply> reply) = 0;
};

// The answer to a window command the shell does not carry out.
Failure not_available(std::string_view command);

void register_commands(Dispatcher& d);

}  // namespace shell

}  // namespace ondrel
