# libFuzzer targets (clang only). Configure with -DNORVALE_FUZZ=ON and CC=clang CXX=clang++:
# everything is then built with AddressSanitizer/UBSan and fuzzer coverage, and every
# target registered here becomes a CTest test (label "fuzz") that runs for
# NORVALE_FUZZ_SECONDS over its seed corpus. New inputs go to the build folder, never to
# the seed folder in the repository.
set(NORVALE_FUZZ_SECONDS 20 CACHE STRING "seconds each fuzz test runs")

if(NORVALE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NORVALE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# norvale_fuzzer(<name> SOURCES <files> [LIBS <targets>] CORPUS <seed folder>)
function(norvale_fuzzer name)
  if(NOT NORVALE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME ${name}
           COMMAND sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${NORVALE_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${F_CORPUS}'"
                   $<TARGET_FILE:${name}>)
  math(EXPR limit "${NORVALE_FUZZ_SECONDS} + 280")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
