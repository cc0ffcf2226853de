// The version of what the Python package korvalix relies on in this library.
#pragma once

namespace kvx {

/// The number the package korvalix (korvalix/_native.py, NATIVE_CONTRACT) expects of
/// korvalix._arrays; its loader refuses a library with another number. Bump both whenever what the
/// package relies on changes: a function of korvalix._arrays added, removed or renamed, its
/// arguments or results, the layout of a record or buffer it reads, or the types it exposes.
inline constexpr long native_contract = 5;

}  // namespace kvx
