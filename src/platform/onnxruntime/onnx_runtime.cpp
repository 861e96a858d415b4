/*
 * Opens the ONNX Runtime library at run time and drives it through function pointers picked by
 * position from its API table. Control goes from load, which checks the version, fetches the table
 * and creates the environment, to init_runtime_once, which keeps that single result.
 * Session::create and Session::run borrow the resulting Runtime, so it must exist before a session
 * and outlive it. Calls that return a status go through Runtime::take, which turns a failure into
 * text and frees the status, while Owned releases the temporary runtime objects on each way out of
 * a function.
 */
#include "platform/onnxruntime/onnx_runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <mutex>
#include <optional>

namespace qv::platform::onnxruntime {

namespace {

// Opaque runtime objects.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

using Status = OrtStatus*;
using Slot = void (*)();

// Positions in the API table of version 17 (its published C API order; the table only ever
// grows at its end, so a newer runtime serves the same positions).
enum ApiSlot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

constexpr std::uint32_t kApiVersion = 17;
constexpr int kLoggingWarning = 2;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

// The member order is the library's own layout, since the pointer from OrtGetApiBase is read
// through this struct; reordering the two would call the wrong function.
struct OrtApiBase {
  const Slot* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

}  // namespace

// Has no destructor that gives back env or the table: both belong to the loaded library, which
// stays open until the process ends.
class Runtime {
 public:
  const Slot* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;

  template <class Fn>
  Fn fn(ApiSlot slot) const {
    // The cast is unchecked, so Fn must match the C signature of the entry at that slot exactly,
    // and api must already be set.
    return reinterpret_cast<Fn>(api[slot]);
  }
  // The status's message, released; none for success.
  std::optional<std::string> take(Status status) const {
    if (status == nullptr) return std::nullopt;
    // Copied into a string first, because the message text belongs to the status and goes away
    // with the release below.
    std::string text = fn<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(status);
    fn<void (*)(OrtStatus*)>(kReleaseStatus)(status);
    return text;
  }
};

namespace {

// Owns one runtime object and hands it back with its release entry.
template <class T>
struct Owned {
  const Runtime* rt = nullptr;
  ApiSlot release{};
  // Filled by the runtime through &ptr in a create call; it stays null when that call fails, and
  // the destructor then releases nothing.
  T* ptr = nullptr;
  Owned(const Runtime& r, ApiSlot s) : rt(&r), release(s) {}
  // A copy would release the same object twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr != nullptr) rt->fn<void (*)(T*)>(release)(ptr);
  }
};

// Reads only the first two dotted numbers and ignores what follows: "1.17.3" gives {1, 17}, while
// "1" and "1.x" give nothing.
std::optional<std::pair<long, long>> leading_numbers(std::string_view v) {
  long major = 0;
  long minor = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  // The end check has to come before *p, because a view such as "1" leaves p one past its last
  // character.
  if (ec != std::errc() || p == v.data() + v.size() || *p != '.') return std::nullopt;
  ++p;
  auto [q, ec2] = std::from_chars(p, v.data() + v.size(), minor);
  if (ec2 != std::errc() || q == p) return std::nullopt;
  return std::pair{major, minor};
}

std::expected<std::unique_ptr<Runtime>, std::string> load(const std::filesystem::path& library) {
  const std::string path = library.string();
  // Kept loaded for the life of the process: the environment and every session live in it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, since dlerror clears its message when called; a null result is
    // replaced before formatting.
    const char* err = dlerror();
    return std::unexpected(fmt::format("ONNX Runtime 库 {} 无法加载：{}", path,
                                       err != nullptr ? err : "unknown error"));
  }
  dlerror();
  void* sym = dlsym(handle, "OrtGetApiBase");
  if (sym == nullptr) {
    return std::unexpected(fmt::format("ONNX Runtime 库 {} 缺少入口 OrtGetApiBase", path));
  }
  const auto* base = reinterpret_cast<const OrtApiBase* (*)()>(sym)();
  const char* version =
      base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  // A missing base, entry or text becomes an empty string, which version_supported refuses. Past
  // that check base is therefore known to be non-null, and the GetApi lookup relies on it.
  const std::string found = version != nullptr ? version : "";
  if (!version_supported(found)) {
    return std::unexpected(fmt::format("ONNX Runtime 库 {} 的版本 {} 过旧，至少需要 {}.{}", path,
                                       found.empty() ? "(未知)" : found, kMinMajor, kMinMinor));
  }
  const Slot* api = base->GetApi != nullptr ? base->GetApi(kApiVersion) : nullptr;
  if (api == nullptr) {
    return std::unexpected(
        fmt::format("ONNX Runtime 库 {}（{}）不提供 API 版本 {}", path, found, kApiVersion));
  }
  auto rt = std::make_unique<Runtime>();
  // Set before the first fn or take call, as both look their entries up in this table.
  rt->api = api;
  rt->version = found;
  using CreateEnv = Status (*)(int, const char*, OrtEnv**);
  if (auto err = rt->take(rt->fn<CreateEnv>(kCreateEnv)(kLoggingWarning, "quorvelle", &rt->env))) {
    return std::unexpected(fmt::format("ONNX Runtime 库 {} 无法创建运行环境：{}", path, *err));
  }
  return rt;
}

}  // namespace

