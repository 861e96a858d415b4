// ONNX Runtime, loaded at run time from a shared library that is installed beside the model,
// never linked. The library is opened once per process; the first outcome (the runtime, or the
// text of why it could not be had) holds for every later call, whatever library path they name,
// so a library that failed once is never touched again until a restart.
//
// Only the few entries of the C API that sessions here use are declared (see the source): the
// API is an append-only table of function pointers, read at the positions of its version 17.
//
// Thread safety: `init_runtime_once` may be called from any thread (concurrent first callers
// wait for the one that loads). A `Session` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform::onnxruntime {

// The oldest runtime accepted: 1.17, the release that serves API version 17.
inline constexpr int kMinMajor = 1;
inline constexpr int kMinMinor = 17;

// True when the dotted version (e.g. "1.30.0") is at least major.minor, compared number by
// number ("1.9" is older than "1.17"). Text that does not start with two numbers is refused.
bool version_supported(std::string_view version);

class Runtime;

// Loads the library at `library` (dlopen RTLD_NOW | RTLD_LOCAL), takes `OrtGetApiBase`, refuses
// a version older than 1.17, asks for API version 17 and creates the process's one environment.
// Only the first call in the process does this; every call returns its outcome. The failure text
// names the library path and the cause.
std::expected<const Runtime*, std::string> init_runtime_once(const std::filesystem::path& library);

// The version text the loaded runtime reports.
std::string runtime_version(const Runtime& runtime);

// Intra-op threads for a machine with `logical` processors (0: unknown): at most 8, 4 when
// unknown.
int intra_op_threads(unsigned logical);

// One named input tensor: int64 or float32 data in row-major order with its shape.
struct Int64Input {
  const char* name;
  std::span<const std::int64_t> data;
  std::vector<std::int64_t> shape;
};
struct FloatInput {
  const char* name;
  std::span<const float> data;
  std::vector<std::int64_t> shape;
};

struct RunError {
  enum class Kind {
    kRun,     // the runtime refused the run; `text` is its own message
    kTensor,  // an input could not be made, or the output is not what was asked for
  };
  Kind kind = Kind::kRun;
  std::string text;
};

// An inference session over one model file, on the CPU with the runtime's defaults except the
// intra-op thread count.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The runtime's own error text on failure (it names a missing model path).
  static std::expected<std::unique_ptr<Session>, std::string> create(
      const Runtime& runtime, const std::filesystem::path& model, int intra_op_threads);

  // Runs with the int64 input and the float input and returns the named output, flattened. The
  // output must be a float32 tensor.
  std::expected<std::vector<float>, RunError> run(const Int64Input& ids, const FloatInput& pixels,
                                                  const char* output) const;

 private:
  Session(const Runtime& runtime, void* session) : runtime_(runtime), session_(session) {}
  const Runtime& runtime_;
  void* session_;
};

}  // namespace qv::platform::onnxruntime
