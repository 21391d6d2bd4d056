// Puts the process under a single-byte locale (ISO-8859-1) for one test, as
// the toolkit does when the environment names one: std::isalnum then counts
// the bytes of "ê" (0xC3 0xAA) as letters. The earlier locale comes back at
// the end of the scope.
#pragma once

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

#include "support/sandbox.hpp"

namespace ondrel::testing {

class SingleByteLocale {
 public:
  explicit SingleByteLocale(Sandbox& box) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    const std::string latin1 = "en_US.ISO-8859-1";
    if (!std::setlocale(LC_CTYPE, latin1.c_str())) {
      const std::string cmd = "localedef -i en_US -f ISO-8859-1 '" + box.path(latin1).string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        box.set_env("LOCPATH", box.root.string());
        std::setlocale(LC_CTYPE, latin1.c_str());
      }
    }
  }
  ~SingleByteLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  SingleByteLocale(const SingleByteLocale&) = delete;
  SingleByteLocale& operator=(const SingleByteLocale&) = delete;

  // False when no such locale could be had here.
  bool active() const { return std::isalnum(0xc3) && std::isalnum(0xaa); }

 private:
  std::string saved_;
};

}  // namespace ondrel::testing
