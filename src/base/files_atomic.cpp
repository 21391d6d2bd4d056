#include <sodium.h>

#include <cstdlib>

#include "base/files.hpp"

namespace ondrel {

std::string new_random_token() {
  if (sodium_init() < 0) std::abort();
  unsigned char buf[16];
  randombytes_buf(buf, sizeof buf);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, buf, sizeof buf);
  return hex;
}

}  // namespace ondrel
