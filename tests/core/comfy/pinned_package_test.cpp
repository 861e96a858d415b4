/*
 * Checks the built-in list of files to download: its identity and sizes, the label shown for each
 * path and the hub address built for each row. The order of the rows is part of the contract,
 * because tests here pick rows by index and compare the labels in sequence.
 */
#include "core/comfy/pinned_package.h"

#include <gtest/gtest.h>

namespace qv::core::comfy {
namespace {

TEST(PinnedPackageTest, SixRowsOfThePackageAddUp) {
  const auto& package = comfy_pinned_package();
  EXPECT_EQ(package.id, "h3-v1-comfy-0.42.1");
  ASSERT_EQ(package.files.size(), 6u);
  // Pins the sum of all row sizes, so changing any single size has to be matched here.
  EXPECT_EQ(package.total_bytes(), 44'048'479'273ull);
  for (const auto& f : package.files) {
    EXPECT_EQ(f.sha256.size(), 64u) << f.relative_path;
    // Digests must be lower-case hex; an upper-case one would fail even with the right length.
    EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Only the archive has no hub source; the model files must all carry one.
    EXPECT_EQ(f.hub.has_value(), f.relative_path != "portable.7z");
  }
}

TEST(PinnedPackageTest, LabelsFollowThePathInRuleOrder) {
  // The archive is recognised by its whole path, so "x/portable.7z" drops to the last label, which
  // also serves as the default for unknown and empty paths.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"portable.7z", "ComfyUI 与 Python"},
      {"x/portable.7z", "8 步加速模型"},
      {"models/diffusion_models/a.safetensors", "视频主模型"},
      {"models/text_encoders/a.safetensors", "文本理解模型"},
      {"models/vae/minimax_h3_audio_vae_fp32.safetensors", "音频解码模型"},
      {"models/vae/minimax_h3_video_vae_int8.safetensors", "画面解码模型"},
      // Earlier tests win: a diffusion model whose name mentions a VAE.
      {"models/diffusion_models/video_vae.safetensors", "视频主模型"},
      {"models/loras/anything.safetensors", "8 步加速模型"},
      {"", "8 步加速模型"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(pinned_file_label(path), label) << path;
  std::vector<std::string_view> labels;
  for (const auto& f : comfy_pinned_files()) labels.push_back(pinned_file_label(f.relative_path));
  EXPECT_EQ(labels,
            (std::vector<std::string_view>{"ComfyUI 与 Python", "视频主模型", "文本理解模型",
                                           "音频解码模型", "画面解码模型", "8 步加速模型"}));
}

TEST(PinnedPackageTest, HubAddressesUseRepositoryRevisionAndPathWithoutModels) {
  const auto& files = comfy_pinned_files();
  // A row without a hub source yields no address at all, rather than an incomplete one.
  EXPECT_FALSE(pinned_hub_url(files[0], kDefaultModelHubBase));
  // The address is base, "/models/", repository, "/resolve/", revision, then the path without its
  // leading "models/", so this row ends in "loras/..." and not "models/loras/...".
  EXPECT_EQ(pinned_hub_url(files[5], kDefaultModelHubBase),
            "https://www.modelscope.cn/models/lightx2v/Minimax-h3-Turbo/resolve/"
            "b9591d0cd28b7e64106551ac3843dcfee07d7785/"
            "loras/minimax_h3_fl2v_turbo_8step_v1.0_768p_comfyui_bf16.safetensors");
  EXPECT_EQ(pinned_hub_url(files[1], "https://hub.test"),
            "https://hub.test/models/Comfy-Org/MiniMax-H3/resolve/"
            "02d0e736e1112426c30683e0ed8fd7182a4e5d6d/"
            "diffusion_models/minimax_h3_fl2va_pruned_int8_convrot.safetensors");
}

}  // namespace
}  // namespace qv::core::comfy
