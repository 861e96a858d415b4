/*
 * Checks the rules for layered documents held as JSON: field types and bounds, text layers,
 * embedded picture data URLs, and the workspace that wraps a document with its history and pending
 * requests. The tests are tables. For documents and workspaces, a builder makes a valid value, a
 * row changes it, and the validator's result is reduced to a short string and compared with the
 * expected one. An unchanged value has a passing row too, so a refusal elsewhere can be put down
 * to that row's change. Data URLs are passed straight to the decoder instead.
 */
#include "core/layers/document.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/error_text.h"
#include "common/pictures.h"
#include "support/base64.h"

namespace qv::core::layers {
namespace {

using nlohmann::json;
using test::data_url;

// Encoded once, on first use, and kept for the whole run, so the returned reference stays valid.
// The 4 x 3 size matches the layers and documents built below.
const std::string& small_png() {
  static const std::string bytes =
      test::encode_picture(test::solid(4, 3, 10, 20, 30), test::ImageFormat::Png);
  return bytes;
}
const std::string& small_jpeg() {
  static const std::string bytes =
      test::encode_picture(test::solid(4, 3, 10, 20, 30), test::ImageFormat::Jpeg);
  return bytes;
}
std::string png_url() { return data_url("image/png", small_png()); }

// Passes as it stands, so a row needs to change or remove just one field. The colour mixes upper
// and lower case, and the content holds a line break and non-ASCII characters, so the plain valid
// row already covers those.
json text_object() {
  return {{"content", "你好\nworld"}, {"fontFamily", "Noto Sans"}, {"bold", false},
          {"align", "left"},          {"color", "#a0B1c2"},        {"fontSize", 24},
          {"lineHeight", 1.2},        {"letterSpacing", 0},        {"boxWidth", 100},
          {"boxHeight", 40}};
}

// The id doubles as the name. All the numbers are integers here, though a layer's width may be a
// fraction: 0.5 passes below, while the document's own width must be an integer.
json layer(const std::string& id, bool background) {
  return {{"id", id},        {"background", background},
          {"visible", true}, {"x", 0},
          {"y", 0},          {"width", 4},
          {"height", 3},     {"opacity", 1},
          {"name", id},      {"dataUrl", png_url()}};
}

// Only L0 is the background, and the numbered ids keep the layers distinct. The default therefore
// gives a background at index 0 and an ordinary layer at index 1, the two places that the rows
// edit.
json document(int layers = 2) {
  json doc = {{"schemaVersion", 1}, {"width", 4}, {"height", 3}, {"layers", json::array()}};
  for (int i = 0; i < layers; ++i) doc["layers"].push_back(layer("L" + std::to_string(i), i == 0));
  return doc;
}

// Going through text keeps the way a number was written: 100.0 and 1e2 both parse as floating
// point, so the validator sees a non-integer even though the value is whole.
json parse(const char* text) { return json::parse(text); }

// kInvalid stands for one exact message, while kMedia stands for an error kind, whatever its
// message.
enum class Expect { kOk, kInvalid, kMedia };

// A media error is reduced to its kind and any other error to its text, so an unexpected message
// appears in full in the failure output.
std::string outcome(const Result<void>& r) {
  if (r) return "ok";
  if (r.error().kind() == AppError::Kind::Media) return "media";
  return test::text_of(r.error());
}
std::string expected(Expect e) {
  switch (e) {
    case Expect::kOk:
      return "ok";
    case Expect::kMedia:
      return "media";
    default:
      return kLayerDataInvalidText;
  }
}

// The change gets the whole value by reference, so it can edit one field or replace everything, as
// the 17-layer row does. The workspace table uses the same type, with a workspace as the value.
struct Case {
  const char* what;
  std::function<void(json& doc)> change;
  Expect expect;
};

// Rows sit on either side of a limit: 17 layers pass and 18 fail, a side of 6000 passes and 6001
// fails. The 6001 x 1 row covers only 6001 pixels, so a limit on area alone would let it through.
// Zero is allowed for a layer's opacity but not for its width.
TEST(LayerDocument, BoundsAreInclusiveAndIntegersMustBeWrittenAsIntegers) {
  const std::vector<Case> cases = {
      {"as made", [](json&) {}, Expect::kOk},
      {"6000 x 6000", [](json& d) { d["width"] = 6000, d["height"] = 6000; }, Expect::kOk},
      {"6000 x 6001", [](json& d) { d["width"] = 6000, d["height"] = 6001; }, Expect::kInvalid},
      {"6001 x 1", [](json& d) { d["width"] = 6001, d["height"] = 1; }, Expect::kInvalid},
      {"0 x 10", [](json& d) { d["width"] = 0, d["height"] = 10; }, Expect::kInvalid},
      {"width 100.0", [](json& d) { d["width"] = parse("100.0"); }, Expect::kInvalid},
      {"width 1e2", [](json& d) { d["width"] = parse("1e2"); }, Expect::kInvalid},
      {"width 100", [](json& d) { d["width"] = 100; }, Expect::kOk},
      {"width -1", [](json& d) { d["width"] = -1; }, Expect::kInvalid},
      {"schemaVersion 1.0", [](json& d) { d["schemaVersion"] = 1.0; }, Expect::kInvalid},
      {"schemaVersion 2", [](json& d) { d["schemaVersion"] = 2; }, Expect::kInvalid},
      {"schemaVersion \"1\"", [](json& d) { d["schemaVersion"] = "1"; }, Expect::kInvalid},
      {"17 layers", [](json& d) { d = document(17); }, Expect::kOk},
      {"18 layers", [](json& d) { d = document(18); }, Expect::kInvalid},
      {"no layers", [](json& d) { d["layers"] = json::array(); }, Expect::kInvalid},
      {"same id twice", [](json& d) { d["layers"][1]["id"] = "L0"; }, Expect::kInvalid},
      {"empty id", [](json& d) { d["layers"][1]["id"] = ""; }, Expect::kInvalid},
      {"second background", [](json& d) { d["layers"][1]["background"] = true; }, Expect::kInvalid},
      {"first not background", [](json& d) { d["layers"][0]["background"] = false; },
       Expect::kInvalid},
      {"visible missing", [](json& d) { d["layers"][1].erase("visible"); }, Expect::kInvalid},
      {"opacity 0", [](json& d) { d["layers"][1]["opacity"] = 0; }, Expect::kOk},
      {"opacity -0.01", [](json& d) { d["layers"][1]["opacity"] = -0.01; }, Expect::kInvalid},
      {"opacity 1.01", [](json& d) { d["layers"][1]["opacity"] = 1.01; }, Expect::kInvalid},
      {"x -100000", [](json& d) { d["layers"][1]["x"] = -100000; }, Expect::kOk},
      {"x -100000.5", [](json& d) { d["layers"][1]["x"] = -100000.5; }, Expect::kInvalid},
      {"width 0", [](json& d) { d["layers"][1]["width"] = 0; }, Expect::kInvalid},
      {"width 0.5", [](json& d) { d["layers"][1]["width"] = 0.5; }, Expect::kOk},
      {"height 100000.1", [](json& d) { d["layers"][1]["height"] = 100000.1; }, Expect::kInvalid},
      {"no dataUrl", [](json& d) { d["layers"][1].erase("dataUrl"); }, Expect::kInvalid},
  };
  // A fresh document for each row keeps one change from leaking into the next. The flag is true
  // throughout, and with it a layer without dataUrl is refused.
  for (const auto& c : cases) {
    json doc = document();
    c.change(doc);
    EXPECT_EQ(outcome(validate_layer_document(doc, true)), expected(c.expect)) << c.what;
  }
  // Null counts as having no document and passes, while a value of another type, such as 5, gets
  // the ordinary message.
  EXPECT_TRUE(validate_layer_document(json(), true));
  EXPECT_EQ(outcome(validate_layer_document(json(5), true)), kLayerDataInvalidText);
}

// The colour rows separate the parts of the rule. "#abc" has the wrong length, whereas "aabbcc0"
// and "#abcdeg" have the right seven characters, so only a check of the leading sign and of each
// digit can refuse them. A null text passes like an absent one, but a string does not.
TEST(LayerDocument, TextLayers) {
  // Turns a change to a text object into a change to a document. The result goes on layer 1
  // because text on the background is refused whatever it holds.
  auto with_text = [](std::function<void(json&)> change) {
    // Captured by value, since the returned lambda runs long after the parameter is gone.
    return [change](json& d) {
      json t = text_object();
      change(t);
      d["layers"][1]["text"] = t;
    };
  };
  const std::vector<Case> cases = {
      {"valid text", with_text([](json&) {}), Expect::kOk},
      {"fontSize 2000", with_text([](json& t) { t["fontSize"] = 2000; }), Expect::kOk},
      {"fontSize 2000.5", with_text([](json& t) { t["fontSize"] = 2000.5; }), Expect::kInvalid},
      {"lineHeight 0.5", with_text([](json& t) { t["lineHeight"] = 0.5; }), Expect::kOk},
      {"letterSpacing -50", with_text([](json& t) { t["letterSpacing"] = -50; }), Expect::kOk},
      {"letterSpacing -51", with_text([](json& t) { t["letterSpacing"] = -51; }), Expect::kInvalid},
      {"boxHeight 6001", with_text([](json& t) { t["boxHeight"] = 6001; }), Expect::kInvalid},
      {"colour upper", with_text([](json& t) { t["color"] = "#ABCDEF"; }), Expect::kOk},
      {"colour three digits", with_text([](json& t) { t["color"] = "#abc"; }), Expect::kInvalid},
      {"colour no sign", with_text([](json& t) { t["color"] = "aabbcc0"; }), Expect::kInvalid},
      {"colour letter g", with_text([](json& t) { t["color"] = "#abcdeg"; }), Expect::kInvalid},
      {"align Left", with_text([](json& t) { t["align"] = "Left"; }), Expect::kInvalid},
      {"5000 Chinese characters", with_text([](json& t) {
         std::string s;
         // Each of these characters takes three bytes in UTF-8, so the content is 15,000 bytes
         // long. A limit of 5000 counted in bytes would refuse this row.
         for (int i = 0; i < 5000; ++i) s += "字";
         t["content"] = s;
       }),
       Expect::kOk},
      {"5001 Chinese characters", with_text([](json& t) {
         std::string s;
         // One character more than the row above, which puts it just past the limit.
         for (int i = 0; i < 5001; ++i) s += "字";
         t["content"] = s;
       }),
       Expect::kInvalid},
      {"fontFamily of 256 bytes",
       with_text([](json& t) { t["fontFamily"] = std::string(256, 'a'); }), Expect::kOk},
      {"fontFamily of 257 bytes",
       with_text([](json& t) { t["fontFamily"] = std::string(257, 'a'); }), Expect::kInvalid},
      {"empty fontFamily", with_text([](json& t) { t["fontFamily"] = ""; }), Expect::kInvalid},
      {"bold missing", with_text([](json& t) { t.erase("bold"); }), Expect::kInvalid},
      {"text on the background", [](json& d) { d["layers"][0]["text"] = text_object(); },
       Expect::kInvalid},
      {"textBackup on the background",
       [](json& d) { d["layers"][0]["textBackup"] = text_object(); }, Expect::kInvalid},
      {"text not an object", [](json& d) { d["layers"][1]["text"] = "hi"; }, Expect::kInvalid},
      {"text null", [](json& d) { d["layers"][1]["text"] = nullptr; }, Expect::kOk},
  };
  for (const auto& c : cases) {
    json doc = document();
    c.change(doc);
    EXPECT_EQ(outcome(validate_layer_document(doc, true)), expected(c.expect)) << c.what;
  }
}

// The label and the bytes are judged separately. A PNG labelled as JPEG passes because both
// formats are accepted, but the same bytes labelled WebP fail on the label alone. Header matching
// is case-sensitive, and a space inside the base64 is refused, not skipped.
TEST(LayerDocument, PictureDataUrls) {
  const std::string png = small_png();
  const std::string jpeg = small_jpeg();
  const std::string png_b64 = b64::encode(png);
  struct UrlCase {
    const char* what;
    std::string url;
    Expect expect;
  };
  // Twenty bytes hold the 8-byte PNG signature, the first chunk's length and type, and the width,
  // but not the height. The format can be recognised while the size cannot be read, which is why
  // this is a media error and not the invalid-data message.
  std::string truncated = png.substr(0, 20);
  const std::vector<UrlCase> cases = {
      {"PNG", data_url("image/png", png), Expect::kOk},
      {"JPEG", data_url("image/jpeg", jpeg), Expect::kOk},
      {"PNG labelled as JPEG", data_url("image/jpeg", png), Expect::kOk},
      {"labelled WebP", data_url("image/webp", png), Expect::kInvalid},
      {"upper-case header", "DATA:image/png;base64," + png_b64, Expect::kInvalid},
      {"no comma", "data:image/png;base64", Expect::kInvalid},
      {"space in base64", "data:image/png;base64," + png_b64.substr(0, 8) + " " + png_b64.substr(8),
       Expect::kInvalid},
      {"missing padding",
       "data:image/png;base64," +
           b64::encode(png + "x").substr(0, b64::encode(png + "x").find('=')),
       Expect::kInvalid},
      {"GIF bytes", data_url("image/png", "GIF89a\x01\x00\x01\x00\x00\x00\x00"), Expect::kInvalid},
      {"6001 x 6000", data_url("image/png", test::png_header_only(6001, 6000)), Expect::kInvalid},
      {"6000 x 6000", data_url("image/png", test::png_header_only(6000, 6000)), Expect::kOk},
      {"0 x 5", data_url("image/png", test::png_header_only(0, 5)), Expect::kInvalid},
      {"truncated PNG header", data_url("image/png", truncated), Expect::kMedia},
      {"truncated JPEG header", data_url("image/jpeg", jpeg.substr(0, 30)), Expect::kMedia},
      {"base64 of 44,040,193 characters", "data:image/png;base64," + std::string(44'040'193, 'A'),
       Expect::kInvalid},
  };
  for (const auto& c : cases) {
    auto r = decode_image_data_url(c.url);
    // Repeats the mapping of outcome(), which takes only a Result<void>, while this result carries
    // the decoded bytes.
    const std::string got =
        r ? "ok" : (r.error().kind() == AppError::Kind::Media ? "media" : test::text_of(r.error()));
    EXPECT_EQ(got, expected(c.expect)) << c.what;
  }
  // A wrong but accepted label does not alter the data: the PNG bytes come back unchanged.
  auto bytes = decode_image_data_url(data_url("image/jpeg", png));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), png);
}

