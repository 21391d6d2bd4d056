// Random identifiers from the system's random source, and the wording of
// write errors, for the writers of small marker and state files.
#pragma once

#include <expected>
#include <string>

namespace ondrel {

// 32 lower-case hexadecimal characters from 16 bytes of getrandom (or
// /dev/urandom where the call is missing). A failing source is an error,
// never a weaker source of numbers.
std::expected<std::string, std::string> random_token();

// "write: " followed by the system's text for the error and its number, as
// in "write: Permission denied (os error 13)".
std::string write_error_text(int err);

}  // namespace ondrel
