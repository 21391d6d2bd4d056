/*
 * Reduces the result of locate_ondrel_program to a yes or no.
 */
#include "companion.hpp"

#include "instance/program.hpp"

namespace ondrel {

bool companion_program_found() { return locate_ondrel_program().has_value(); }

}  // namespace ondrel