// A workspace joins the current document, its undo material and at most one pending request. Rows
// that edit history check how its documents refer to pictures, and the later ones check the two
// kinds of pending entry.
TEST(LayerWorkspace, HistoryPendingAndTextPending) {
  const std::string jpeg_b64 = b64::encode(small_jpeg());
  auto workspace = [&] {
    json history_doc = document();
    // History layers carry no picture of their own. They hold an integer in "image" instead, so
    // pictures can be shared between documents.
    for (auto& l : history_doc["layers"]) l.erase("dataUrl");
    // A negative number refers to the current document's layers and a number from zero up indexes
    // history.images. With two current layers, -1 and -2 are in range and -3 is not; with one
    // image, only 0 is.
    history_doc["layers"][0]["image"] = -1;
    history_doc["layers"][1]["image"] = 0;
    return json{{"document", document()},
                {"history", {{"images", {png_url()}}, {"documents", {history_doc}}}}};
  };
  // Names L1 because the background is refused as a target. The image is bare base64 with a
  // separate mime field, not a data URL.
  auto text_pending = [&] {
    return json{{"allowCreate", true},
                {"idempotencyKey", "layer-text-1"},
                {"userId", "u1"},
                {"layerId", "L1"},
                {"image", {{"mime", "image/jpeg"}, {"base64", jpeg_b64}}}};
  };
  // The accepted maximums agree with each other: 30 history documents of 17 layers each have 510
  // layers, the same number as the images allowed.
  const std::vector<Case> cases = {
      {"as made", [](json&) {}, Expect::kOk},
      {"510 images",
       [&](json& w) { w["history"]["images"] = json(std::vector<std::string>(510, png_url())); },
       Expect::kOk},
      {"511 images",
       [&](json& w) { w["history"]["images"] = json(std::vector<std::string>(511, png_url())); },
       Expect::kInvalid},
      {"30 documents",
       [](json& w) {
         // auto takes a copy here, not a reference into w, so the list it came from can be
         // replaced. The 30 documents are identical, which shows that repeats are allowed.
         auto d = w["history"]["documents"][0];
         w["history"]["documents"] = json(std::vector<json>(30, d));
       },
       Expect::kOk},
      {"31 documents",
       [](json& w) {
         auto d = w["history"]["documents"][0];
         w["history"]["documents"] = json(std::vector<json>(31, d));
       },
       Expect::kInvalid},
      {"image -2 with two current layers",
       [](json& w) { w["history"]["documents"][0]["layers"][0]["image"] = -2; }, Expect::kOk},
      {"image -3 with two current layers",
       [](json& w) { w["history"]["documents"][0]["layers"][0]["image"] = -3; }, Expect::kInvalid},
      {"negative image without a current document", [](json& w) { w["document"] = nullptr; },
       Expect::kInvalid},
      {"image 0 with no images", [](json& w) { w["history"]["images"] = json::array(); },
       Expect::kInvalid},
      {"image 1.0", [](json& w) { w["history"]["documents"][0]["layers"][1]["image"] = 1.0; },
       Expect::kInvalid},
      {"image missing", [](json& w) { w["history"]["documents"][0]["layers"][1].erase("image"); },
       Expect::kInvalid},
      {"history document null", [](json& w) { w["history"]["documents"][0] = nullptr; },
       Expect::kInvalid},
      {"history without images", [](json& w) { w["history"].erase("images"); }, Expect::kInvalid},
      {"pending with empty request",
       [](json& w) {
         // The request has to be an object, but an empty one is enough.
         w["pending"] = {{"userId", "u"}, {"request", json::object()}};
       },
       Expect::kOk},
      {"pending without userId",
       [](json& w) {
         w["pending"] = {{"request", json::object()}};
       },
       Expect::kInvalid},
      {"pending with null request",
       [](json& w) {
         // Unlike a null document or a null text, a null request is not treated as absent.
         w["pending"] = {{"userId", "u"}, {"request", nullptr}};
       },
       Expect::kInvalid},
      {"textPending", [&](json& w) { w["textPending"] = text_pending(); }, Expect::kOk},
      {"textPending beside pending",
       [&](json& w) {
         // Both entries pass alone in rows above, so this refusal comes from having the two at
         // once.
         w["textPending"] = text_pending();
         w["pending"] = {{"userId", "u"}, {"request", json::object()}};
       },
       Expect::kInvalid},
      {"key of 200 bytes",
       [&](json& w) {
         w["textPending"] = text_pending();
         w["textPending"]["idempotencyKey"] = std::string(200, 'k');
       },
       Expect::kOk},
      {"key of 201 bytes",
       [&](json& w) {
         w["textPending"] = text_pending();
         w["textPending"]["idempotencyKey"] = std::string(201, 'k');
       },
       Expect::kInvalid},
      {"layerId of the background",
       [&](json& w) {
         w["textPending"] = text_pending();
         // L0 exists in the document, so the refusal is for being the background and not for being
         // unknown.
         w["textPending"]["layerId"] = "L0";
       },
       Expect::kInvalid},
      {"allowCreate a text",
       [&](json& w) {
         w["textPending"] = text_pending();
         w["textPending"]["allowCreate"] = "yes";
       },
       Expect::kInvalid},
      {"image/png mime",
       [&](json& w) {
         w["textPending"] = text_pending();
         // The bytes are still the JPEG, so the mime text itself is what gets refused.
         w["textPending"]["image"]["mime"] = "image/png";
       },
       Expect::kInvalid},
      {"1,398,101 base64 characters",
       [&](json& w) {
         w["textPending"] = text_pending();
         w["textPending"]["image"]["base64"] = std::string(1'398'101, 'A');
       },
       Expect::kInvalid},
      {"textPending not an object", [](json& w) { w["textPending"] = 3; }, Expect::kInvalid},
      {"broken picture in history",
       [](json& w) {
         // Twelve bytes end after the PNG signature and the first chunk's length. The reference to
         // image 0 is still in range, so the error comes from reading the picture and keeps its
         // media kind.
         w["history"]["images"][0] = data_url("image/png", small_png().substr(0, 12));
       },
       Expect::kMedia},
  };
  for (const auto& c : cases) {
    json w = workspace();
    c.change(w);
    EXPECT_EQ(outcome(validate_layer_workspace(w)), expected(c.expect)) << c.what;
  }
  // A workspace that is not an object passes, whether null, a number or an array. This is looser
  // than the document check, which refuses 5.
  EXPECT_TRUE(validate_layer_workspace(json()));
  EXPECT_TRUE(validate_layer_workspace(json(42)));
  EXPECT_TRUE(validate_layer_workspace(json::array()));
}

}  // namespace
}  // namespace qv::core::layers
