// Error values that computations return instead of raising, and the diagnostic written where they arise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace kvx {

/// Why a computation failed: the message of the internal-failure exception the caller sees.
struct Failure {
    std::string message;
};

/// Writes "korvalixfunc: thread <id> failed at <file>:<line>: <message>" to standard error and
/// returns the failure. Every failure is made through this (or the helpers below), at the point
/// where it is detected.
Failure fail(std::string message, std::source_location where = std::source_location::current());

/// "index out of bounds: the len is {len} but the index is {index}"
Failure out_of_bounds(std::size_t len, std::uint64_t index,
                      std::source_location where = std::source_location::current());

/// "insertion index (is {index}) should be <= len (is {len})"
Failure insertion_out_of_bounds(std::uint64_t index, std::size_t len,
                                std::source_location where = std::source_location::current());

/// A value or a failure. Allocation failures are not carried here: they are thrown as
/// std::bad_alloc and become MemoryError at the boundary.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Failure& failure() const& { return std::get<1>(state_); }
    Failure&& failure() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Failure> state_;
};

struct Done {};
/// Success without a value, or a failure.
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace kvx
