// The keeper program beside the application: the application carries a copy
// of the program of its own build, so that an update, which replaces the
// application's file alone, brings the keeper of the same build along.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::keeper {

// The copy this executable carries; none in a program built without it (the
// tests, the keeper program itself).
std::optional<std::string_view> carried_keeper_program();

// Whether `program` can serve as this build's keeper: it is there and
// executable, and, when a copy is carried, has its very bytes, put there
// (through a temporary name and a rename, executable) when the file differs;
// a missing program is not made: the application then keeps its sessions in
// its own keeper mode.
bool keeper_program_ready(const std::string& program, std::optional<std::string_view> carried);

// The same for the program beside `exe`, decided once per run.
bool keeper_program_usable(const std::string& exe);

}  // namespace ondrel::keeper
