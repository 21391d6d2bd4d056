/*
 * Builds TypeScript array types: `string | null` becomes `(string | null)[]`, and `string` becomes
 * `string[]`.
 */
#include "app_api/command_contract.hpp"

namespace ondrel::contract {

std::string list_of(std::string item) {
  if (item.find(' ') != std::string::npos && item.front() != '{') return "(" + item + ")[]";
  return item + "[]";
}

}  // namespace ondrel::contract
