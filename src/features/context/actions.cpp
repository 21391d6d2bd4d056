/*
 * Carries out the context card's actions by checking the input, building the tool's arguments and
 * turning the reply into an answer or one sentence of error. File controls go to the tool's
 * control call, except for lifting a pin or a keep-out, which takes a separate removal route with
 * its own document. Checkpoint actions check the ref against the project's list before a diff or
 * restore, and a restore takes a snapshot first. No state is kept between calls; each answer
 * records whether it came through the service or the command line.
 */
#include "features/context/actions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/context/reads.hpp"
#include "features/context/routed.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::context {

namespace {

constexpr const char* kNoProjectFolder = "No project folder for this session.";
constexpr const char* kCardTail = ". The card's list shows whether it happened; nothing was sent again.";
// Compared exactly and with case after trimming, so "Full" is refused.
constexpr std::array<std::string_view, 7> kViews = {"full",       "aggressive", "entropy",  "map",
                                                    "signatures", "diff",       "reference"};

using Result = std::expected<ActionAnswer, std::string>;

// The tail starts with the full stop that ends the sentence: "timeout" gives "Not confirmed
// (timeout). The card's list shows...".
std::string not_confirmed(std::string_view why) { return "Not confirmed (" + std::string(why) + ")" + kCardTail; }

ActionText answer(bool cli, std::string text) { return {cli ? ReadVia::cli : ReadVia::service, std::move(text)}; }

// A pin or keep-out lifted through the tool's removal route (or its
// command line).
Result remove_overlay(const std::string& target, const std::string& folder) {
  // The removal is sent by one way only. The command line is used when it is the chosen route, or
  // when the service turns out not to offer the removal; an unclear outcome is never followed by a
  // second attempt.
  std::optional<Json> doc;
  ReadVia via = ReadVia::service;
  const ReadRoute route = ask_capability_then_run("overlays.removed");
  if (route == ReadRoute::neither)
    return std::unexpected("This Ondrel version has no overlays.removed yet. It comes with a Ondrel update.");
  bool use_cli = route == ReadRoute::cli;
  if (route == ReadRoute::service) {
    Json body = Json::object();
    body["path"] = target;
    body["project_root"] = folder;
    auto reply = service_post_kind("overlays.removed", body);
    if (reply.kind == ServiceReply::Kind::Answered) {
      // Text that does not parse leaves `doc` empty, which the check after both routes reports as
      // not confirmed.
      doc = parse_trimmed_json(reply.answer.text);
    } else if (reply.kind == ServiceReply::Kind::Failed) {
      // The request may have taken effect before the failure, so this returns instead of falling
      // back to the command line.
      return std::unexpected("Ondrel's service did not confirm it (" + reply.message +
                             "); it may have been done. Look at the card before trying again.");
    } else {
      // Nothing was done by the service in this case, so the command line may take over, provided
      // it lists this kind.
      auto kinds = ondrel_cli_kinds();
      if (std::find(kinds.begin(), kinds.end(), "overlays.removed") == kinds.end())
        return std::unexpected(
            "Ondrel's service does not offer it now, and its command line has no such command. Nothing was changed.");
      use_cli = true;
    }
  }
  if (use_cli) {
    via = ReadVia::cli;
    // Both paths become part of a shell line, so each must be quoted to stay one argument whatever
    // spaces or signs it holds.
    auto run = run_ondrel_shell_line("ondrel overlays remove --json --path " + process::shell_quote(target) +
                                         " --project-root " + process::shell_quote(folder),
                                     folder);
    if (!run) return std::unexpected(not_confirmed(run.error()));
    doc = json_object_in_output(run->stdout_bytes);
  }
  if (!doc) return std::unexpected(not_confirmed("Ondrel answered without a document"));
  // A document that is not an object gets a null kind, which matches neither comparison below and
  // ends as "something else".
  const Json kind = doc->is_object() ? doc->value("kind", Json()) : Json();
  if (kind == Json("error")) {
    if (auto e = doc->find("error"); e != doc->end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return std::unexpected(m->get<std::string>());
    return std::unexpected("Ondrel refused it.");
  }
  if (kind != Json("overlays.removed")) return std::unexpected(not_confirmed("Ondrel answered with something else"));
  // Collects the names of all unfit fields for one message, such as "path, removed". Only the
  // types are checked: `removed` being false is still a valid answer and is passed on.
  std::string missing;
  auto note = [&](const char* name) { missing += (missing.empty() ? "" : ", ") + std::string(name); };
  if (!doc->value("path", Json()).is_string()) note("path");
  if (!doc->value("removed", Json()).is_boolean()) note("removed");
  if (!missing.empty()) return std::unexpected(not_confirmed("Ondrel's answer has no " + missing));
  return ActionDoc{via, std::move(*doc)};
}

}  // namespace

std::optional<std::string> relative_target(std::string_view folder, std::string_view target) {
  // A NUL could not reach the tool's command line at all.
  if (target.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rel(target);
  if (target.starts_with('/')) {
    std::string_view root = folder;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // The closing slash makes the match end at a folder boundary: for "/home/a/" the prefix is
    // "/home/a/", so "/home/a/src/x.c" gives "src/x.c" while "/home/ab/x.c" is outside. A folder
    // of "/" trims to nothing and gives the prefix "/".
    const std::string prefix = std::string(root) + "/";
    if (target.size() <= prefix.size() || !target.starts_with(prefix)) return std::nullopt;
    rel = std::string(target.substr(prefix.size()));
  }
  // The tool names a file on one line.
  if (rel.empty() || rel.find('\n') != std::string::npos) return std::nullopt;
  // Compares whole parts between slashes, so "a/../b" and "a/.." are refused but "..notes" passes.
  // Relative targets go through this check too.
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (std::string_view(rel).substr(start, slash - start) == "..") return std::nullopt;
    start = slash + 1;
  }
  return rel;
}

std::optional<std::string> priority_text(std::string_view value) {
  std::string_view t = text::trim(value);
  // A decimal number as people write one: a sign, digits and at most one
  // point; no exponent, no other base.
  const bool negative = t.starts_with('-');
  // The sign is taken off here because from_chars accepts no leading plus; the minus is remembered
  // for the range check.
  if (negative || t.starts_with('+')) t.remove_prefix(1);
  bool digit = false, point = false;
  std::string plain;
  for (char c : t) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !point) point = true;
    else return std::nullopt;
    plain += c;
  }
  // Catches an empty value, a lone sign and a lone point. " +.9 " passes and ends as "0.90".
  if (!digit) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  if (ec != std::errc() || p != plain.data() + plain.size()) return std::nullopt;
  // "-0" is zero; any other negative number is below the range.
  if ((negative && v != 0) || v > 1) return std::nullopt;
  // The range is checked before rounding, so "1.004" is refused while "0.999" becomes "1.00". The
  // text is thus at most four characters and fits the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf);
}

