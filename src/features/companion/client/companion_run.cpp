#include "features/companion/client/companion_run.hpp"

namespace ondrel {

std::string redact_secret(std::string text, std::string_view secret, std::string_view placeholder) {
  if (secret.empty()) return text;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), placeholder);
    at += placeholder.size();
  }
  return text;
}

std::expected<SecretRunResult, std::string> run_ondrel_with_input(const process::Command& cmd, const std::string& input,
                                                                  std::chrono::milliseconds limit,
                                                                  std::string_view placeholder) {
  const auto start = std::chrono::steady_clock::now();
  // Both streams are read whole: only the time limit bounds the run.
  const process::RunOptions opts{.input = input + "\n",
                                 .output_cap = SIZE_MAX,
                                 .time_limit = limit,
                                 .drain_after_exit = std::chrono::milliseconds(2000)};
  auto child = process::spawn_for(cmd, opts);
  if (!child) return std::unexpected("ondrel did not start: " + child.error().sentence);
  auto r = process::run_started(std::move(*child), opts, start);
  if (!r) return std::unexpected(std::move(r.error().sentence));
  if (r->timed_out) return std::unexpected(std::string("it took too long"));
  // The secret line, and the secret without surrounding blanks, are hidden.
  std::string trimmed(input);
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.pop_back();
  SecretRunResult out;
  out.success = r->status.success();
  for (const std::string* stream : {&r->out, &r->err}) {
    std::string part = redact_secret(redact_secret(process::utf8_lossy(*stream), input, placeholder), trimmed,
                                     placeholder);
    if (part.empty()) continue;
    if (!out.output.empty()) out.output += '\n';
    out.output += part;
  }
  return out;
}

}  // namespace ondrel
