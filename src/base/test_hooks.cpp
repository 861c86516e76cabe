/*
 * Looks names up in comma-separated environment variables, read anew at each call. Both hooks go
 * through itemOf, which returns the whole matching item, including any "=" and value, or an empty
 * view.
 */
#include "base/test_hooks.h"

#ifdef MONDRA_TEST_HOOKS

#include <time.h>

#include <cstdlib>
#include <string>

namespace {

// The item of the comma-separated list that starts with name followed by
// end (",", "=" or the list's end), or empty.
std::string_view itemOf(const char* variable, std::string_view name) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return {};
  std::string_view list(value);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item.starts_with(name) && (item.size() == name.size() || item[name.size()] == '=')) return item;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace

bool faultPlanted(std::string_view fault) { return !itemOf("MONDRA_PLANT", fault).empty(); }

void widenWindow(std::string_view window) {
  const std::string_view item = itemOf("MONDRA_WIDEN", window);
  // Without at least one character after "=", there is no time to parse.
  if (item.size() <= window.size() + 1) return;
  const long milliseconds = std::strtol(std::string(item.substr(window.size() + 1)).c_str(), nullptr, 10);
  if (milliseconds <= 0) return;
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  // An interrupted nanosleep stores the time left in pause, so the next round sleeps just the
  // remainder.
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

#endif
