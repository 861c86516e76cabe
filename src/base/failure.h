#pragma once

#include <expected>
#include <string>
#include <utility>

// A failure is one line of text, ready to print, and what the caller may
// need to tell failures apart without reading the text: its kind and, for a
// failed system call, the errno. Every operation returns either its result
// or a failure, never both; nothing is thrown across modules.
struct Failure {
  enum class Kind {
    other,
    endOfData,  // the data ended before what was asked for
  };

  std::string text;
  Kind kind = Kind::other;
  int osErrno = 0;  // the errno of the system call that failed, 0 for none
};

// What an operation gives back: its value (nothing for Result<void>) or its
// failure. A thin layer over std::expected whose only addition is
// [[nodiscard]], so that a failure cannot be dropped without a warning
// (which CI's -Werror makes an error).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
 public:
  using std::expected<T, Failure>::expected;
};

inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{std::move(text)});
}

// The same failure again, for a Result of another type.
inline std::unexpected<Failure> fail(Failure failure) { return std::unexpected(std::move(failure)); }
