/*
 * Keeps the table of files to download, with their addresses, sizes, digests and places in the
 * model folder, and turns it into plans for the download and start code. The table comes either
 * from the built-in list or from JSON text, which is validated as it is read. Lookups go by file
 * name, and an entry that lacks its pin gives no plan or a file without size or digest, which the
 * downloader refuses. A download therefore starts from complete data or not at all.
 */
#include "providers/llama/pins.h"

#include <nlohmann/json.hpp>

namespace qv::providers::llama {

namespace {

constexpr std::string_view kHub = "https://huggingface.co";
constexpr std::string_view kHubMirror = "https://hf-mirror.com";
// The path names a fixed revision instead of a branch, so later upstream changes do not alter what
// is fetched. Both hosts above serve the same path.
constexpr std::string_view kVectorRevisionPath =
    "/jinaai/jina-clip-v2/resolve/e10d47f5691d0454a0fb5d13f46f2199b74cb436/";
constexpr std::string_view kModelRevision = "6ab461498e2023f6e3c1baea90a8f0fe38ab64d0";
constexpr std::string_view kRelease =
    "https://github.com/ggml-org/llama.cpp/releases/download/b10809/";

std::string model_url(std::string_view upstream) {
  return std::string(kHub) + "/unsloth/Qwen3.5-0.8B-GGUF/resolve/" + std::string(kModelRevision) +
         "/" + std::string(upstream);
}

// Upper-case digits are refused because digests are later compared byte for byte with lower-case
// text; such a pin could not match.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A relative path with no step out of the model folder.
bool stays_inside(std::string_view text) {
  // Empty means that no path was given and passes. The test works on the text alone, without the
  // disk: "build/bin/llama-server" passes, "/opt/x" fails, and so does "a/../b", although it would
  // end up inside.
  if (text.empty()) return true;
  const std::filesystem::path p{std::string(text)};
  if (p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

// With duplicate names the first entry wins. The pointer leads into `entries` and is valid until
// that vector changes.
const PinEntry* ModelPins::find(std::string_view name) const {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::optional<PinnedFile> ModelPins::model() const {
  const auto* e = find(kModelFile);
  if (!e || !e->pinned()) return std::nullopt;
  return e->file();
}

std::optional<PinnedFile> ModelPins::mmproj() const {
  const auto* e = find(kMmprojFile);
  if (!e || !e->pinned()) return std::nullopt;
  return e->file();
}

std::optional<RuntimePlan> ModelPins::runtime_cpu_plan() const {
  const auto* e = find(kRuntimeArchive);
  // A pinned archive is not enough: without folder and executable nobody could tell where to
  // unpack it or what to start.
  if (!e || !e->pinned() || e->folder.empty() || e->executable.empty()) return std::nullopt;
  return RuntimePlan{e->file(), e->folder, e->executable};
}

std::optional<CudaPlan> ModelPins::cuda_plan() const {
  const auto* server = find(kCudaArchive);
  const auto* libs = find(kCudaLibsArchive);
  // Both archives must be pinned, but the folder and executable are taken from the server's entry
  // alone.
  if (!server || !libs || !server->pinned() || !libs->pinned() || server->folder.empty() ||
      server->executable.empty()) {
    return std::nullopt;
  }
  CudaPlan plan{server->file(), libs->file(), server->folder, server->executable, server->required};
  // With no list given, the program itself becomes the one required file, relative to the model
  // folder: folder "cuda" and executable "build/bin/llama-server" give
  // "cuda/build/bin/llama-server".
  if (plan.required.empty()) plan.required.push_back(server->folder + "/" + server->executable);
  return plan;
}

std::vector<VectorFile> ModelPins::vector_files() const {
  std::vector<VectorFile> files;
  // The result has three files in this order even when the table lacks one. A missing entry leaves
  // a file with just its name, which download_with_mirror refuses for want of a pin.
  for (std::string_view name : {kVectorModelFile, kVectorTokenizerFile, kVectorRuntimeArchive}) {
    VectorFile f{.name = std::string(name)};
    if (const auto* e = find(name)) {
      // The main address comes first and the fallbacks keep their order, which is the order in
      // which the downloader tries them.
      f.urls.push_back(e->url);
      f.urls.insert(f.urls.end(), e->fallback_urls.begin(), e->fallback_urls.end());
      f.sha256 = e->sha256;
      f.size = e->size;
      f.member = e->member;
    }
    files.push_back(std::move(f));
  }
  return files;
}

ModelPins builtin_model_pins() {
  ModelPins pins;
  // The digests of the model files were not taken yet: both stay unpinned.
  pins.entries.push_back({.name = std::string(kModelFile),
                          .url = model_url("Qwen3.5-0.8B-Q4_K_M.gguf"),
                          .size = 532'517'120,
                          .sha256 = std::nullopt});
  pins.entries.push_back({.name = std::string(kMmprojFile),
                          .url = model_url("mmproj-F16.gguf"),
                          .size = 204'987'232,
                          .sha256 = std::nullopt});
#if defined(__x86_64__)
  pins.entries.push_back({.name = std::string(kRuntimeArchive),
                          .url = std::string(kRelease) + "llama-b10809-bin-ubuntu-x64.zip",
                          .size = std::nullopt,
                          .sha256 = std::nullopt,
                          .folder = "runtime",
                          .executable = "build/bin/llama-server"});
#endif
  // The vector model: sizes and digests of the Linux files were not taken here, so none of them
  // is fetched until they are filled in.
  for (std::string_view name : {kVectorModelFile, kVectorTokenizerFile}) {
    // The model lies in "onnx/" upstream and the tokenizer at the top level; the local name leaves
    // the subfolder out in both cases.
    const std::string path = std::string(kVectorRevisionPath) +
                             std::string(name == kVectorModelFile ? "onnx/" : "") +
                             std::string(name);
    pins.entries.push_back({.name = std::string(name),
                            .url = std::string(kHubMirror) + path,
                            .size = std::nullopt,
                            .sha256 = std::nullopt,
                            .fallback_urls = {std::string(kHub) + path}});
  }
  pins.entries.push_back(
      {.name = std::string(kVectorRuntimeArchive),
       .url = "https://github.com/microsoft/onnxruntime/releases/download/v1.28.0/" +
              std::string(kVectorRuntimeArchive),
       .size = std::nullopt,
       .sha256 = std::nullopt,
       .member = "onnxruntime-linux-x64-1.28.0/lib/libonnxruntime.so.1.28.0"});
  return pins;
}

std::expected<ModelPins, std::string> parse_model_pins(std::string_view json_text) {
  // The false argument turns off exceptions for syntax errors, which come back as a discarded
  // value. Missing keys and wrong types below still throw and are turned into text by the catch.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("pins: not a JSON object");
  ModelPins pins;
  try {
    if (auto ca = doc.find("extra_ca_file"); ca != doc.end()) {
      pins.extra_ca_file = ca->get<std::string>();
    }
    // "entries" is required, while "extra_ca_file" may be absent.
    for (const auto& row : doc.at("entries")) {
      PinEntry e;
      e.name = row.at("name").get<std::string>();
      e.url = row.at("url").get<std::string>();
      if (e.name.empty() || e.url.empty())
        return std::unexpected("pins: entry without name or url");
      // Size and digest may be left out; the entry is then accepted but stays without a complete
      // pin.
      if (auto v = row.find("size"); v != row.end()) e.size = v->get<std::uint64_t>();
      if (auto v = row.find("sha256"); v != row.end()) {
        e.sha256 = v->get<std::string>();
        if (!is_lower_hex64(*e.sha256)) return std::unexpected("pins: bad sha256 for " + e.name);
      }
      e.folder = row.value("folder", "");
      e.executable = row.value("executable", "");
      if (auto v = row.find("required"); v != row.end()) {
        e.required = v->get<std::vector<std::string>>();
      }
      if (auto v = row.find("fallback_urls"); v != row.end()) {
        e.fallback_urls = v->get<std::vector<std::string>>();
      }
      e.member = row.value("member", "");
      // The name is joined directly to the model folder when downloading, so it must be a single
      // component; folder and executable may have several.
      bool inside = e.name.find('/') == std::string::npos && e.name != "." && e.name != ".." &&
                    stays_inside(e.folder) && stays_inside(e.executable);
      // An empty path passes stays_inside, so it is refused separately here, where it would name
      // no file.
      for (const auto& r : e.required) inside = inside && !r.empty() && stays_inside(r);
      // One bad entry rejects the whole table, so callers never get a partly read one.
      if (!inside) return std::unexpected("pins: path outside the model folder in " + e.name);
      pins.entries.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("pins: ") + e.what());
  }
  return pins;
}

}  // namespace qv::providers::llama
