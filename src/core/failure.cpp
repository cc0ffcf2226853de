// Diagnostics for failed computations, written to standard error where the failure is detected.
#include "core/failure.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kvx {

namespace {

// The compiler records absolute paths; the part from "src/" on is what a reader can find.
const char* source_name(const char* path) {
    const char* best = path;
    for (const char* p = std::strstr(path, "src/"); p != nullptr; p = std::strstr(p + 1, "src/")) best = p;
    return best;
}

}  // namespace

Failure fail(std::string message, std::source_location where) {
    std::fprintf(stderr, "korvalixfunc: thread %ld failed at %s:%u: %s\n", static_cast<long>(gettid()),
                 source_name(where.file_name()), static_cast<unsigned>(where.line()), message.c_str());
    return Failure{std::move(message)};
}

Failure out_of_bounds(std::size_t len, std::uint64_t index, std::source_location where) {
    return fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                    std::to_string(index),
                where);
}

Failure insertion_out_of_bounds(std::uint64_t index, std::size_t len, std::source_location where) {
    return fail("insertion index (is " + std::to_string(index) + ") should be <= len (is " + std::to_string(len) +
                    ")",
                where);
}

}  // namespace kvx
