// The application's log: one line on standard error per message, "<module>:
// <text>", written in one piece so that the lines of threads never mix.
#pragma once

namespace ondrel {

// A printf format for the text after "<module>: "; the line feed is added.
// An empty module writes the text alone, for a line that already names
// where it comes from in words that others read.
[[gnu::format(printf, 2, 3)]] void log_line(const char* module, const char* format, ...);

}  // namespace ondrel
