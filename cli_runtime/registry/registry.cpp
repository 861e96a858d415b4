// cli-registry.so: the launcher loads it in isolated mode and runs its set-up before the tool
// may start. It accepts only this program's private credential location, and makes sure the
// tool's home, configuration and data folders are real folders (created when missing, never
// links), so that the tool's login lands in the private profile and nowhere else.
//
// Self-contained on purpose: only the C library, no C++ runtime.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

constexpr char kVariable[] = "QUORVELLE_DREAMINA_REGISTRY";
constexpr char kDreaminaKey[] = "Software\\Quorvelle\\CliAuth\\Dreamina";
constexpr char kTestPrefix[] = "Software\\Quorvelle\\CliAuthTests\\";
constexpr size_t kTestPrefixLength = sizeof(kTestPrefix) - 1;  // 32
constexpr size_t kLongestValue = 255;

bool accepted_key(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  const size_t length = strnlen(value, kLongestValue + 1);
  if (length > kLongestValue) return false;
  if (strcmp(value, kDreaminaKey) == 0) return true;
  return length >= kTestPrefixLength && strncmp(value, kTestPrefix, kTestPrefixLength) == 0;
}

bool is_real_folder(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the missing folders of an absolute path, one component at a time; the final folder
// must end up a folder of its own, not a link to one.
bool ensure_folder(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  if (is_real_folder(path)) return true;
  const size_t length = strlen(path);
  if (length >= 4096) return false;
  char buffer[4096];
  memcpy(buffer, path, length + 1);
  for (size_t i = 1; i <= length; ++i) {
    if (buffer[i] != '/' && buffer[i] != '\0') continue;
    const char saved = buffer[i];
    buffer[i] = '\0';
    if (mkdir(buffer, 0700) != 0 && errno != EEXIST) return false;
    buffer[i] = saved;
  }
  return is_real_folder(path);
}

}  // namespace

// 0 when the tool may run; anything else refuses it.
extern "C" __attribute__((visibility("default"))) int quorvelle_cli_isolation_setup(void) {
  if (!accepted_key(getenv(kVariable))) return 1;
  static const char* const kFolders[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  for (const char* name : kFolders) {
    if (!ensure_folder(getenv(name))) return 2;
  }
  return 0;
}
