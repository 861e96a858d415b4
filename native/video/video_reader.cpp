/*
 * Reads the size, duration and first picture of a local video through FFmpeg, for callers that
 * want result codes, not exceptions. The probe and the frame extraction both open the file the
 * same way and take the rotation from the same stream data. Extraction then feeds packets to a
 * single-threaded decoder until one frame comes out, converts that frame to 32-bit pixels, cuts it
 * to the display size and writes it as a BMP. FFmpeg objects are held by owning pointers, so an
 * early return releases what was already opened.
 */
#include "native/video/video_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace qv::native {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// The helpers must never print; FFmpeg logs to stderr by default.
void quiet() { av_log_set_level(AV_LOG_QUIET); }

// Returns FFmpeg's negative code or 0. A failed open leaves `out` untouched; once opened, the
// context belongs to `out` even when reading the stream information fails, so the caller's pointer
// closes it.
int32_t open_input(const char* path, FormatPtr& out) {
  AVFormatContext* raw = nullptr;
  // The path names a local file: never a URL, and nothing the file refers to (playlists)
  // may be fetched from elsewhere.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // With the prefix, a name that contains a colon, such as "a:b.mp4", is opened as a file and not
  // read as protocol "a".
  const std::string url = std::string("file:") + path;
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return rc;
  out.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  return rc < 0 ? rc : 0;
}

// Clockwise degrees (0, 90, 180, 270) that turn the stored picture upright, from the
// stream's display matrix.
uint32_t stream_rotation(const AVStream* st) {
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!m || size < 9 * sizeof(int32_t)) return 0;
  double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (std::isnan(ccw)) return 0;
  // FFmpeg reports the angle counterclockwise, hence the sign. An angle of 90 becomes -90, then
  // 270 after wrapping, and (270 + 45) / 90 gives quarter 3, so 270. A slightly skewed 350 gives
  // 395 / 90 = 4, which the last modulo turns back into 0.
  long cw = std::lround(-ccw);
  cw = ((cw % 360) + 360) % 360;
  // Only whole quarter turns are meaningful to the callers.
  long quarter = ((cw + 45) / 90) % 4;
  return static_cast<uint32_t>(quarter * 90);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int32_t write_bgrx_bmp(const char* bmp_path, const uint8_t* pixels, uint32_t width,
                       uint32_t height) {
  const uint64_t pixel_bytes = uint64_t{width} * height * 4;
  // The file size field has 32 bits and counts the 54 header bytes too. For 1920 x 1080 the pixels
  // take 8,294,400 bytes and the field holds 8,294,454.
  if (pixel_bytes > 0xFFFFFFFFull - 54) return kMfEInvalidArg;
  uint8_t header[54] = {};
  header[0] = 'B';
  header[1] = 'M';
  put32(header + 2, static_cast<uint32_t>(54 + pixel_bytes));
  put32(header + 10, 54);
  put32(header + 14, 40);
  put32(header + 18, width);
  // A negative height marks the rows as stored top to bottom; with a positive one viewers would
  // show the picture upside down.
  put32(header + 22, static_cast<uint32_t>(-static_cast<int32_t>(height)));
  put16(header + 26, 1);
  put16(header + 28, 32);
  std::unique_ptr<FILE, FileClose> f(std::fopen(bmp_path, "wb"));
  if (!f) return kMfEFail;
  if (std::fwrite(header, 1, sizeof header, f.get()) != sizeof header) return kMfEFail;
  if (pixel_bytes && std::fwrite(pixels, 1, pixel_bytes, f.get()) != pixel_bytes) return kMfEFail;
  // Closed by hand because buffered bytes may fail to reach the disk only now. release() comes
  // first so that the owning pointer does not close the file a second time.
  if (std::fclose(f.release()) != 0) return kMfEFail;
  return kMfOk;
}

int32_t mf_read_video_info(const char* path, uint32_t* width, uint32_t* height, double* duration) {
  FormatPtr fmt;
  int32_t rc = open_input(path, fmt);
  if (rc < 0) return rc;
  int idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (idx < 0) return idx;
  const AVStream* st = fmt->streams[idx];
  uint32_t w = static_cast<uint32_t>(std::max(st->codecpar->width, 0));
  uint32_t h = static_cast<uint32_t>(std::max(st->codecpar->height, 0));
  uint32_t rot = stream_rotation(st);
  if (rot == 90 || rot == 270) std::swap(w, h);
  *width = w;
  *height = h;

  // The container's duration, else the stream's; unknown fails the probe.
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    *duration = static_cast<double>(static_cast<uint64_t>(fmt->duration)) / AV_TIME_BASE;
    return kMfOk;
  }
  // Stream durations count in the stream's own time base: 1,152,000 ticks of 1/90000 second are
  // 12.8 seconds. A zero denominator would make the division meaningless.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0) {
    *duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
    return kMfOk;
  }
  return kMfEFail;
}

