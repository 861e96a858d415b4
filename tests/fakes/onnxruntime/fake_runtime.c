/* Stand-ins for an ONNX Runtime library: with QV_FAKE_ORT_VERSION defined, an OrtGetApiBase
   that reports that version and serves no API; without it, a library lacking the entry. */
#include <stddef.h>
#include <stdint.h>

#ifdef QV_FAKE_ORT_VERSION
struct FakeApiBase {
  const void* (*get_api)(uint32_t);
  const char* (*get_version)(void);
};
static const void* fake_get_api(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* fake_version(void) { return QV_FAKE_ORT_VERSION; }
static const struct FakeApiBase kBase = {fake_get_api, fake_version};
__attribute__((visibility("default"))) const struct FakeApiBase* OrtGetApiBase(void) {
  return &kBase;
}
#else
__attribute__((visibility("default"))) int qv_fake_runtime_without_entry(void) { return 0; }
#endif
