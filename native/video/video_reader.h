// Native video reader: reads a video's first stream through FFmpeg's libraries. Only the
// helper-process modes call it, so a decoder that hangs or crashes takes down the helper,
// not the application.
//
// Plain C-style entry points. Paths are NUL-terminated UTF-8. Every entry point returns a
// 32-bit result code: 0 success, negative failure (kMfEFail, kMfEInvalidArg, or FFmpeg's own
// negative error code passed on unchanged). They never throw and never print.
#pragma once

#include <cstdint>

namespace qv::native {

// Result codes produced by the reader itself.
inline constexpr int32_t kMfOk = 0;
inline constexpr int32_t kMfEFail = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kMfEInvalidArg = static_cast<int32_t>(0x80070057u);

// Limits on the decoded frame: each side 1..16384 and at most 64,000,000 pixels.
inline constexpr uint32_t kMaxFrameSide = 16384;
inline constexpr uint64_t kMaxFramePixels = 64'000'000;
// Reads of the video stream allowed before the first frame must have arrived.
inline constexpr int kMaxFrameReads = 256;

// Width and height of the first video stream as shown (swapped for a 90 or 270 degree
// rotation) and its duration in seconds. The caller zeroes the outputs; an output the reader
// cannot determine keeps its value. A duration that cannot be found fails the call although
// width and height were stored.
int32_t mf_probe_video(const char* path, uint32_t* width, uint32_t* height, double* duration);

// Decodes the first frame of the first video stream and writes it to `bmp_path` as a
// top-down 32-bit BMP (blue, green, red, unused), cropped to the stream's display size. The
// frame keeps its stored orientation; `rotation` receives the clockwise degrees (0, 90, 180
// or 270) the caller must turn it by, set as soon as the stream is known, also when a later
// step fails. A failed write may leave a partial file.
int32_t mf_extract_frame(const char* path, const char* bmp_path, uint32_t* rotation);

// The inner workers of the two entry points, same contracts.
int32_t mf_read_video_info(const char* path, uint32_t* width, uint32_t* height, double* duration);
int32_t mf_write_frame_bmp(const char* path, const char* bmp_path, uint32_t* rotation);

// Writes a BMP of the layout above from `width` x `height` top-down BGRX pixels with no row
// padding. Returns kMfOk or kMfEFail.
int32_t write_bgrx_bmp(const char* bmp_path, const uint8_t* pixels, uint32_t width,
                       uint32_t height);

}  // namespace qv::native
