#pragma once

#include <string_view>

// Hooks through which the tests plant a fault or widen a race's window in a
// build made for them (mondra_hooked, built with MONDRA_TEST_HOOKS). The
// product build has none: there each hook is a constant the compiler drops.
//
// In the hooked build, MONDRA_PLANT holds a comma-separated list of fault
// names, and MONDRA_WIDEN a list of "<window>=<milliseconds>".
#ifdef MONDRA_TEST_HOOKS
// True when the fault of that name is planted in this run.
bool faultPlanted(std::string_view fault);
// Sleeps as long as the window of that name is to be widened.
void widenWindow(std::string_view window);
#else
constexpr bool faultPlanted(std::string_view) { return false; }
inline void widenWindow(std::string_view) {}
#endif
