# libFuzzer target for the MP4 box reader, built with clang outside the GCC build, and a
# short bounded run registered with ctest. Skipped when clang or libFuzzer is missing.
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

if(QV_CLANGXX AND QV_FUZZER_LIB)
  set(QV_FUZZ_BIN ${CMAKE_BINARY_DIR}/mp4_boxes_fuzzer)
  set(QV_FUZZ_SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fuzz/mp4_boxes_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/media/mp4_boxes.cpp)
  add_custom_command(
    OUTPUT ${QV_FUZZ_BIN}
    COMMAND ${QV_CLANGXX} -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR} ${QV_FUZZ_SOURCES} -o ${QV_FUZZ_BIN}
    DEPENDS ${QV_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/src/media/mp4_boxes.h
    COMMENT "Building the MP4 box reader fuzz target with clang"
    VERBATIM)
  add_custom_target(fuzz_mp4_boxes ALL DEPENDS ${QV_FUZZ_BIN})
  add_test(NAME fuzz_mp4_boxes_short_run
    COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz.sh ${QV_FUZZ_BIN}
            ${CMAKE_SOURCE_DIR}/tests/fixtures/mp4 ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  set_tests_properties(fuzz_mp4_boxes_short_run PROPERTIES TIMEOUT 120)
else()
  message(STATUS "clang++ with libFuzzer not found: the MP4 fuzz target is not built")
endif()
