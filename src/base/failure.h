#pragma once

#include <expected>
#include <string>

// A failure is one line of text, ready to print. Every operation returns
// either its result or a failure, never both; nothing is thrown across
// modules.
struct Failure {
  std::string text;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{std::move(text)});
}
