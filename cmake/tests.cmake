# One test program per folder under tests/ that holds *_test.cpp files (tests/db,
# tests/core/assets, ...). tests/fakes holds fake peers shared by all of them.

# The test programs' and the fakes' files compile in batches of about eight: they share most
# of their headers (GoogleTest, the fakes, the JSON, Asio and Beast templates), which then parse
# and instantiate once per batch. A file that names nlohmann::json plain `json` inside the
# program's namespaces would hide the program's own `json` namespace from the headers of any
# file after it in its batch, so it comes last in a batch of its own choosing, one such file per
# batch. The batch files are written here rather than by CMake's unity build: CMake's include
# each file by its absolute path, so a second clone (CI's) missed the shared compiler cache for
# every test object; these include by the path relative to the batch, the same in every clone.
# Replaces `sources_var` with the batch files and the files that compile alone.
function(qv_unity_groups sources_var target)
  set(plain "")
  set(other "")
  set(alone "")
  foreach(src IN LISTS ${sources_var})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    file(STRINGS ${src} hit REGEX "^using nlohmann::json;")
    if(skip)
      list(APPEND alone ${src})
    elseif(hit)
      list(APPEND plain ${src})
    else()
      list(APPEND other ${src})
    endif()
  endforeach()
  list(LENGTH plain n_plain)
  list(LENGTH other n_other)
  math(EXPR n_all "${n_plain} + ${n_other}")
  math(EXPR groups "(${n_all} + 7) / 8")
  if(groups LESS n_plain)
    set(groups ${n_plain})
  endif()
  set(dir ${CMAKE_BINARY_DIR}/unity)
  set(batches "")
  if(groups GREATER 0)
    math(EXPR last "${groups} - 1")
    foreach(g RANGE ${last})
      set(content_${g} "")
    endforeach()
  endif()
  set(i 0)
  foreach(src IN LISTS other plain)
    if(i LESS n_other)
      math(EXPR g "${i} % ${groups}")
    else()
      math(EXPR g "${i} - ${n_other}")
    endif()
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND content_${g} "#include \"${rel}\"\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(groups GREATER 0)
    foreach(g RANGE ${last})
      set(batch ${dir}/${target}_${g}.cpp)
      # Written only when changed, so that a new configure recompiles nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content_${g}}" @ONLY)
      list(APPEND batches ${batch})
    endforeach()
  endif()
  set(${sources_var} ${batches} ${alone} PARENT_SCOPE)
endfunction()

# Where the sources, programs and stand-ins are, in one generated file rather than on the compile
# lines: a folder there would make every test file of a second clone (CI's) miss the shared
# compiler cache. Generator expressions name programs defined further down.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/build_paths.cpp CONTENT
"#include \"common/build_paths.h\"

namespace qv::test::build_paths {

const char* const kSourceDir = \"${CMAKE_SOURCE_DIR}\";
const char* const kBinaryDir = \"${CMAKE_BINARY_DIR}\";
const char* const kDesktopBin = \"$<TARGET_FILE:quorvelle_desktop>\";
const char* const kDesktopDevBin = \"$<TARGET_FILE:quorvelle_desktop_dev>\";
const char* const kStandinDesktopBin = \"$<TARGET_FILE:qv-desktop-standin>\";
const char* const kMarlinfoldBin = \"$<TARGET_FILE:marlinfold>\";
const char* const kCliLauncherBin = \"$<TARGET_FILE:cli-launcher>\";
const char* const kTestHostBin = \"$<TARGET_FILE:qv-test-host>\";
const char* const kTestHostDevBin = \"$<TARGET_FILE:qv-test-host-dev>\";
const char* const kFakeComfyuiBin = \"$<TARGET_FILE:qv-fake-comfyui>\";
const char* const kFakeLlamaServerBin = \"$<TARGET_FILE:qv-fake-llama-server>\";
const char* const kHangingRegistryLib = \"$<TARGET_FILE:qv-hanging-registry>\";
const char* const kCliHostBin = \"$<TARGET_FILE:qv-cli-host>\";
const char* const kFakeOrtOld = \"$<TARGET_FILE:qv-fake-ort-old>\";
const char* const kFakeOrtNoEntry = \"$<TARGET_FILE:qv-fake-ort-no-entry>\";

}  // namespace qv::test::build_paths
")
add_library(qv_build_paths STATIC ${CMAKE_BINARY_DIR}/generated/build_paths.cpp)
target_include_directories(qv_build_paths PUBLIC ${CMAKE_SOURCE_DIR}/tests)