std::string short_ref(std::string_view ref) {
  if (ref.size() <= 7) return std::string(ref);
  // In UTF-8 a byte of the form 10xxxxxx continues a character. If the eighth byte is one, cutting
  // after seven would split that character.
  if ((static_cast<unsigned char>(ref[7]) & 0xC0) == 0x80) return std::string(ref);
  return std::string(ref.substr(0, 7));
}

Result context_control(const std::string& folder, const std::string& action, const std::string& target,
                       const std::optional<std::string>& value) {
  if (!project_folder_ok(folder)) return std::unexpected(kNoProjectFolder);
  auto rel = relative_target(folder, target);
  if (!rel) return std::unexpected(kNoProjectFolder);
  Json args = Json::object();
  args["action"] = action;
  args["target"] = *rel;
  args["scope"] = "project";
  if (action == "exclude") {
    args["reason"] = "kept out in Ondrel Code";
  } else if (action == "set_view") {
    std::string_view v = value ? text::trim(*value) : std::string_view();
    // A missing value is an empty view here, which is not in the list and so is refused as well.
    if (std::find(kViews.begin(), kViews.end(), v) == kViews.end())
      return std::unexpected("Pick one of Ondrel's views.");
    args["value"] = std::string(v);
  } else if (action == "set_priority") {
    auto p = value ? priority_text(*value) : std::nullopt;
    if (!p) return std::unexpected("A priority is a number from 0 to 1.");
    args["value"] = *p;
  } else if (action != "pin" && action != "unpin" && action != "include" && action != "mark_outdated" &&
             action != "reset") {
    return std::unexpected("unknown action " + action);
  }
  // The removal names the file by its absolute path, as the tool lists it.
  if (action == "unpin" || action == "include") {
    // The relative form is not enough for a removal, though the check above has already shown that
    // the target lies inside the folder. The arguments built so far are not used on this path.
    if (!target.starts_with('/')) return std::unexpected(kNoProjectFolder);
    return remove_overlay(target, folder);
  }
  bool cli = tool_calls_need_cli();
  auto said = TRY(call_ondrel_session_tool(cli, true, "ctx_control", args, folder));
  std::string line = first_line_or_no_answer(said);
  // The tool can report an unknown action in ordinary text, so a successful call is still searched
  // for it. The whole text is searched, but only its first line is returned.
  if (said.find("unknown action") != std::string::npos) return std::unexpected(line);
  return answer(cli, line);
}

