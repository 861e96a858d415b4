// The fixed upstream files of the local model pack: one table of pins (name, address, size,
// SHA-256; archives also the folder they unpack into and the executable they must hold). An
// entry without a size or a digest counts as absent: nothing unpinned is fetched or run.
//
// The Linux table names the same llama.cpp release's Linux x86-64 CPU archive, whose size and
// digest are not known here, so it has no CPU plan until they are filled in. The CUDA packages
// of that release are Windows builds: Linux has no CUDA plan; tests inject one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::providers::llama {

// The pack version: the model folder's name and the content of its `ready.json`.
inline constexpr std::string_view kPackVersion = "qwen35-08b-b10809-v1";

inline constexpr std::string_view kModelFile = "model.gguf";
inline constexpr std::string_view kMmprojFile = "mmproj.gguf";
inline constexpr std::string_view kRuntimeArchive = "runtime.zip";
inline constexpr std::string_view kCudaArchive = "runtime-cuda.zip";
inline constexpr std::string_view kCudaLibsArchive = "runtime-cuda-libs.zip";
// The vector model's files, fetched into the model folder's `vector`.
inline constexpr std::string_view kVectorModelFile = "model_int8.onnx";
inline constexpr std::string_view kVectorTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kVectorRuntimeArchive = "onnxruntime-linux-x64-1.28.0.tgz";

// One file to fetch into the model folder.
struct PinnedFile {
  std::string url;
  std::string name;    // the file name in the model folder; labels progress and errors
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// One row of the table. `size` and `sha256` unset: not pinned on this platform.
struct PinEntry {
  std::string name;
  std::string url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  // Archives: the folder they unpack into and the program that must be there afterwards (a
  // relative path inside the folder).
  std::string folder;
  std::string executable;
  // CUDA server archive: the files (relative to the model folder) that must all exist for the
  // CUDA runtime to count as installed, in the order they are tested; the executable when empty.
  std::vector<std::string> required;
  // Addresses tried after `url`, in order (the vector model's files: the hub after its mirror).
  std::vector<std::string> fallback_urls;
  // An archive of which only this member is taken (the vector model's runtime library).
  std::string member;

  bool pinned() const { return size.has_value() && sha256.has_value(); }
  // The file to fetch; only for a pinned entry.
  PinnedFile file() const { return {url, name, *sha256, *size}; }
};

// The CPU server: the archive and where its server lies once unpacked.
struct RuntimePlan {
  PinnedFile archive;
  std::string folder;      // "runtime"
  std::string executable;  // inside `folder`
};

// The CUDA server and its runtime libraries, unpacked into one folder.
struct CudaPlan {
  PinnedFile server;
  PinnedFile libs;
  std::string folder;      // "runtime-cuda"
  std::string executable;  // inside `folder`
  // Relative to the model folder, in the order tested.
  std::vector<std::string> required;
  std::uint64_t total_bytes() const { return server.size + libs.size; }
};

// One file of the vector model: its addresses in the order they are tried. Without a size or a
// digest it is not pinned, and its download fails before any request.
struct VectorFile {
  std::vector<std::string> urls;
  std::string name;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::string member;  // the runtime archive: the library inside it
};

struct ModelPins {
  std::vector<PinEntry> entries;
  // A PEM file trusted besides the system store (test pins only); none when empty.
  std::filesystem::path extra_ca_file;

  const PinEntry* find(std::string_view name) const;
  // The pinned model files, none when either is not pinned.
  std::optional<PinnedFile> model() const;
  std::optional<PinnedFile> mmproj() const;
  // None when the CPU archive is absent or not pinned.
  std::optional<RuntimePlan> runtime_cpu_plan() const;
  // None when either CUDA archive is absent or not pinned.
  std::optional<CudaPlan> cuda_plan() const;
  // The model, the tokenizer and the runtime archive, in the order they are fetched; an entry
  // missing from the table is an unpinned file without addresses.
  std::vector<VectorFile> vector_files() const;
};

// The program's own table for this platform.
ModelPins builtin_model_pins();

// A table in its JSON form: {"entries": [{"name", "url", "size"?, "sha256"?, "folder"?,
// "executable"?, "required"?: [...]}...], "extra_ca_file"?: "..."}. A digest that is not 64
// lower-case hexadecimal digits, or an entry without name or address, is refused with a text.
std::expected<ModelPins, std::string> parse_model_pins(std::string_view json_text);

}  // namespace qv::providers::llama
