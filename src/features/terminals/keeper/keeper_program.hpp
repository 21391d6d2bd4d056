// The keeper program beside the application: the application carries a copy
// of the program of its own build, so that an update, which replaces the
// application's file alone, brings the keeper of the same build along.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/fd.hpp"

namespace ondrel::keeper {

// The copy this executable carries; none in a program built without it (the
// tests, the keeper program itself).
std::optional<std::string_view> carried_keeper_program();

// The program at `program`, open, when it can serve as this build's keeper:
// it and its folder are the application's own (base/own_files),
// it is executable and, when a copy is carried, has its very bytes, put
// there (through a temporary name and a rename, executable) when the file
// differs. A missing program is not made (the failure's code is
// not_installed): the application then keeps its sessions in its own keeper
// mode, as it does when the program is refused.
std::expected<UniqueFd, Failure> keeper_program_ready(const std::string& program,
                                                      std::optional<std::string_view> carried);

// The program at `program`, open, when it is this build's as it stands (it
// and its folder are the application's own, it is executable and has the
// carried copy's bytes): nothing is written. Else an empty descriptor.
UniqueFd keeper_program_of_this_build(const std::string& program);

// keeper_program_ready for the program beside `exe`, decided once per run
// (a refusal is logged once) and held open for the run: what is run
// (fexecve) is the file checked, whatever has its name by then. -1 when
// there is none.
int keeper_program_fd(const std::string& exe);
bool keeper_program_usable(const std::string& exe);

}  // namespace ondrel::keeper