bool version_supported(std::string_view version) {
  auto n = leading_numbers(version);
  if (!n) return false;
  // A different major number decides alone: 2.0 passes although its minor 0 is below 17, and 0.30
  // fails although 30 is above it.
  if (n->first != kMinMajor) return n->first > kMinMajor;
  return n->second >= kMinMinor;
}

std::expected<const Runtime*, std::string> init_runtime_once(const std::filesystem::path& library) {
  // The one process-wide cell: written by the first caller, read by all.
  // The runtime is never released: sessions of any later run use it until the process ends.
  static std::once_flag once;
  static std::unique_ptr<Runtime> runtime;
  static std::string failure;
  std::call_once(once, [&] {
    auto loaded = load(library);
    if (loaded) {
      runtime = std::move(*loaded);
    } else {
      failure = std::move(loaded.error());
    }
  });
  // After call_once exactly one outcome is stored, so a null runtime means that failure holds the
  // reason.
  if (runtime == nullptr) return std::unexpected(failure);
  return runtime.get();
}

std::string runtime_version(const Runtime& runtime) { return runtime.version; }

int intra_op_threads(unsigned logical) {
  if (logical == 0) return 4;
  // The cast only sees 1 to 8: 6 processors give 6 threads, 16 give 8.
  return logical > 8 ? 8 : static_cast<int>(logical);
}

Session::~Session() {
  // There is no null check because create builds a Session only after the runtime reported
  // success.
  runtime_.fn<void (*)(OrtSession*)>(kReleaseSession)(static_cast<OrtSession*>(session_));
}

