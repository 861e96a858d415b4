# libFuzzer targets, built with clang outside the GCC build, each with a short bounded run
# registered with ctest. Skipped when clang or libFuzzer is missing.
find_program(QV_CLANGXX clang++)
if(QV_CLANGXX)
  execute_process(
    COMMAND ${QV_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE QV_FUZZER_LIB OUTPUT_STRIP_TRAILING_WHITESPACE)
  # clang prints the bare name back when it has no such runtime.
  if(NOT IS_ABSOLUTE "${QV_FUZZER_LIB}" OR NOT EXISTS "${QV_FUZZER_LIB}")
    file(GLOB QV_FUZZER_LIB /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  endif()
endif()

# qv_add_fuzz_target(<name> LABEL <text> SOURCES <cpp...> HEADERS <h...> SEEDS <dir>
#                    MAX_LEN <n> [LIBS <flags...>])
# builds <name>_fuzzer, target fuzz_<name> and the ctest test fuzz_<name>_short_run. The sources
# must not need <expected>: clang 14 cannot compile libstdc++'s.
function(qv_add_fuzz_target name)
  cmake_parse_arguments(F "" "LABEL;SEEDS;MAX_LEN" "SOURCES;HEADERS;LIBS" ${ARGN})
  if(NOT (QV_CLANGXX AND QV_FUZZER_LIB))
    message(STATUS "clang++ with libFuzzer not found: the ${F_LABEL} fuzz target is not built")
    return()
  endif()
  set(bin ${CMAKE_BINARY_DIR}/${name}_fuzzer)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${QV_CLANGXX} -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR} ${F_SOURCES} ${F_LIBS} -o ${bin}
    DEPENDS ${F_SOURCES} ${F_HEADERS}
    COMMENT "Building the ${F_LABEL} fuzz target with clang"
    VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS ${bin})
  # The run starts from a copy of the seeds (the source tree is never written); crashing inputs
  # land under fuzz-artifacts: keep them in the seed folder as regressions.
  add_test(NAME fuzz_${name}_short_run
    COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz.sh ${bin} ${F_SEEDS}
            ${CMAKE_BINARY_DIR}/fuzz-artifacts ${F_MAX_LEN})
  set_tests_properties(fuzz_${name}_short_run PROPERTIES TIMEOUT 120)
endfunction()

qv_add_fuzz_target(mp4_boxes LABEL "MP4 box reader"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/mp4_boxes_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/media/mp4_boxes.cpp
  HEADERS ${CMAKE_SOURCE_DIR}/src/media/mp4_boxes.h
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/mp4 MAX_LEN 8192)

# The BMP reader's byte-level part needs only the standard library and fmt.
qv_add_fuzz_target(bmp LABEL "BMP reader"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bmp_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/media/bmp_core.cpp
  HEADERS ${CMAKE_SOURCE_DIR}/src/media/bmp_core.h ${CMAKE_SOURCE_DIR}/src/media/decode_limits.h
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/bmp MAX_LEN 4096 LIBS -lfmt)
