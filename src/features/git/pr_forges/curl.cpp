/*
 * Sends one web API request by running curl and turns its output into a status with a JSON body,
 * or into an error sentence. forge_curl writes the request as curl configuration, feeds it through
 * run_with_input and passes both output streams to read_curl_answer. The write-out line in the
 * configuration and the split in the reader belong together: the status code must be the last
 * line.
 */
#include "features/git/pr_forges/curl.hpp"

#include <charconv>

#include "base/curl_config.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/git/pr_forges/child_input.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

std::optional<uint16_t> read_status_code(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint16_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number that fits 16 bits, so "200 OK" and "70000" both count as no
  // status.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string curl_config_text(std::string_view method, std::string_view address, std::string_view authorization,
                             const std::optional<Json>& body) {
  std::string c;
  c += "url = " + curl_config_quote(address) + "\n";
  c += "request = " + std::string(method) + "\n";
  // Allows only one scheme for the transfer. No option to follow redirects is set, so a 3xx comes
  // back as the reply.
  c += address.starts_with("http://") ? "proto = \"=http\"\n" : "proto = \"=https\"\n";
  c += "silent\n";
  c += "show-error\n";
  c += "max-time = 60\n";
  c += "header = " + curl_config_quote("Authorization: " + std::string(authorization)) + "\n";
  c += "header = \"Accept: application/json\"\n";
  c += "write-out = \"\\n%{http_code}\"\n";
  if (body) {
    c += "header = \"Content-Type: application/json\"\n";
    c += "data-raw = " + curl_config_quote(json::dump(*body)) + "\n";
  }
  return c;
}

std::expected<ForgeReply, std::string> read_curl_answer(std::string_view out, std::string_view err) {
  std::string_view answer, code = out;
  // Searched from the end because the answer may hold line feeds of its own; three lines of JSON
  // and then 200 still give 200 as the code.
  if (size_t nl = out.rfind('\n'); nl != std::string_view::npos) {
    answer = out.substr(0, nl);
    code = out.substr(nl + 1);
  }
  // curl writes 000 when it got no response; that reads as 0 and goes on to the error text.
  if (auto status = read_status_code(text::trim(code)); status && *status != 0) {
    ForgeReply reply{*status, nullptr};
    if (auto trimmed = text::trim(answer); !trimmed.empty())
      if (auto parsed = json::parse(trimmed)) reply.body = std::move(*parsed);
    return reply;
  }
  std::string_view e = text::trim(err);
  while (e.starts_with("curl: ")) e.remove_prefix(6);
  std::string sentence = redact_url_userinfo(e);
  if (sentence.empty()) return std::unexpected(std::string("The forge did not answer."));
  return std::unexpected(sentence);
}

std::expected<ForgeReply, Failure> forge_curl(std::string_view method, std::string_view address,
                                              std::string_view authorization, const std::optional<Json>& body) {
  auto curl = find_program_on_path("curl");
  if (!curl) return std::unexpected(Failure(ErrorCode::not_installed, "curl was not found on the login PATH."));
  // -q must come first to keep curl from reading the user's own configuration file.
  auto cmd = process::Command::argv(*curl, {"-q", "--config", "-"});
  // Longer than the max-time of 60 seconds, so that curl can normally give up first and say why.
  auto run = run_with_input(cmd, curl_config_text(method, address, authorization, body), std::chrono::seconds(75));
  if (std::holds_alternative<ChildTimedOut>(run))
    return std::unexpected(std::string("The forge did not answer in time."));
  if (auto* failed = std::get_if<ChildFailed>(&run)) return std::unexpected("curl did not start: " + failed->text);
  const auto& done = std::get<ChildFinished>(run);
  // The status comes last: an answer stopped at the cap has none to read,
  // and its start alone is no answer to act on.
  static_assert(kChildOutputCap == 8u << 20, "the sentence below names the cap");
  if (done.out_cut)
    return std::unexpected(
        std::string("The forge answered with more than 8 MiB, more than Ondrel reads; the answer was not used."));
  return read_curl_answer(done.out, done.err);
}

}  // namespace ondrel::git
