// Memory the start-up used once and the idle program does not: the code
// and read-only data of the program (and, for a process that asks, of its
// libraries) it ran through at start, and the heap's freed pages.
#pragma once

#include <cstddef>

namespace ondrel {

struct IdlePagesReleased {
  size_t program_bytes = 0;  // the program file's read-only pages let go
  bool heap_trimmed = false;
};

// Lets go of the pages of the executable's read-only segments (code,
// constants, the embedded page files, relocation tables) that this process
// has mapped, and hands the heaps' free pages back to the system. The
// program's pages are the file's own (never written), so the next use maps
// them again from the page cache, the way it mapped them at start. Nothing
// is let go while a debugger is attached (its breakpoints live in the
// code's pages) or when the program's code is relocated in place.
IdlePagesReleased release_start_pages();

// Lets go of the pages of the read-only segments of every object loaded in
// this process (the program's and its libraries' code and constants), as
// release_start_pages does for the program's alone: for a process whose
// start ran through code of its libraries that it does not run at idle.
// Objects whose code is relocated in place are left alone; nothing is let
// go while a debugger is attached. Answers the bytes let go (mapped or not).
size_t release_loaded_code_pages();

// Lets go of the whole pages within [data, data + size), bytes of the
// executable's read-only segments that were read once (a carried program
// compared); they map again from the file when read. Anything else is left
// alone. Answers the bytes let go.
size_t release_program_bytes(const void* data, size_t size);

}  // namespace ondrel
