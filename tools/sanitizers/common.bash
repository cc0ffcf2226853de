# Shared by tools/run-asan and tools/run-tsan: a venv of their own with the test requirements and
# a CMake build of the extension with sanitizers into a build folder of its own.
# Sourced, not run; expects the working directory to be the checkout's root.

# Tests that make the module run out of memory on purpose run in the ordinary suite only: the
# sanitizers' operator new reports an allocation it cannot serve and aborts instead of throwing
# std::bad_alloc (allocator_may_return_null covers malloc only), and their shadow memory needs
# terabytes of address space, so an RLIMIT_AS limit stops them at once. The reliability tests skip
# themselves when KORVALIXFUNC_SANITIZER is set; these are the others.
memory_exhaustion_deselect=(
  --deselect tests/test_quad.py::test_todense_too_large_raises_memory_error_and_leaves_the_interpreter_working
  --deselect tests/test_product.py::test_thread_that_cannot_start_fails_the_call
  --deselect tests/test_product.py::test_memory_running_out_on_a_task_thread_is_a_memory_error
  --deselect tests/test_parallel_square.py::test_thread_that_cannot_start_fails_the_call
  --deselect tests/test_parallel_square.py::test_memory_running_out_fails_the_call_cleanly
  --deselect tests/test_parallel_square.py::test_huge_square_with_missing_coefficients_fails_on_them_not_on_memory
)

# make_sanitizer_venv DIR [packages...]: creates DIR (Python 3.13) if needed and installs the test
# requirements, CMake and the packages given, at the versions of requirements-lock.txt.
make_sanitizer_venv() {
  local venv="$1"
  shift
  if [ ! -x "$venv/bin/python" ]; then
    "$(tools/python313)" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r requirements-test.txt \
    -c requirements-lock.txt "cmake>=3.24" "$@" >"$venv.pip.log" 2>&1 || { cat "$venv.pip.log" >&2; return 1; }
}

# install_leak_check_at_exit VENV: makes every Python process of VENV run LSan's leak check from an
# atexit handler (tools/sanitizers/lsan_at_exit.py tells why).
install_leak_check_at_exit() {
  local site
  site="$("$1/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  cp tools/sanitizers/lsan_at_exit.py "$site/korvalixfunc_lsan_at_exit.py"
  echo "import korvalixfunc_lsan_at_exit" >"$site/korvalixfunc_lsan_at_exit.pth"
}

# build_sanitized VENV BUILD_DIR SANITIZERS [extra cmake arguments...]: configures and builds the
# extension with KORVALIXFUNC_SANITIZE=SANITIZERS and the test hooks into BUILD_DIR.
build_sanitized() {
  local venv="$1" build="$2" sanitizers="$3"
  shift 3
  local jobs
  jobs="$(nproc 2>/dev/null || echo 2)"
  "$venv/bin/cmake" -S . -B "$build" -DPython_EXECUTABLE="$PWD/$venv/bin/python" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DKORVALIXFUNC_SANITIZE=$sanitizers" \
    -DKORVALIX_TEST_HOOKS=ON "$@" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; return 1; }
  "$venv/bin/cmake" --build "$build" -j"$jobs" >"$build.build.log" 2>&1 ||
    { cat "$build.build.log" >&2; return 1; }
  if grep -q "warning:" "$build.build.log"; then
    grep -B2 -A6 "warning:" "$build.build.log" >&2
    echo "error: the sanitizer build has compiler warnings" >&2
    return 1
  fi
}

# sanitizer_runtime NAME: the path of the compiler's runtime library NAME (libasan.so, libtsan.so).
sanitizer_runtime() {
  local path
  path="$(${CXX:-c++} -print-file-name="$1")"
  if [ ! -e "$path" ]; then
    echo "error: the compiler has no $1 (install the sanitizer runtime of your compiler)" >&2
    return 1
  fi
  readlink -f "$path"
}

