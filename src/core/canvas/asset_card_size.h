// An asset card's geometry in canvas units. The pages' own rule for the cards they place is
// generated from these (tools/gen_ipc), so that both sides size a picture alike.
#pragma once

namespace qv::core::canvas {

inline constexpr double kAssetCardWidth = 190;
inline constexpr double kAssetImageMin = 112;
inline constexpr double kAssetImageMax = 242;
inline constexpr double kAssetImageUnknown = kAssetCardWidth * 0.78;  // 148.20000000000002
inline constexpr double kAssetCaptionHeight = 30;

}  // namespace qv::core::canvas
