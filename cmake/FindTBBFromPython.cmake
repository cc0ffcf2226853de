# Finds oneTBB as installed by PyPI's tbb-devel into the Python environment that runs the build,
# and defines TBB::tbb plus KORVALIXFUNC_TBB_LIBDIR (the folder holding libtbb.so).
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c [=[
import importlib.metadata as md, pathlib
try:
    dist = md.distribution("tbb-devel")
except md.PackageNotFoundError:
    raise SystemExit(0)
for f in dist.files or ():
    p = pathlib.Path(dist.locate_file(f)).resolve()
    if p.name == "TBBConfig.cmake":
        print("config=" + str(p.parent))
    elif p.name == "tbb.h" and p.parent.name == "oneapi":
        print("include=" + str(p.parent.parent))
    elif p.name == "libtbb.so":
        print("lib=" + str(p))
]=]
  OUTPUT_VARIABLE _tbb_probe
  RESULT_VARIABLE _tbb_probe_result)
string(REPLACE "\n" ";" _tbb_probe "${_tbb_probe}")
foreach(_line IN LISTS _tbb_probe)
  if(_line MATCHES "^config=(.*)$")
    set(_tbb_config_dir "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^include=(.*)$")
    set(_tbb_include_dir "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^lib=(.*)$")
    set(_tbb_library "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(_tbb_config_dir)
  find_package(TBB 2021.5 CONFIG REQUIRED COMPONENTS tbb PATHS "${_tbb_config_dir}" NO_DEFAULT_PATH)
elseif(_tbb_include_dir AND _tbb_library)
  # Some tbb-devel releases ship headers and libraries without the CMake package files.
  add_library(TBB::tbb SHARED IMPORTED)
  set_target_properties(TBB::tbb PROPERTIES
    IMPORTED_LOCATION "${_tbb_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tbb_include_dir}")
else()
  find_package(TBB 2021.5 CONFIG QUIET COMPONENTS tbb)
  if(NOT TBB_FOUND)
    message(FATAL_ERROR "oneTBB (2021.5 or newer) not found: install PyPI's tbb-devel into the build environment")
  endif()
endif()

get_target_property(_tbb_location TBB::tbb IMPORTED_LOCATION_RELEASE)
if(NOT _tbb_location)
  get_target_property(_tbb_location TBB::tbb IMPORTED_LOCATION)
endif()
if(_tbb_location)
  get_filename_component(KORVALIXFUNC_TBB_LIBDIR "${_tbb_location}" DIRECTORY)
endif()
message(STATUS "oneTBB: ${_tbb_location}")