std::expected<std::unique_ptr<Session>, std::string> Session::create(
    const Runtime& rt, const std::filesystem::path& model, int intra_op_threads) {
  // Needed only while the session is created; released on return, after success as well as after
  // an error.
  Owned<OrtSessionOptions> options(rt, kReleaseSessionOptions);
  using CreateOptions = Status (*)(OrtSessionOptions**);
  if (auto err = rt.take(rt.fn<CreateOptions>(kCreateSessionOptions)(&options.ptr))) {
    return std::unexpected(*err);
  }
  using SetThreads = Status (*)(OrtSessionOptions*, int);
  if (auto err = rt.take(rt.fn<SetThreads>(kSetIntraOpNumThreads)(options.ptr, intra_op_threads))) {
    return std::unexpected(*err);
  }
  OrtSession* session = nullptr;
  using CreateSession =
      Status (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**);
  const std::string path = model.string();
  if (auto err = rt.take(
          rt.fn<CreateSession>(kCreateSession)(rt.env, path.c_str(), options.ptr, &session))) {
    return std::unexpected(*err);
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Session>(new Session(rt, session));
}

std::expected<std::vector<float>, RunError> Session::run(const Int64Input& ids,
                                                         const FloatInput& pixels,
                                                         const char* output) const {
  const Runtime& rt = runtime_;
  auto tensor_error = [](std::string text) {
    return std::unexpected(RunError{RunError::Kind::kTensor, std::move(text)});
  };
  // Declared ahead of the tensors so that it is destroyed after them.
  Owned<OrtMemoryInfo> memory(rt, kReleaseMemoryInfo);
  using CreateCpuMemoryInfo = Status (*)(int, int, OrtMemoryInfo**);
  if (auto err = rt.take(rt.fn<CreateCpuMemoryInfo>(kCreateCpuMemoryInfo)(
          kArenaAllocator, kMemTypeDefault, &memory.ptr))) {
    return tensor_error(*err);
  }
  using CreateTensor = Status (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                  std::size_t, int, OrtValue**);
  // The tensors wrap the caller's buffers without copying, so both spans must stay valid until run
  // returns. Data length is passed in bytes but shape length in dimensions: 77 int64 ids shaped
  // 1x77 pass 616 and 2.
  Owned<OrtValue> ids_value(rt, kReleaseValue);
  Owned<OrtValue> pixel_value(rt, kReleaseValue);
  // The runtime only reads inputs; its signature is not const-qualified.
  if (auto err = rt.take(rt.fn<CreateTensor>(kCreateTensorWithDataAsOrtValue)(
          memory.ptr, const_cast<std::int64_t*>(ids.data.data()), ids.data.size_bytes(),
          ids.shape.data(), ids.shape.size(), kElementInt64, &ids_value.ptr))) {
    return tensor_error(*err);
  }
  if (auto err = rt.take(rt.fn<CreateTensor>(kCreateTensorWithDataAsOrtValue)(
          memory.ptr, const_cast<float*>(pixels.data.data()), pixels.data.size_bytes(),
          pixels.shape.data(), pixels.shape.size(), kElementFloat, &pixel_value.ptr))) {
    return tensor_error(*err);
  }
  // Names and values are matched by index, so both arrays must keep the same order, and their
  // length is the 2 passed to the run call.
  const char* input_names[] = {ids.name, pixels.name};
  const OrtValue* inputs[] = {ids_value.ptr, pixel_value.ptr};
  // Passed in as null, which asks the runtime to allocate the output itself; Owned then releases
  // it.
  Owned<OrtValue> out(rt, kReleaseValue);
  using Run = Status (*)(OrtSession*, const void*, const char* const*, const OrtValue* const*,
                         std::size_t, const char* const*, std::size_t, OrtValue**);
  if (auto err = rt.take(rt.fn<Run>(kRun)(static_cast<OrtSession*>(session_), nullptr, input_names,
                                          inputs, 2, &output, 1, &out.ptr))) {
    // The only failure reported as kRun; those before and after it are kTensor.
    return std::unexpected(RunError{RunError::Kind::kRun, *err});
  }
  if (out.ptr == nullptr) return tensor_error(fmt::format("模型输出 {} 为空", output));
  Owned<OrtTensorTypeAndShapeInfo> info(rt, kReleaseTensorTypeAndShapeInfo);
  using TypeAndShape = Status (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
  if (auto err = rt.take(rt.fn<TypeAndShape>(kGetTensorTypeAndShape)(out.ptr, &info.ptr))) {
    return tensor_error(*err);
  }
  int element = 0;
  using ElementType = Status (*)(const OrtTensorTypeAndShapeInfo*, int*);
  if (auto err = rt.take(rt.fn<ElementType>(kGetTensorElementType)(info.ptr, &element))) {
    return tensor_error(*err);
  }
  // Must precede the read below, which treats the buffer as floats whatever its real type.
  if (element != kElementFloat) {
    return tensor_error(
        fmt::format("模型输出 {} 不是 float32 张量（元素类型 {}）", output, element));
  }
  std::size_t count = 0;
  using ElementCount = Status (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
  // The product of the dimensions, so a 1x512 output counts 512 floats.
  if (auto err = rt.take(rt.fn<ElementCount>(kGetTensorShapeElementCount)(info.ptr, &count))) {
    return tensor_error(*err);
  }
  void* data = nullptr;
  using MutableData = Status (*)(OrtValue*, void**);
  if (auto err = rt.take(rt.fn<MutableData>(kGetTensorMutableData)(out.ptr, &data))) {
    return tensor_error(*err);
  }
  const float* f = static_cast<const float*>(data);
  // Copies the values out, because the buffer belongs to out and is released on return. A null
  // buffer gives an empty vector whatever the count.
  return std::vector<float>(f, f + (data != nullptr ? count : 0));
}

}  // namespace qv::platform::onnxruntime
