#pragma once
// The error value every fallible function of plumacast returns.
//
// `message` is the text the caller shows or passes on unchanged: a Chinese
// sentence built where the error arises, or the text of a library's error
// (SQLite, the JSON reader) where the callers expect that text.

#include <expected>
#include <string>
#include <utility>

namespace plumacast::base {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace plumacast::base
