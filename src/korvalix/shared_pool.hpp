// korvalixfunc's worker pool, which this extension's parallel loops run on.
#pragma once

namespace kvx::py {

/// Finds korvalixfunc's pool in its shared object (`handle`, from dlopen). False with ImportError
/// set when korvalixfunc does not export it.
bool bind_worker_pool(void* handle);

}  // namespace kvx::py