int32_t mf_write_frame_bmp(const char* path, const char* bmp_path, uint32_t* rotation) {
  FormatPtr fmt;
  int32_t rc = open_input(path, fmt);
  if (rc < 0) return rc;
  const AVCodec* codec = nullptr;
  int idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (idx < 0) return idx;
  AVStream* st = fmt->streams[idx];
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    fmt->streams[i]->discard = static_cast<int>(i) == idx ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  *rotation = stream_rotation(st);
  const int native_w = st->codecpar->width;
  const int native_h = st->codecpar->height;
  if (!codec) return AVERROR_DECODER_NOT_FOUND;

  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec) return AVERROR(ENOMEM);
  rc = avcodec_parameters_to_context(dec.get(), st->codecpar);
  if (rc < 0) return rc;
  // One thread: frame threading would delay the first frame by several packets.
  dec->thread_count = 1;
  // The decoder refuses frames above the pixel limit before allocating them.
  dec->max_pixels = static_cast<int64_t>(kMaxFramePixels);
  rc = avcodec_open2(dec.get(), codec, nullptr);
  if (rc < 0) return rc;

  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!pkt || !frame) return AVERROR(ENOMEM);

  bool got = false;
  bool flushed = false;
  int reads = 0;
  while (!got) {
    if (!flushed) {
      rc = av_read_frame(fmt.get(), pkt.get());
      if (rc == AVERROR_EOF) {
        // A null packet puts the decoder into draining mode, so that frames it still holds back
        // come out. It is sent once; from then on the loop only receives.
        avcodec_send_packet(dec.get(), nullptr);
        flushed = true;
      } else if (rc < 0) {
        return rc;
      } else {
        if (pkt->stream_index != idx) {
          av_packet_unref(pkt.get());
          continue;
        }
        // Only packets of the chosen stream count, so a long run of audio does not use up the
        // limit. The 257th video packet without a frame ends the call.
        if (++reads > kMaxFrameReads) return kMfEFail;
        rc = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        // A broken packet is a gap, not the end: the next one may decode.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) return rc;
      }
    }
    rc = avcodec_receive_frame(dec.get(), frame.get());
    if (rc == 0) {
      got = true;
    } else if (rc == AVERROR(EAGAIN)) {
      // After the flush no more input will come, so a decoder that still asks for some, or reports
      // bad data below, has to end the loop; otherwise it would spin forever.
      if (flushed) return kMfEFail;
    } else if (rc == AVERROR_EOF) {
      return kMfEFail;
    } else if (rc != AVERROR_INVALIDDATA) {
      return rc;
    } else if (flushed) {
      return kMfEFail;
    }
  }

  const int W = frame->width;
  const int H = frame->height;
  // Both limits are needed: 16384 x 16384 respects the side limit but has over 268 million pixels.
  // At the full width of 16384, 3906 rows pass and 3907 do not. The product is formed in 64 bits.
  if (W <= 0 || H <= 0 || static_cast<uint32_t>(W) > kMaxFrameSide ||
      static_cast<uint32_t>(H) > kMaxFrameSide || uint64_t(W) * uint64_t(H) > kMaxFramePixels)
    return kMfEInvalidArg;
  // The crop is the stream's display size at the origin.
  const int crop_w = native_w;
  const int crop_h = native_h;
  if (crop_w <= 0 || crop_h <= 0 || crop_w > W || crop_h > H) return kMfEInvalidArg;

  // Source and target have the same size, so this converts the pixel format without scaling.
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(W, H, static_cast<AVPixelFormat>(frame->format), W, H, AV_PIX_FMT_BGR0,
                     SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return kMfEFail;
  const int cs = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
  const int* coeffs = sws_getCoefficients(cs);
  const int src_full = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // The output is full range, with brightness 0 and contrast and saturation at 1.0 in 16.16 fixed
  // point. Without the source range, limited-range video would look washed out or full-range video
  // too harsh.
  sws_setColorspaceDetails(sws.get(), coeffs, src_full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);

  // swscale writes whole SIMD blocks: give it an aligned buffer with padded rows, or the
  // last pixels of a row whose width is no multiple of the block come out blank.
  const size_t stride = (size_t(W) * 4 + 63) & ~size_t(63);
  // For a width of 1080 a row needs 4320 bytes and the stride rounds it up to 4352, the next
  // multiple of 64.
  std::unique_ptr<uint8_t, decltype(&av_free)> full(
      static_cast<uint8_t*>(av_malloc(stride * size_t(H) + 64)), &av_free);
  if (!full) return AVERROR(ENOMEM);
  uint8_t* dst[4] = {full.get(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, H, dst, dst_stride) != H)
    return kMfEFail;

  // The BMP writer takes rows without padding, so each row is copied out of the wider stride and
  // the columns and rows beyond the display size are left behind.
  std::vector<uint8_t> crop(size_t(crop_w) * size_t(crop_h) * 4);
  for (int j = 0; j < crop_h; ++j)
    std::memcpy(crop.data() + size_t(j) * crop_w * 4, full.get() + size_t(j) * stride,
                size_t(crop_w) * 4);
  return write_bgrx_bmp(bmp_path, crop.data(), static_cast<uint32_t>(crop_w),
                        static_cast<uint32_t>(crop_h));
}

int32_t mf_probe_video(const char* path, uint32_t* width, uint32_t* height, double* duration) {
  quiet();
  return mf_read_video_info(path, width, height, duration);
}

int32_t mf_extract_frame(const char* path, const char* bmp_path, uint32_t* rotation) {
  quiet();
  return mf_write_frame_bmp(path, bmp_path, rotation);
}

}  // namespace qv::native
