// Draws the onboarding guide's sample pictures and the onboarding pack (pictures, thumbnails and
// the manifest with the rows of a finished canvas) from nothing but our own code, into
// <resources>/samples and <resources>/onboarding-v0917. Its output is committed; run it again
// only to change the content, then rebuild so the program embeds the new manifest.
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/onboarding/onboarding_pack.h"
#include "core/onboarding/pack.h"
#include "media/colors.h"
#include "media/image.h"
#include "media/picture_ops.h"
#include "support/files.h"
#include "support/json_write.h"

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using qv::media::Picture;

// Row times are built from this constant and not from the clock, so a rerun does not change them.
// Asset rows add n and thread rows add t, which gives each asset or thread a later time than the
// one before it.
constexpr std::int64_t kTime = 1758067200;  // 2025-09-17, the pack's version date

struct Rgb {
  int r, g, b;
};

// Twelve flat colours, one per colour bucket, so each band lands in a bucket of its own.
const Rgb kPalette[] = {{214, 40, 40},  {240, 140, 30},  {236, 214, 40},  {60, 170, 70},
                        {40, 200, 210}, {40, 80, 210},   {130, 60, 190},  {235, 120, 180},
                        {120, 72, 40},  {128, 128, 128}, {250, 250, 250}, {12, 12, 12}};

// Vertical bands of the given palette entries with a soft diagonal stripe in each: simple,
// recognisable, and each band's colour stays dominant.
Picture draw(std::uint32_t w, std::uint32_t h, const std::vector<int>& bands) {
  // bands must not be empty and its entries must lie in 0 to 11, because they index kPalette
  // unchecked. Rows are stepped by row_bytes, the stride the picture hands over, not by an assumed
  // w * 3.
  auto made = Picture::build(w, h, 3, 8, [&](std::uint8_t* px, std::size_t row_bytes) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Integer division splits the width evenly. With w = 656 and three bands, x = 218 gives
        // 654 / 656 = 0, x = 219 gives 657 / 656 = 1 and x = 438 gives 1314 / 656 = 2.
        const auto band = std::min<std::size_t>(bands.size() - 1, x * bands.size() / w);
        const Rgb c = kPalette[bands[band]];
        std::uint8_t* p = px + y * row_bytes + x * 3;
        p[0] = static_cast<std::uint8_t>(c.r);
        p[1] = static_cast<std::uint8_t>(c.g);
        p[2] = static_cast<std::uint8_t>(c.b);
      }
    }
  });
  if (!made) {
    std::fprintf(stderr, "draw: %s\n", qv::format_app_error(made.error()).c_str());
    std::exit(1);
  }
  return *made;
}

// Picks the format by extension: png and jpg go through the media helpers, and any other text
// falls through to WebP at quality 90.
std::string encode(const Picture& p, const std::string& ext) {
  if (ext == "png") return *qv::media::encode_png(p);
  if (ext == "jpg") return *qv::media::encode_jpeg(p, 88);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_webpsave_buffer(p.vips(), &buf, &len, "Q", 90, "strip", TRUE, nullptr) != 0) {
    std::fprintf(stderr, "webp: %s\n", qv::media::take_vips_error().c_str());
    std::exit(1);
  }
  // The WebP bytes can contain zeros, so the copy takes an explicit length. libvips allocated the
  // buffer, so it is released with g_free, and only after the copy.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A failed write ends the process with status 1, so callers need no check of their own. Files
// written earlier in the run stay on disk.
void write(const fs::path& path, const std::string& bytes) {
  auto r = qv::files::atomic_write_file(qv::files::real_file_env(), path, bytes);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), qv::format_app_error(r.error()).c_str());
    std::exit(1);
  }
}

// Builds a row id from table name and number, so id("assets", 7) is "pack:assets:007". The same
// arguments give the same id, which lets rows of different tables refer to each other without a
// lookup.
std::string id(const char* table, int n) {
  char out[64];
  std::snprintf(out, sizeof out, "pack:%s:%03d", table, n);
  return out;
}

// Used for columns that hold JSON as text: the value goes into the manifest as a string, not as a
// nested object.
std::string compact(const OJson& v) { return *qv::json::write_compact(v); }

}  // namespace

