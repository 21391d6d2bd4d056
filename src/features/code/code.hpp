// The code editor's share of quitting: the number of files with unsaved
// changes, which holds a quit until the person decides.
#pragma once

#include <cstdint>

namespace ondrel {

class Dispatcher;

uint32_t unsaved_count();
void set_unsaved_count(uint32_t n);

}  // namespace ondrel
