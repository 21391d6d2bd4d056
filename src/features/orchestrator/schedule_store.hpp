// The interface's reminders, kept as schedule.json in the data folder. The
// core checks the outline and every reminder before it stores the text as
// given; firing the reminders is the interface's work.
#pragma once

#include <cstddef>

#include "features/orchestrator/checked_store.hpp"

namespace ondrel {

inline constexpr size_t kScheduleMax = 1024 * 1024;
inline constexpr size_t kMaxReminders = 500;
inline constexpr size_t kReminderIdMaxBytes = 64;
inline constexpr size_t kReminderTextMaxChars = 4000;

// schedule.json: its size limit and its outline and reminder checks. A save
// is renamed into place without flushing the file or the folder to disk
// (the orchestrator log flushes both). Read and written with
// check_stored_text, load_stored_text and save_stored_text.
const CheckedTextStore& schedule_store();

}  // namespace ondrel
