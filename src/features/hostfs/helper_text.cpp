#include "features/hostfs/helper_text.hpp"

namespace ondrel {

extern const unsigned char kHostfsHelperText[];
extern const std::size_t kHostfsHelperText_size;

std::string_view hostfs_helper_text() {
  return {reinterpret_cast<const char*>(kHostfsHelperText), kHostfsHelperText_size};
}

std::string hostfs_bootstrap_line(size_t length) {
  return "python3 -I -u -c 'import sys;exec(compile(sys.stdin.buffer.read(" + std::to_string(length) +
         "),\"hostfs_helper\",\"exec\"))'";
}

}  // namespace ondrel
