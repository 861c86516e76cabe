#pragma once

#include <string_view>

// Writes text to fd in one write(2) where the system allows, going on after
// short writes and interruptions so a line arrives whole. Errors are
// ignored: a closed or full standard output must not stop the sorting.
void writeText(int fd, std::string_view text);

// Writes text, as it is (the caller ends its lines), to standard output.
inline void printText(std::string_view text) { writeText(1, text); }