# build_tsan_tbb PREFIX CMAKE: builds oneTBB from Debian's source package with ThreadSanitizer and
# installs it into PREFIX, unless PREFIX already holds it. PyPI's oneTBB is not instrumented, so
# TSan would not see the synchronisation inside its scheduler; with this build it sees all of it.
build_tsan_tbb() {
  local prefix="$1"
  [ -f "$prefix/lib/cmake/TBB/TBBConfig.cmake" ] && return 0
  local work="$prefix.work"
  rm -rf "$work" && mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
  # Private source lists and state folder, so the machine's apt configuration is left as it is:
  # the machine's own package sources, asked for source packages instead of binary ones.
  local list
  for list in /etc/apt/sources.list.d/*.sources; do
    if [ -f "$list" ]; then sed -E 's/^Types:.*/Types: deb-src/' "$list" >"$work/parts/$(basename "$list")"; fi
  done
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -f "$list" ]; then sed -nE 's/^deb[[:space:]]+/deb-src /p' "$list" >"$work/parts/$(basename "$list").list"; fi
  done
  : >"$work/sources.list"
  local apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
  if ! command -v dpkg-source >/dev/null 2>&1; then
    apt-get install -y -qq dpkg-dev >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }
  fi
  (cd "$work" && apt-get "${apt_options[@]}" -qq update && apt-get "${apt_options[@]}" -qq source --download-only onetbb) \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }
  (cd "$work" && dpkg-source -x onetbb_*.dsc source) >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; return 1; }
  local jobs
  jobs="$(nproc 2>/dev/null || echo 2)"
  # TBB_SANITIZE is oneTBB's own option for instrumented builds; the policy minimum lets a
  # current CMake read its older cmake_minimum_required.
  "$2" -S "$work/source" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/build.log" 2>&1 &&
    "$2" --build "$work/build" -j"$jobs" >>"$work/build.log" 2>&1 &&
    "$2" --install "$work/build" >>"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; return 1; }
  rm -rf "$work"
}

# run_sanitized_suite SHARDS PYTEST_ARGS...: the suite in SHARDS pytest processes at once, each
# running every SHARDS-th test (tools/sanitizers/pytest_shard.py says why not pytest-xdist), with
# the runtime $sanitizer_preload loaded first (only there: the shell's own tools run without it).
# Their output is shown one process after another once all have ended; fails if one failed.
run_sanitized_suite() {
  local shards="$1" k status=0
  shift
  local logs pids=()
  logs="$(mktemp -d "${TMPDIR:-/tmp}/korvalix-sanitizer-logs.XXXXXX")"
  for ((k = 0; k < shards; k++)); do
    # A command started with & in a script ignores SIGINT, and an interpreter that starts so
    # never raises KeyboardInterrupt: env gives it back its default action (and Ctrl-C works).
    env --default-signal=INT LD_PRELOAD="$sanitizer_preload" \
      PYTHONPATH="$PWD/tools/sanitizers${PYTHONPATH:+:$PYTHONPATH}" \
      "$venv/bin/python" -m pytest -p no:cacheprovider -p pytest_shard --shard "$k/$shards" "$@" >"$logs/$k" 2>&1 &
    pids+=("$!")
  done
  # A share that a small selection leaves empty ends with pytest's 5 (no tests): that counts only
  # when every share does.
  local empty=0 code
  for ((k = 0; k < shards; k++)); do
    code=0
    wait "${pids[$k]}" || code=$?
    if [ "$code" = 5 ]; then
      empty=$((empty + 1))
    elif [ "$code" != 0 ] && [ "$status" = 0 ]; then
      status="$code"
    fi
  done
  if [ "$empty" = "$shards" ]; then status=5; fi
  for ((k = 0; k < shards; k++)); do
    echo "== sanitized suite, share $((k + 1)) of $shards"
    cat "$logs/$k"
  done
  rm -rf "$logs"
  return "$status"
}