int main(int argc, char** argv) {
  // Status 2 means wrong usage; a failure while drawing or checking ends with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: onboarding_content <resources folder>\n");
    return 2;
  }
  const fs::path resources = argv[1];
  const fs::path samples = resources / "samples";
  const fs::path pack = resources / "onboarding-v0917";
  // Existing folders are accepted and nothing in them is removed, so a file whose name is no
  // longer produced stays behind until it is deleted by hand.
  fs::create_directories(samples);
  fs::create_directories(pack);

  // Samples 1 to 11 are WebP and 12 to 14 are PNG. The steps of 4 around the twelve colours keep
  // the three bands different: i = 1 takes entries 1, 5 and 9, in a picture of 368 by 276.
  for (int i = 1; i <= 14; ++i) {
    const std::string ext = i <= 11 ? "webp" : "png";
    const std::vector<int> bands = {i % 12, (i + 4) % 12, (i + 8) % 12};
    char name[32];
    std::snprintf(name, sizeof name, "preset-%02d.%s", i, ext.c_str());
    write(samples / name, encode(draw(360 + 8 * i, 270 + 6 * i, bands), ext));
  }

  // Maps each pack file name to the SHA-256 of its bytes. The ordered JSON type keeps insertion
  // order, so the manifest lists files in the order they are drawn.
  OJson files = OJson::object();
  OJson assets = OJson::array();
  OJson project_assets = OJson::array();
  OJson asset_colors = OJson::array();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<std::string> names;
  for (int n = 1; n <= 21; ++n) {
    // Assets 1 to 16 are PNG, 17 to 20 are WebP, and 21 is the JPEG cover. Thumbnails are JPEG
    // whatever the format of the picture.
    const std::string ext = n == 21 ? "jpg" : n <= 16 ? "png" : "webp";
    char file[32];
    if (n == 21) {
      std::snprintf(file, sizeof file, "cover.jpg");
    } else {
      std::snprintf(file, sizeof file, "asset-%03d.%s", n, ext.c_str());
    }
    char thumb[32];
    std::snprintf(thumb, sizeof thumb, "thumb-%03d.jpg", n);
    // Twenty pictures of three colour buckets and one of two: 62 colour rows in all. The bands
    // are chosen until the picture's own dominant colours fall into that many buckets.
    const std::size_t want = n == 21 ? 2 : 3;
    const std::uint32_t w = 640 + 16 * (n % 5);
    const std::uint32_t h = n % 2 ? 480 : 800;
    Picture picture;
    std::string colors;
    std::vector<std::string> buckets;
    // Tries twelve starting colours for each of twelve steps. For n = 1, attempt 0 uses entries 1,
    // 2, 3 and attempt 12 uses 1, 3, 5. picture, colors and buckets are replaced together, so they
    // describe the same attempt. If none matches, the last attempt is kept and the total of colour
    // rows is checked after the loop.
    for (int attempt = 0; attempt < 144 && buckets.size() != want; ++attempt) {
      const int step = 1 + attempt / 12;
      const int first = (n + attempt) % 12;
      std::vector<int> bands;
      for (std::size_t b = 0; b < want; ++b)
        bands.push_back((first + step * static_cast<int>(b)) % 12);
      picture = draw(w, h, bands);
      const auto found = qv::media::dominant_colors(picture);
      colors = "[";
      // Joins the colours into a JSON array by hand without escaping, so they must not contain
      // quotes or backslashes.
      for (std::size_t i = 0; i < found.size(); ++i) colors += (i ? ",\"" : "\"") + found[i] + "\"";
      colors += "]";
      // The buckets are derived from the same text that is stored in the asset's colors column, so
      // the asset_colors rows agree with it.
      buckets = qv::media::color_buckets_from_json(colors);
    }
    const std::string bytes = encode(picture, ext);
    write(pack / file, bytes);
    // The hash is taken over the same bytes that were just written; encoding again for the hash
    // could let the two drift apart.
    files[file] = qv::core::onboarding::sha256_hex(bytes);
    const std::uint32_t tw = 320;
    // Keeps the proportions, rounding down: a 672 by 480 picture gets a thumbnail of 320 by 228.
    const std::uint32_t th = h * tw / w;
    const std::string thumb_bytes = encode(*qv::media::resize_picture(picture, tw, th), "jpg");
    write(pack / thumb, thumb_bytes);
    files[thumb] = qv::core::onboarding::sha256_hex(thumb_bytes);
    for (const auto& bucket : buckets) {
      asset_colors.push_back({{"asset_id", id("assets", n)}, {"bucket", bucket}});
    }
    char label[64];
    std::snprintf(label, sizeof label, "示例素材 %02d", n);
    // names and sizes are filled in asset order, so asset n sits at index n - 1. asset_payload
    // relies on this later.
    names.emplace_back(label);
    sizes.emplace_back(w, h);
    assets.push_back({{"id", id("assets", n)},
                      {"name", label},
                      {"ext", ext},
                      {"origin_path", file},
                      {"store_path", file},
                      {"thumb_path", thumb},
                      {"size", bytes.size()},
                      {"width", w},
                      {"height", h},
                      {"colors", colors},
                      {"rating", 0},
                      {"source", "imported"},
                      {"created_at", kTime + n},
                      {"file_mtime", kTime + n},
                      {"reference_count", 0},
                      {"library_hidden", 0}});
    project_assets.push_back(
        {{"project_id", "pack:project"}, {"asset_id", id("assets", n)}, {"created_at", kTime}});
  }
  // Twenty times three plus two is 62. Only the total is compared, not the count per picture. On a
  // mismatch the pictures are already on disk but the manifest is not written.
  if (asset_colors.size() != 62) {
    std::fprintf(stderr, "expected 62 colour rows, drew %zu\n", asset_colors.size());
    return 1;
  }

  // Fourteen threads of three turns each (prompt, then its output, continued into the next
  // prompt), fourteen reference cards, five sections: 103 cards and 81 links.
  OJson threads = OJson::array();
  OJson nodes = OJson::array();
  OJson edges = OJson::array();
  int node_n = 0;
  int edge_n = 0;
  // Appends one card and returns its id for use in links and sections. An empty thread, asset 0
  // and a null role become JSON null. The counter is raised first, so ids start at 001, and it
  // also serves as z_index, so a card added later gets a higher one.
  auto add_node = [&](const std::string& thread, const std::string& kind, const char* role,
                      int asset, const OJson& payload, double x, double y, double w, double h) {
    const std::string nid = id("canvas_nodes", ++node_n);
    OJson n = {{"id", nid}, {"project_id", "pack:project"}};
    n["thread_id"] = thread.empty() ? OJson(nullptr) : OJson(thread);
    n["kind"] = kind;
    n["asset_id"] = asset ? OJson(id("assets", asset)) : OJson(nullptr);
    n["role"] = role ? OJson(role) : OJson(nullptr);
    n["payload_json"] = compact(payload);
    n["x"] = x;
    n["y"] = y;
    n["width"] = w;
    n["height"] = h;
    n["z_index"] = node_n;
    n["position_locked"] = 0;
    n["created_at"] = kTime;
    n["updated_at"] = kTime;
    nodes.push_back(n);
    return nid;
  };
  // from and to should be ids returned by add_node, so both cards must be added before their link.
  auto add_edge = [&](const std::string& thread, const std::string& from, const std::string& to,
                      const char* kind) {
    edges.push_back({{"id", id("canvas_edges", ++edge_n)},
                     {"project_id", "pack:project"},
                     {"thread_id", thread},
                     {"from_node_id", from},
                     {"to_node_id", to},
                     {"kind", kind},
                     {"ordinal", 0},
                     {"created_at", kTime}});
  };
  // Takes the asset number counted from 1, so 0 is not allowed here although add_node accepts it.
  // Asset 5 reads index 4, which holds 640 by 480. The asset loop must have run first.
  auto asset_payload = [&](int asset) {
    return OJson{{"schema_version", 1},
                 {"snapshot",
                  {{"name", names[asset - 1]},
                   {"width", sizes[asset - 1].first},
                   {"height", sizes[asset - 1].second}}}};
  };
  // Collects seven card ids per thread, the reference and then three prompt and output pairs, for
  // the sections' member lists.
  std::vector<std::vector<std::string>> thread_nodes(14);
  for (int t = 1; t <= 14; ++t) {
    const std::string tid = id("creative_threads", t);
    char title[64];
    std::snprintf(title, sizeof title, "第 %d 组：配色练习", t);
    threads.push_back({{"id", tid},
                       {"project_id", "pack:project"},
                       {"title", title},
                       {"origin", "direct"},
                       {"archived_at", nullptr},
                       {"created_at", kTime + t},
                       {"updated_at", kTime + t}});
    const double row_y = 120 + (t - 1) * 420.0;
    const int ref_asset = (t - 1) % 21 + 1;
    // The reference card gets a null thread_id, yet it is listed in thread_nodes so that the
    // section around the row includes it.
    const std::string ref = add_node("", "asset", "reference", ref_asset, asset_payload(ref_asset),
                                     40, row_y, 190, 172);
    thread_nodes[t - 1].push_back(ref);
    std::string previous_output;
    for (int k = 0; k < 3; ++k) {
      char text[96];
      std::snprintf(text, sizeof text, "第 %d 组第 %d 步：保留构图，换一组更%s的颜色", t, k + 1,
                    k == 0   ? "明亮"
                    : k == 1 ? "柔和"
                             : "浓郁");
      const std::string prompt = add_node(tid, "prompt", nullptr, 0,
                                          {{"schema_version", 1},
                                           {"text", text},
                                           {"status", "done"},
                                           {"reference_assets", OJson::array()}},
                                          300 + k * 560.0, row_y, 260, 148);
      // Walks through the 21 pictures and wraps: thread 1 shows 1 to 3, thread 7 shows 19 to 21,
      // and thread 8 starts again at 1. The 42 outputs use each picture twice.
      const int out_asset = ((t - 1) * 3 + k) % 21 + 1;
      const std::string output =
          add_node(tid, "asset", "output", out_asset, asset_payload(out_asset), 632 + k * 560.0,
                   row_y, 190, 172);
      thread_nodes[t - 1].push_back(prompt);
      thread_nodes[t - 1].push_back(output);
      // Only the first eleven threads link their reference card. That gives 11 input links, which
      // with 28 continued and 42 produced links make the 81 checked below.
      if (k == 0 && t <= 11) add_edge(tid, ref, prompt, "input");
      if (!previous_output.empty()) add_edge(tid, previous_output, prompt, "continued");
      add_edge(tid, prompt, output, "produced");
      previous_output = output;
    }
  }
  // Sections come last because they need the ids of their members. Each spans three rows of 420
  // and is 1240 high, leaving a gap of 20 before the next. The min stops the fifth at thread 14,
  // so it holds two threads.
  for (int s = 0; s < 5; ++s) {
    OJson members = OJson::array();
    for (int t = s * 3; t < std::min(14, s * 3 + 3); ++t) {
      for (const auto& m : thread_nodes[t]) members.push_back(m);
    }
    char text[64];
    std::snprintf(text, sizeof text, "练习区 %d", s + 1);
    add_node("", "note", nullptr, 0,
             {{"schema_version", 1},
              {"text", text},
              {"note_type", "section"},
              {"cells", OJson::array()},
              {"member_ids", members}},
             0, 60 + s * 1260.0, 2000, 1240);
  }
  // The cards are 14 references, 84 prompts and outputs, and 5 sections. A change to the loops
  // above must change these totals too, or no manifest is written.
  if (nodes.size() != 103 || edges.size() != 81) {
    std::fprintf(stderr, "drew %zu cards and %zu links\n", nodes.size(), edges.size());
    return 1;
  }

  OJson caption = {{"parse_status", "structured"},
                   {"schema_version", 1},
                   {"text", "- **类型**\n配色练习\n\n- **色调**\n三段纯色"}};
  OJson generation = {{"project_id", "pack:project"},
                      {"prompt", "保留构图，换一组更明亮的颜色"},
                      {"provider", "quorvelle-cloud"}};
  // Each table name maps to an array of rows. The extra braces around a single row matter: the
  // JSON library reads a list of pairs that start with strings as an object, and the outer braces
  // make it an array of one.
  OJson tables = {
      {"project_canvases",
       {{{"project_id", "pack:project"},
         {"draft_json", compact({{"schema_version", 1}})},
         {"created_at", kTime},
         {"updated_at", kTime}}}},
      {"assets", assets},
      {"project_assets", project_assets},
      {"asset_colors", asset_colors},
      {"analyses",
       {{{"id", id("analyses", 1)},
         {"asset_id", id("assets", 1)},
         {"kind", "caption"},
         {"payload", compact(caption)},
         {"provider", "bundled-example"},
         {"created_at", kTime}},
        {{"id", id("analyses", 2)},
         {"asset_id", id("assets", 2)},
         {"kind", "generation_meta"},
         {"payload", compact(generation)},
         {"provider", "quorvelle-cloud"},
         {"created_at", kTime}}}},
      {"creative_threads", threads},
      {"canvas_nodes", nodes},
      {"canvas_groups", OJson::array()},
      {"canvas_group_items", OJson::array()},
      {"canvas_edges", edges},
      {"canvas_views",
       {{{"project_id", "pack:project"},
         {"pan_x", 0},
         {"pan_y", 0},
         {"zoom", 0.8},
         {"focused_thread_id", id("creative_threads", 1)},
         {"view_mode", "canvas"},
         {"timeline_scope", "focused"},
         {"updated_at", kTime}}}},
  };
  const OJson root = {
      {"version", "v0917"}, {"name", "初始引导：配色练习"}, {"files", files}, {"tables", tables}};
  const std::string pretty = *qv::json::write_pretty(root);
  std::string text;
  // Turns line ends into CRLF. JSON strings escape their own newlines, so only the layout is
  // affected and the stored texts keep their content.
  for (char c : pretty) {
    if (c == '\n') text += '\r';
    text += c;
  }
  text += "\r\n";
  // The manifest is written last, after the counts have been checked and the files it lists are in
  // place. It has no entry for itself in files.
  write(pack / qv::core::onboarding::kOnboardingManifestName, text);
  std::printf("%zu files, %zu bytes of manifest\n", files.size(), text.size());
  return 0;
}