file(GLOB_RECURSE QV_TEST_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp
  ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)
# Programs' entries, built on their own below.
list(FILTER QV_TEST_FAKE_SOURCES EXCLUDE REGEX "/qv_fake_cloud\\.cpp$")
list(FILTER QV_TEST_FAKE_SOURCES EXCLUDE REGEX "/comfy_server/fake_comfyui\\.cpp$")
list(FILTER QV_TEST_FAKE_SOURCES EXCLUDE REGEX "/qv_fake_install_hosts\\.cpp$")
list(FILTER QV_TEST_FAKE_SOURCES EXCLUDE REGEX "/cli_host/qv_cli_host\\.cpp$")
list(FILTER QV_TEST_FAKE_SOURCES EXCLUDE REGEX "/llama_server/qv_fake_llama_server\\.cpp$")
qv_unity_groups(QV_TEST_FAKE_SOURCES qv_test_support)
add_library(qv_test_support STATIC ${QV_TEST_FAKE_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
# OpenSSL: the fake HTTPS peers (Beast over Asio SSL).
find_package(OpenSSL REQUIRED)
target_link_libraries(qv_test_support PUBLIC quorvelle_core GTest::gtest GTest::gmock
  OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(qv_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
# The fakes stay optimised (benchmarks measure against some of them) with line tables only.
target_compile_options(qv_test_support PRIVATE -g1)
target_link_libraries(qv_test_support PUBLIC qv_build_paths)

# A ComfyUI process stand-in, started where ComfyUI's Python would be (never shipped).
add_executable(qv-fake-comfyui ${CMAKE_SOURCE_DIR}/tests/fakes/comfy_server/fake_comfyui.cpp)
target_link_libraries(qv-fake-comfyui PRIVATE qv_test_support qv_flavor_dev)
target_link_options(qv-fake-comfyui PRIVATE ${QV_STRIP_DEBUG_LINK})

# An isolation library whose set-up hangs, for the launcher's time limit (never shipped).
add_library(qv-hanging-registry MODULE ${CMAKE_SOURCE_DIR}/tests/fakes/cli_registry/hanging_registry.cpp)
# Preloaded into outside tools in place of the registry: no sanitizer runtime there either.
set_target_properties(qv-hanging-registry PROPERTIES PREFIX "" QV_NO_SANITIZE ON)

# The desktop program with the stand-in pages, whose script proves the window shell's round
# trips (a command, an event, bytes, a restart) whatever the real pages do (never shipped).
qv_ui_assets_library(qv_standin_ui_assets ${CMAKE_SOURCE_DIR}/ui/shell-placeholder)
add_executable(qv-desktop-standin ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
target_link_libraries(qv-desktop-standin PRIVATE quorvelle_shell qv_standin_ui_assets
  qv_flavor_release)
target_link_options(qv-desktop-standin PRIVATE ${QV_STRIP_DEBUG_LINK})

# The headless host that serves the real back end and pages over loopback HTTP (never shipped).
file(GLOB QV_TEST_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*.cpp)
# Two flavours of it: the release host proves the development gates, the -dev host runs the
# gated modes.
foreach(flavor release dev)
  if(flavor STREQUAL "release")
    set(host qv-test-host)
  else()
    set(host qv-test-host-dev)
  endif()
  add_executable(${host} ${QV_TEST_HOST_SOURCES})
  target_compile_options(${host} PRIVATE -g1)
  target_link_libraries(${host} PRIVATE quorvelle_core quorvelle_ui_assets qv_flavor_${flavor})
  target_link_options(${host} PRIVATE ${QV_STRIP_DEBUG_LINK})
  add_dependencies(${host} qv_resources)
endforeach()

# The fake hosted backend with a private keyring as a program, for the page tests (never shipped).
add_executable(qv-fake-cloud ${CMAKE_SOURCE_DIR}/tests/fakes/cloud_backend/qv_fake_cloud.cpp)
target_link_libraries(qv-fake-cloud PRIVATE qv_test_support qv_flavor_dev)
target_link_options(qv-fake-cloud PRIVATE ${QV_STRIP_DEBUG_LINK})

# The npm registry and the Dreamina download host as one program, for the page tests (never shipped).
add_executable(qv-fake-install-hosts
  ${CMAKE_SOURCE_DIR}/tests/fakes/install_hosts/qv_fake_install_hosts.cpp)
target_link_libraries(qv-fake-install-hosts PRIVATE qv_test_support qv_flavor_dev)
target_link_options(qv-fake-install-hosts PRIVATE ${QV_STRIP_DEBUG_LINK})

file(GLOB_RECURSE QV_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
set(QV_TEST_DIRS "")
foreach(src IN LISTS QV_TEST_SOURCES)
  get_filename_component(dir ${src} DIRECTORY)
  list(APPEND QV_TEST_DIRS ${dir})
endforeach()
list(REMOVE_DUPLICATES QV_TEST_DIRS)

# Xlib's macros (None, Status, True) must not reach the files batched after this one.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/platform/x11_screen_test.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)

# The programs a test program starts, so that building one test program waits only for those
# (a database test builds no window program): each macro of common/build_paths.h that its files
# name, the test host for the files that start it through common/test_host.h, and the desktop
# program, every test program's helper for probing and thumbnailing videos (program_defaults.cpp),
# except in the folders below media, whose code cannot reach the helper.
set(QV_STARTED_BY_MACRO
  QV_DESKTOP_BIN=quorvelle_desktop QV_DESKTOP_DEV_BIN=quorvelle_desktop_dev
  QV_STANDIN_DESKTOP_BIN=qv-desktop-standin QV_MARLINFOLD_BIN=marlinfold
  QV_TEST_HOST_BIN=qv-test-host QV_TEST_HOST_DEV_BIN=qv-test-host-dev
  QV_FAKE_COMFYUI_BIN=qv-fake-comfyui QV_FAKE_LLAMA_SERVER_BIN=qv-fake-llama-server
  QV_HANGING_REGISTRY_LIB=qv-hanging-registry QV_CLI_HOST_BIN=qv-cli-host
  QV_FAKE_ORT_OLD=qv-fake-ort-old QV_FAKE_ORT_NO_ENTRY=qv-fake-ort-no-entry
  common/test_host.h=qv-test-host)
set(QV_BELOW_MEDIA_TEST_DIRS support platform platform/onnxruntime net db cli_runtime)
function(qv_started_programs sources_var rel out_var)
  set(started "")
  if(NOT rel IN_LIST QV_BELOW_MEDIA_TEST_DIRS)
    list(APPEND started quorvelle_desktop)
  endif()
  foreach(src IN LISTS ${sources_var})
    file(READ ${src} text)
    foreach(pair IN LISTS QV_STARTED_BY_MACRO)
      string(REPLACE "=" ";" kv ${pair})
      list(GET kv 0 key)
      list(GET kv 1 program)
      string(FIND "${text}" "${key}" at)
      if(NOT at EQUAL -1)
        list(APPEND started ${program})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES started)
  set(${out_var} ${started} PARENT_SCOPE)
endfunction()

# The ThreadSanitizer build runs the programs whose tests run threads: pools, the job runners,
# the collect server, the classification engine and its explorer analysis, the generation
# service and the folder job. The others are still defined there (targets below name them) but
# neither built nor run.
set(QV_TSAN_TEST_DIRS support lib net db collect generation core/generation
  core/local_classification core/local_classification/explorer core/folder_classification
  core/labels/cloud providers/cloud)

foreach(dir IN LISTS QV_TEST_DIRS)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" name "test_${rel}")
  set(qv_run_here ON)
  if(QV_SANITIZE STREQUAL "thread" AND NOT rel IN_LIST QV_TSAN_TEST_DIRS)
    set(qv_run_here OFF)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  set(scanned ${sources} ${headers})
  qv_started_programs(scanned ${rel} started)
  qv_unity_groups(sources ${name})
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/program_defaults.cpp)
  # Gated logic is tested on the development flavour; the release gates through qv-test-host.
  target_link_libraries(${name} PRIVATE qv_test_support qv_flavor_dev GTest::gtest_main)
  # The window host's own layers (GTK) are tested in their folder, the only one linking them.
  if(rel STREQUAL "shell/gtk")
    target_link_libraries(${name} PRIVATE quorvelle_shell)
  endif()
  target_link_options(${name} PRIVATE ${QV_STRIP_DEBUG_LINK})
  # The test bodies only drive the optimised library; -Og compiles them in about 60 % of the
  # time -O2 takes and keeps them easy to step through. Line tables only (-g1) take about a
  # quarter less compile time than full debug information.
  target_compile_options(${name} PRIVATE -Og -g1)
  if(started)
    add_dependencies(${name} ${started})
  endif()
  if(NOT qv_run_here)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    continue()
  endif()
  # Tests named *RealPorts* use fixed ports of this machine and run alone (below). Listing a
  # program's tests only starts it, but on a busy machine (or in a sanitizer build) that start
  # can pass CMake's 5 s default, and ctest then drops every test of the program.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "-*RealPorts*" PROPERTIES ENVIRONMENT "NO_COLOR=1" TIMEOUT 300)
endforeach()

# The ComfyUI environment on its real ports 18188 and 18189.
if(NOT QV_SANITIZE STREQUAL "thread")
  add_test(NAME comfy_environment_real_ports
    COMMAND test_commands --gtest_filter=*RealPorts*)
  set_tests_properties(comfy_environment_real_ports PROPERTIES
    RUN_SERIAL TRUE TIMEOUT 300 ENVIRONMENT "NO_COLOR=1")
endif()

# The program around one CLI run, for the launcher's lifetime tests (never shipped).
add_executable(qv-cli-host ${CMAKE_SOURCE_DIR}/tests/fakes/cli_host/qv_cli_host.cpp)
target_link_libraries(qv-cli-host PRIVATE quorvelle_core qv_flavor_release)
target_link_options(qv-cli-host PRIVATE ${QV_STRIP_DEBUG_LINK})


# Two stand-ins for an ONNX Runtime library: one reporting version 1.16.0, one without the
# entry point (never shipped).
add_library(qv-fake-ort-old MODULE ${CMAKE_SOURCE_DIR}/tests/fakes/onnxruntime/fake_runtime.c)
target_compile_definitions(qv-fake-ort-old PRIVATE QV_FAKE_ORT_VERSION="1.16.0")
add_library(qv-fake-ort-no-entry MODULE ${CMAKE_SOURCE_DIR}/tests/fakes/onnxruntime/fake_runtime.c)
set_target_properties(qv-fake-ort-old qv-fake-ort-no-entry PROPERTIES PREFIX "lib")

# A llama.cpp server stand-in, zipped into the model pack of the install tests (never shipped).
add_executable(qv-fake-llama-server
  ${CMAKE_SOURCE_DIR}/tests/fakes/llama_server/qv_fake_llama_server.cpp)
target_link_libraries(qv-fake-llama-server PRIVATE Threads::Threads)
target_link_options(qv-fake-llama-server PRIVATE ${QV_STRIP_DEBUG_LINK})

# The pages' ipc file writer is the generator's own code, not the library's.
target_sources(test_gen_ipc PRIVATE ${CMAKE_SOURCE_DIR}/tools/gen_ipc/ts_writer.cpp)
target_include_directories(test_gen_ipc PRIVATE ${CMAKE_SOURCE_DIR})

# The release package's resource folders are the committed ones, byte for byte.
add_test(NAME release_package_resources COMMAND sh -c
  "dir=$(mktemp -d) && trap 'rm -rf \"$dir\"' EXIT && \
   ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component resources --prefix \"$dir\" >/dev/null && \
   diff -r ${CMAKE_SOURCE_DIR}/resources/samples \"$dir/samples\" && \
   diff -r ${CMAKE_SOURCE_DIR}/resources/onboarding-v0917 \"$dir/onboarding-v0917\"")

# Includes against the layer order (support < platform < ... < main); plain Python over the
# sources, no build needed. The self-test proves the check still catches what it should.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layer_check COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers)
add_test(NAME layer_check_self_test
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers --self-test)
# Awaiting statements that build an aggregate temporary, which GCC 12 destroys twice (an owning
# lambda capture, braces that build a value); also plain Python, with its own self-test.
add_test(NAME co_await_check
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-co-await)
add_test(NAME co_await_check_self_test
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-co-await --self-test)

# Fuzz targets of the media readers.

# Page tests (ui/): Vitest component tests, and end-to-end runs of the built pages in Chromium
# against qv-test-host. scripts/build-ui has installed the packages and built ui/dist.
# They drive the pages, not our C++, and stay out of the sanitizer builds.
find_program(QV_NPX npx)
if(QV_NPX AND NOT QV_SANITIZE AND EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  add_test(NAME ui_unit COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-ui unit)
  add_test(NAME ui_e2e COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-ui e2e
    $<TARGET_FILE:qv-test-host> ${CMAKE_BINARY_DIR}/ui-screenshots)
  set_tests_properties(ui_unit PROPERTIES TIMEOUT 900)
  # Every screen's runs share one Chromium and one bound; a loaded CI machine takes twice as long.
  set_tests_properties(ui_e2e PROPERTIES TIMEOUT 1800)
  # The development build's real window under Xvfb, driven through WebKit's WebDriver.
  add_test(NAME desktop_e2e COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-ui desktop
    $<TARGET_FILE:quorvelle_desktop_dev> ${CMAKE_BINARY_DIR}/ui-screenshots)
  set_tests_properties(desktop_e2e PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  # The committed ui/src/ipc/types.ts and commands.ts are what the generator writes today.
  add_test(NAME ipc_files_generated COMMAND ${CMAKE_SOURCE_DIR}/scripts/gen-ipc --check
    $<TARGET_FILE:qv-gen-ipc>)
endif()

# The source web view's page scripts that run outside a page too, with the system's node.
find_program(QV_NODE node)
if(QV_NODE AND NOT QV_SANITIZE)
  add_test(NAME source_page_scripts
    COMMAND ${QV_NODE} --test ${CMAKE_SOURCE_DIR}/tests/browsing/source_browser/page_scripts/)
  add_test(NAME douyin_page_scripts
    COMMAND ${QV_NODE} --test ${CMAKE_SOURCE_DIR}/tests/browsing/douyin_acquisition/page_scripts/)
endif()

# The ThreadSanitizer build makes only what its tests run: programs and stand-ins that only the
# other test programs start stay out of its default target.
if(QV_SANITIZE STREQUAL "thread")
  set_target_properties(quorvelle_desktop_dev marlinfold qv-gen-ipc onboarding_content
    qv-desktop-standin qv-test-host qv-test-host-dev qv-fake-comfyui qv-fake-cloud
    qv-fake-install-hosts qv-cli-host qv-hanging-registry qv-fake-ort-old qv-fake-ort-no-entry
    qv-fake-llama-server qv_standin_ui_assets PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