Result context_checkpoint(const std::string& folder, const std::string& action,
                          const std::optional<std::string>& git_ref, const std::optional<std::string>& message) {
  if (!project_folder_ok(folder)) return std::unexpected(kNoProjectFolder);
  if (action != "snapshot" && action != "diff" && action != "restore")
    return std::unexpected("unknown action " + action);
  const std::string ref = git_ref.value_or("");
  // A diff or restore needs a ref that the project's list holds right now, so the list is read
  // anew each time. A list that cannot be read stops the action with its own reason.
  if (action != "snapshot") {
    LocalRead list = checkpoint_list_read(folder);
    if (const auto* failed = std::get_if<LocalFailure>(&list)) return std::unexpected(failed->why);
    if (const auto* unsupported = std::get_if<LocalUnsupported>(&list)) return std::unexpected(unsupported->why);
    bool known = false;
    // std::get throws when the variant holds something else, so the failed and unsupported cases
    // must be returned before this.
    const Json& doc = std::get<LocalDoc>(list).doc;
    // An empty ref is ruled out first, or it could match an entry whose own ref is empty.
    // Otherwise the whole `ref` or `id` must be equal; a shortened one does not match by its
    // beginning.
    if (auto cps = doc.find("checkpoints"); !ref.empty() && cps != doc.end() && cps->is_array())
      for (const auto& c : *cps)
        if (c.is_object() && (c.value("ref", Json()) == Json(ref) || c.value("id", Json()) == Json(ref))) known = true;
    if (!known) return std::unexpected("That checkpoint is not in this project's list.");
  }
  bool cli = tool_calls_need_cli();
  auto snapshot_args = [](std::string text) {
    Json a = Json::object();
    a["action"] = "snapshot";
    a["message"] = std::move(text);
    return a;
  };
  if (action == "snapshot") {
    // A message of blanks counts as none and gets the default text.
    std::string_view m = message ? text::trim(*message) : std::string_view();
    TRY(call_ondrel_session_tool(cli, true, "ctx_checkpoint",
                                 snapshot_args(m.empty() ? "Snapshot from Ondrel" : std::string(m)), folder));
    return answer(cli, "");
  }
  if (action == "diff") {
    Json a = Json::object();
    a["action"] = "diff";
    a["from"] = ref;
    auto said = TRY(call_ondrel_session_tool(cli, false, "ctx_checkpoint", a, folder));
    return answer(cli, said);
  }
  // A restore saves the state now first, and restores nothing when it could
  // not.
  auto saved = call_ondrel_session_tool(cli, true, "ctx_checkpoint",
                                        snapshot_args("Before restoring " + short_ref(ref) + " (Ondrel)"), folder);
  if (!saved)
    return std::unexpected("Nothing was restored: the current state could not be saved first (" + saved.error() + ").");
  Json a = Json::object();
  a["action"] = "restore";
  // The full ref is sent; the short form serves only the snapshot's message.
  a["ref"] = ref;
  TRY(call_ondrel_session_tool(cli, true, "ctx_checkpoint", a, folder));
  return answer(cli, "");
}

}  // namespace ondrel::context
