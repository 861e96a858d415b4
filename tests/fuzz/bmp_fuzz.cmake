# libFuzzer target for the BMP reader, built with clang outside the GCC build (it needs only
# the byte-level reader and fmt), and a short bounded run registered with ctest. Skipped when
# clang or libFuzzer is missing.
find_program(QV_BMP_FUZZ_CLANGXX clang++)
if(QV_BMP_FUZZ_CLANGXX)
  execute_process(
    COMMAND ${QV_BMP_FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE QV_BMP_FUZZER_LIB OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${QV_BMP_FUZZER_LIB}" OR NOT EXISTS "${QV_BMP_FUZZER_LIB}")
    file(GLOB QV_BMP_FUZZER_LIB /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  endif()
endif()

if(QV_BMP_FUZZ_CLANGXX AND QV_BMP_FUZZER_LIB)
  set(QV_BMP_FUZZ_BIN ${CMAKE_BINARY_DIR}/bmp_fuzzer)
  set(QV_BMP_FUZZ_SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fuzz/bmp_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/media/bmp_core.cpp)
  add_custom_command(
    OUTPUT ${QV_BMP_FUZZ_BIN}
    COMMAND ${QV_BMP_FUZZ_CLANGXX} -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR} ${QV_BMP_FUZZ_SOURCES} -lfmt
            -o ${QV_BMP_FUZZ_BIN}
    DEPENDS ${QV_BMP_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/src/media/bmp_core.h
            ${CMAKE_SOURCE_DIR}/src/media/decode_limits.h
    COMMENT "Building the BMP reader fuzz target with clang"
    VERBATIM)
  add_custom_target(fuzz_bmp ALL DEPENDS ${QV_BMP_FUZZ_BIN})
  # New inputs go to the first folder (in the build tree); the seeds are only read. Crashing
  # inputs land under fuzz-artifacts; keep them in tests/fixtures/bmp as regressions.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bmp-corpus ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  add_test(NAME fuzz_bmp_short_run
    COMMAND ${QV_BMP_FUZZ_BIN} -max_total_time=20 -max_len=4096 -timeout=10 -rss_limit_mb=1024
            -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/
            ${CMAKE_BINARY_DIR}/fuzz-bmp-corpus ${CMAKE_SOURCE_DIR}/tests/fixtures/bmp)
  set_tests_properties(fuzz_bmp_short_run PROPERTIES TIMEOUT 120)
else()
  message(STATUS "clang++ with libFuzzer not found: the BMP fuzz target is not built")
endif()
