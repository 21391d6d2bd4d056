// The cloud sign-in: one run at a time connects this computer to the
// person's team through the companion tool's "cloud connect" with a device
// code; the organisation's enrolment token is tried first, and the device
// keys are bound in the same connect when the tool takes them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/signin/connect_keys.hpp"
#include "features/signin/signin_stream.hpp"

namespace ondrel::signin {

inline constexpr std::string_view kAlreadyRunning = "The sign-in is already running.";
inline constexpr std::string_view kExampleAddress = "https://cloud.ondrel.dev";

// None for no address (the tool's own setting), the normalised address, or
// the refusal sentence.
std::expected<std::optional<std::string>, std::string> cloud_address_check(const std::optional<std::string>& url);

// Control characters dropped, trimmed, 64 characters; none when empty or
// beginning with "-".
std::optional<std::string> device_label(std::string_view text);
// From "/bin/hostname": the first line up to its first ".".
std::optional<std::string> host_name();
std::optional<std::string> label_from_hostname_output(std::string_view out);

std::vector<std::string> cloud_connect_args(const std::optional<std::string>& label,
                                            const std::optional<std::string>& address);

bool cli_offers_instance_key(const std::optional<Json>& caps);
bool cli_offers_app_keys(const std::optional<Json>& caps);
bool cli_offers_optin_key(const std::optional<Json>& caps);

// The whole run; the answer, or "The sign-in is already running.".
std::expected<SignInOutcome, std::string> cloud_connect_run(uint64_t run, const std::optional<std::string>& address,
                                                            const LineSink& emit);

}  // namespace ondrel::signin
