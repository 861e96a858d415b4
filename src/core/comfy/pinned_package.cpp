/*
 * Holds the fixed list of files that make up the own ComfyUI package and derives labels and
 * download addresses from its rows. The table is built once, on first use, and handed out by
 * reference, so sizes, digests and hub sources have a single origin. pinned_file_label and
 * pinned_hub_url work from a row's relative path, so renaming a file or folder in the table also
 * affects them.
 */
#include "core/comfy/pinned_package.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/comfy/endpoint.h"

namespace qv::core::comfy {

// The built-in sum is 44,048,479,273, far beyond 32 bits, hence the 64-bit total.
std::uint64_t PinnedPackage::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

const PinnedPackage& comfy_pinned_package() {
  // The archive must stay first: the completeness check in portable_layout.cpp skips index 0 and
  // requires every later file at its exact size. The archive has no hub source, so pinned_hub_url
  // gives nothing for it.
  static const PinnedPackage kPackage{
      .id = std::string(kPackageId),
      .files = {
          {"portable.7z", 2'018'444'114ull,
           "496afd18790ec685d99ebba2edf200d7371a29fbdd3a992bb0f4f52f244a6874", std::nullopt},
          {"models/diffusion_models/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
           20'970'379'616ull, "e889202c41dafb67b10d67b97f0d8541508036a6090af23425a5c2615d03c47a",
           HubSource{"Comfy-Org/MiniMax-H3", "02d0e736e1112426c30683e0ed8fd7182a4e5d6d"}},
          {"models/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors", 15'687'142'551ull,
           "35a88d51044231fe332301d7a62aa81e3f2cba62febeb446e2c1e3e0ef76f2c6",
           HubSource{"Comfy-Org/MiniMax-H3", "160418ce87d04db418a33a0dbe904d5a2d774e3f"}},
          {"models/vae/minimax_h3_audio_vae_fp32.safetensors", 605'254'808ull,
           "8e505d95dd1561d47abd43d4238fd40d9bb1ae9e147ed0a4cba778d76ae4db48",
           HubSource{"Comfy-Org/MiniMax-H3", "dcdcca14e93e72d8cba0b6312771cf0779e85cc1"}},
          {"models/vae/minimax_h3_video_vae_int8_convrot.safetensors", 2'811'065'184ull,
           "52a2c8c73583c86e4f41cdcce3a6ad0ea562987bc0bf3d60a0cef5f5c8e60c0e",
           HubSource{"Comfy-Org/MiniMax-H3", "28f23183b0ec49739a0c01184f04384e5470042e"}},
          {"models/loras/minimax_h3_fl2v_turbo_8step_v1.0_768p_comfyui_bf16.safetensors",
           1'956'193'000ull, "08cfe946033af7d27719b964b6e0a0e50c32138daabbd6ce4137e23df6bf9980",
           HubSource{"lightx2v/Minimax-h3-Turbo", "b9591d0cd28b7e64106551ac3843dcfee07d7785"}},
      }};
  return kPackage;
}

const std::vector<PinnedFile>& comfy_pinned_files() { return comfy_pinned_package().files; }

// Both decoders lie in the same vae folder, so they are told apart by file name rather than by
// folder. Whatever matches no test gets the last label, so a new kind of file needs its own test
// above it.
std::string_view pinned_file_label(std::string_view relative_path) {
  if (relative_path == "portable.7z") return "ComfyUI 与 Python";
  if (relative_path.find("diffusion_models/") != std::string_view::npos) return "视频主模型";
  if (relative_path.find("text_encoders/") != std::string_view::npos) return "文本理解模型";
  if (relative_path.find("audio_vae") != std::string_view::npos) return "音频解码模型";
  if (relative_path.find("video_vae") != std::string_view::npos) return "画面解码模型";
  return "8 步加速模型";
}

std::optional<std::string> pinned_hub_url(const PinnedFile& row, std::string_view hub_base) {
  if (!row.hub) return std::nullopt;
  // The parsed result only views `hub_base`; the url object below takes its own copy, which can
  // then be edited.
  auto base = boost::urls::parse_uri(hub_base);
  if (!base) return std::nullopt;
  std::string_view inner = row.relative_path;
  // Drops the 7 characters of "models/", a folder of the install layout. With repository a/b and
  // revision r1, "models/vae/x.safetensors" becomes the path
  // "/models/a/b/resolve/r1/vae/x.safetensors".
  if (inner.starts_with("models/")) inner.remove_prefix(7);
  // set_path replaces the whole path, so a path given in `hub_base` does not survive.
  boost::urls::url url(*base);
  // set_path encodes what a path may not carry; the pinned names need no encoding.
  url.set_path("/models/" + row.hub->repository + "/resolve/" + row.hub->revision + "/" +
               std::string(inner));
  return std::string(url.buffer());
}

}  // namespace qv::core::comfy
