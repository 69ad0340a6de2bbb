# Precompiled headers: the standard library, nlohmann-json and (for the tests) GoogleTest are
# parsed once per build instead of once per source file. Two headers are built, each by a
# target of its own that compiles nothing else:
#   norvale_pch_host   for every C++ library and program under host/ and the fuzz targets;
#   norvale_pch_tests  for every test program that links GoogleTest.
# The targets that reuse a header must be compiled with the same options and preprocessor
# state as its owner: the owners take the options of their folder and nothing else, and
# -pthread is set for the whole build (clang stops with an error where a header built without
# it meets a file compiled with it; GCC falls back to parsing). -Winvalid-pch makes GCC say
# when it falls back.
#
# On by default for clang builds only (the ASan and fuzz builds, at -O0, where parsing is most
# of the work: the ASan build's compile time halves). GCC gains nothing or loses: its
# precompiled headers are slow to load (the GCC TSan build, Debug, took 206 s with them
# against 180 s without), and at -O2 GCC 12 then reports false -Warray-bounds warnings from
# inside std::string that it otherwise keeps quiet. With a compiler launcher such as ccache
# the cache already spares the repeated work, and sources that use a precompiled header are
# not cached: off by default then.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(pch_default ON)
else()
  set(pch_default OFF)
endif()
option(NORVALE_PCH "precompile the standard library, nlohmann-json and GoogleTest headers" ${pch_default})

set(NORVALE_PCH_STD
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <vector>)

# norvale_pch_owner(<name> <headers...>): an object library that builds the header only.
function(norvale_pch_owner name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Builds the precompiled header of ${name}; no code of its own.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# norvale_pch_targets(<out-var> <folder>): the C++ targets defined in <folder> and below.
function(norvale_pch_targets out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    norvale_pch_targets(more ${sub})
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# norvale_pch_reuse(<owner> <targets...>): every library or program among <targets> with C++
# sources of its own takes <owner>'s precompiled header. A target compiled with options of its
# own (say -fno-exceptions) cannot: it sets DISABLE_PRECOMPILE_HEADERS and is left out.
function(norvale_pch_reuse owner)
  foreach(t IN LISTS ARGN)
    get_target_property(type ${t} TYPE)
    get_target_property(sources ${t} SOURCES)
    get_target_property(disabled ${t} DISABLE_PRECOMPILE_HEADERS)
    if(t STREQUAL owner OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR NOT sources OR disabled)
      continue()
    endif()
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(sources)
      target_precompile_headers(${t} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()

if(NORVALE_PCH)
  add_compile_options(-pthread $<$<CXX_COMPILER_ID:GNU>:-Winvalid-pch>)
endif()
