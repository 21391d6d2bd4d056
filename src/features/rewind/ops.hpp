// The table of running rewind operations, by the caller's operation id,
// through which a preview, a going back or an undo can be cancelled.
#pragma once

#include <memory>
#include <string>

#include "features/rewind/snapshot.hpp"

namespace ondrel::rewind {

// Registers a fresh flag under `op` (replacing an entry of the same id).
CancelFlag register_rewind_op(const std::string& op);
// Removes the entry of `op`, whichever call registered it last.
void remove_rewind_op(const std::string& op, const CancelFlag& flag);
// Sets the flag of a running operation; false when none runs under `op`.
bool cancel_rewind_op(const std::string& op);

// Starts keeping a point at each turn's start that the change review marks
// in a folder on this computer.
void install_turn_hook();

}  // namespace ondrel::rewind
