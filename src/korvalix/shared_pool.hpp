// korvalixfunc's worker pool and flat-array memory, which this extension's kernels use.
#pragma once

namespace kvx::py {

/// Finds korvalixfunc's pool and flat-array memory in its shared object (`handle`, from dlopen). False with ImportError
/// set when korvalixfunc does not export it.
bool bind_worker_pool(void* handle);

}  // namespace kvx::py
