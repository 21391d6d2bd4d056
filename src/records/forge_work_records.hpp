// Work items with a forge side that the interface hands to the core: a
// task's merge for token accounting, a task whose landing is asked for, a
// piece of work for the hotspot hints and the form of a new CI runner.
// Read only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

struct MergeReq {
  uint64_t task = 0;
  std::optional<std::string> mr;  // "!<number>"
  std::optional<std::string> sha;
  std::optional<std::string> cwd;

  static constexpr std::string_view record_name = "MergeReq";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("task", &MergeReq::task), field("mr", &MergeReq::mr), field("sha", &MergeReq::sha),
                      field("cwd", &MergeReq::cwd)};
  }
};

struct TaskReq {
  std::string id;
  uint64_t number = 0;
  std::optional<std::string> branch;
  std::optional<std::string> url;

  static constexpr std::string_view record_name = "TaskReq";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &TaskReq::id), required("number", &TaskReq::number),
                      field("branch", &TaskReq::branch), field("url", &TaskReq::url)};
  }
};

struct Work {
  std::vector<std::string> files;
  std::optional<std::string> text;
  std::optional<uint64_t> number;
  std::optional<std::string> project;

  static constexpr std::string_view record_name = "Work";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("files", &Work::files), field("text", &Work::text), field("number", &Work::number),
                      field("project", &Work::project)};
  }
};

// The form of a new CI runner; the registration token travels apart.
struct AddForm {
  std::string forge;  // "github" or "gitlab"
  std::string target;
  std::optional<std::string> name;
  std::vector<std::string> labels;
  std::optional<std::string> request_id;
  bool personal = false;
  std::optional<std::string> team;

  static constexpr std::string_view record_name = "AddForm";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("forge", &AddForm::forge),
                      required("target", &AddForm::target),
                      field("name", &AddForm::name),
                      field("labels", &AddForm::labels),
                      field("request_id", &AddForm::request_id),
                      field("personal", &AddForm::personal),
                      field("team", &AddForm::team)};
  }
};

// The checks of a runner form before it is handed on, in order: target by
// forge, name, labels, computer, request id. Fails with the sentence for the
// first that does not pass.
std::expected<void, std::string> check_add_form(const AddForm& form);

}  // namespace ondrel
