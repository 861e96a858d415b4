// Where this build's sources, programs and stand-ins are, for the tests and benchmarks that
// start them or read the checkout's files.
//
// The values live in one file generated into the build folder (cmake/tests.cmake), not on the
// compile lines: a folder on a compile line would make every test file of a second clone (CI's)
// miss the shared compiler cache. So these are not string literals: join them at run time
// (`std::string(QV_SOURCE_DIR) + "/tests/..."`, `fs::path(QV_SOURCE_DIR) / ...`).
#pragma once

namespace qv::test::build_paths {

extern const char* const kSourceDir;
extern const char* const kBinaryDir;
extern const char* const kDesktopBin;
extern const char* const kDesktopDevBin;
extern const char* const kStandinDesktopBin;
extern const char* const kMarlinfoldBin;
extern const char* const kCliLauncherBin;
extern const char* const kTestHostBin;
extern const char* const kTestHostDevBin;
extern const char* const kFakeComfyuiBin;
extern const char* const kFakeLlamaServerBin;
extern const char* const kHangingRegistryLib;
extern const char* const kCliHostBin;
extern const char* const kFakeOrtOld;
extern const char* const kFakeOrtNoEntry;

}  // namespace qv::test::build_paths

#define QV_SOURCE_DIR (::qv::test::build_paths::kSourceDir)
#define QV_BINARY_DIR (::qv::test::build_paths::kBinaryDir)
#define QV_DESKTOP_BIN (::qv::test::build_paths::kDesktopBin)
#define QV_DESKTOP_DEV_BIN (::qv::test::build_paths::kDesktopDevBin)
#define QV_STANDIN_DESKTOP_BIN (::qv::test::build_paths::kStandinDesktopBin)
#define QV_MARLINFOLD_BIN (::qv::test::build_paths::kMarlinfoldBin)
#define QV_CLI_LAUNCHER_BIN (::qv::test::build_paths::kCliLauncherBin)
#define QV_TEST_HOST_BIN (::qv::test::build_paths::kTestHostBin)
#define QV_TEST_HOST_DEV_BIN (::qv::test::build_paths::kTestHostDevBin)
#define QV_FAKE_COMFYUI_BIN (::qv::test::build_paths::kFakeComfyuiBin)
#define QV_FAKE_LLAMA_SERVER_BIN (::qv::test::build_paths::kFakeLlamaServerBin)
#define QV_HANGING_REGISTRY_LIB (::qv::test::build_paths::kHangingRegistryLib)
#define QV_CLI_HOST_BIN (::qv::test::build_paths::kCliHostBin)
#define QV_FAKE_ORT_OLD (::qv::test::build_paths::kFakeOrtOld)
#define QV_FAKE_ORT_NO_ENTRY (::qv::test::build_paths::kFakeOrtNoEntry)
