// The template validator: one row per rule, with the boundaries that matter.
#include "core/workflow_templates/template_document.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/pictures.h"
#include "support/base64.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::core::workflow_templates {
namespace {

using Json = nlohmann::json;

// The version 4 document that the edits start from. They address its parts by position: nodes 0, 1
// and 2 are the instruction, the loop and the agent, edge 1 carries the loop's iteration, and
// layout entry 0 belongs to a node while entry 1 holds an input. Reordering anything here changes
// what the cases test. The coordinates sit just inside the limit of 10000000 that a case below
// refuses.
Json valid_document() {
  return Json::parse(R"({
    "format": "quorvelle-workflow-template", "schemaVersion": 4, "id": "tpl", "revision": 0,
    "name": "海报", "description": "",
    "plan": {"summary": "s", "nodes": [
        {"id": "n1", "kind": "instruction", "action": "describe", "overwriteDescribe": true},
        {"id": "n2", "kind": "loop", "loopMode": "rows", "loopStartItem": 1},
        {"id": "n3", "kind": "agent", "agentTransport": "cloud", "prompt": ""}],
      "edges": [{"from": "in1", "output": "text", "to": "n1", "input": "text"},
                {"from": "n2", "output": "iteration", "to": "n3", "input": "text"}]},
    "inputs": [{"id": "in1", "label": "文字", "type": "text", "whole": true,
                "content": {"text": "t", "images": []}}],
    "parameters": [{"id": "p1", "label": "后缀", "node": "n1", "field": "suffix",
                    "defaultValue": ""}],
    "outputs": [{"id": "o1", "label": "结果", "node": "n2", "port": "iteration"}],
    "layout": [{"id": "n1", "node": "n1", "x": 0, "y": -9999999.5, "width": 1, "height": 9999999,
                "enclosed": false},
               {"id": "L2", "type": "text", "inputs": ["in1"], "x": 1.5, "y": 2, "width": 3,
                "height": 4, "enclosed": true}]
  })");
}

// The prefix comes without its comma, so cases can vary the media type and its letter case while
// the payload stays the same.
std::string data_url(std::string_view prefix, const std::string& bytes) {
  return std::string(prefix) + "," + b64::encode(bytes);
}

TEST(TemplateDocumentTest, EachRuleRefusesWithTheOneText) {
  // If the unedited document were refused, the cases that expect a refusal would pass without
  // proving anything.
  ASSERT_TRUE(validate_workflow_template(valid_document()));
  // JPEG bytes that img labels as image/png. The accepted token case shows that the declared type
  // need not match the bytes, as long as they are a picture.
  const std::string jpeg = test::photo_bytes(4, 4, 1, test::ImageFormat::Jpeg);
  std::string astral;  // 60 characters outside the BMP: 120 UTF-16 units
  for (int i = 0; i < 60; ++i) astral += "\xF0\x9F\x98\x80";

  using Edit = std::function<void(Json&)>;
  // The edit is applied to a fresh valid document, and what names the case in a failure message.
  struct Case {
    const char* what;
    Edit edit;
    bool valid;
  };
  // A null token leaves the member out altogether instead of writing a JSON null.
  auto img = [&](Json token) {
    Json i = {{"dataUrl", data_url("data:image/png;base64", jpeg)}};
    if (!token.is_null()) i["token"] = token;
    return i;
  };
  // A few pairs mark a boundary from both sides. Revision 9007199254740990 passes and the next
  // number fails. A name of 60 astral characters passes and 61 fails, so length is counted in
  // UTF-16 units with a limit of 120; in bytes the longest accepted name is 240. A description may
  // be blank but not absent, whereas name, id, summary and label must hold something visible.
  const std::vector<Case> cases = {
      {"schemaVersion 4.0", [](Json& d) { d["schemaVersion"] = 4.0; }, false},
      {"revision 1.0", [](Json& d) { d["revision"] = 1.0; }, false},
      {"revision -1", [](Json& d) { d["revision"] = -1; }, false},
      {"revision max", [](Json& d) { d["revision"] = 9007199254740990; }, true},
      {"revision max+1", [](Json& d) { d["revision"] = 9007199254740991; }, false},
      {"unknown key", [](Json& d) { d["extra"] = 1; }, false},
      {"layout with v2",
       [](Json& d) {
         d["schemaVersion"] = 2;
         d["layout"] = Json::array();
         d["plan"]["nodes"] =
             Json::parse(R"([{"id":"a","kind":"skill"},{"id":"b","kind":"skill"}])");
         d["plan"]["edges"] = Json::array();
         d["outputs"] = Json::parse(R"([{"id":"o1","label":"x","node":"a","port":"text"}])");
         d["inputs"][0].erase("whole");
       },
       false},
      {"layout null", [](Json& d) { d["layout"] = nullptr; }, false},
      {"layout without schemaVersion", [](Json& d) { d.erase("schemaVersion"); }, false},
      {"no layout, v1",
       [](Json& d) {
         // Version 1 is accepted once the newer parts are gone: no layout, no loop node and no
         // whole on the input. The parameter list is emptied because its entry names n1, which no
         // longer exists after the nodes are replaced.
         d["schemaVersion"] = 1;
         d.erase("layout");
         d["plan"]["nodes"] =
             Json::parse(R"([{"id":"a","kind":"skill"},{"id":"b","kind":"skill"}])");
         d["plan"]["edges"] = Json::array();
         d["outputs"] = Json::parse(R"([{"id":"o1","label":"x","node":"a","port":"text"}])");
         d["inputs"] = Json::parse(R"([{"id":"in1","label":"x","type":"text"}])");
         d["parameters"] = Json::array();
       },
       true},
      {"no description", [](Json& d) { d.erase("description"); }, false},
      {"blank description", [](Json& d) { d["description"] = "   "; }, true},
      {"blank name", [](Json& d) { d["name"] = " \u3000"; }, false},
      {"blank id", [](Json& d) { d["id"] = " "; }, false},
      {"blank summary", [](Json& d) { d["plan"]["summary"] = ""; }, false},
      {"blank label", [](Json& d) { d["inputs"][0]["label"] = " "; }, false},
      {"name of 60 astral", [&](Json& d) { d["name"] = astral; }, true},
      {"name of 61 astral", [&](Json& d) { d["name"] = astral + "\xF0\x9F\x98\x80"; }, false},
      {"1 node",
       [](Json& d) {
         // The higher index goes first. Erasing 1 first would move the last node down and leave
         // index 2 out of range.
         d["plan"]["nodes"].erase(2);
         d["plan"]["nodes"].erase(1);
       },
       false},
      {"25 nodes",
       [](Json& d) {
         // Three nodes are already there, so 22 more make 25.
         for (int i = 0; i < 22; ++i) {
           d["plan"]["nodes"].push_back({{"id", "x" + std::to_string(i)}, {"kind", "skill"}});
         }
       },
       false},
      {"65 edges",
       [](Json& d) {
         // Two edges plus 63 copies of the first make 65.
         for (int i = 0; i < 63; ++i) d["plan"]["edges"].push_back(d["plan"]["edges"][0]);
       },
       false},
      {"49 inputs",
       [](Json& d) {
         // One input plus 48 make 49. The added ones are images without content, which is
         // optional.
         for (int i = 0; i < 48; ++i) {
           d["inputs"].push_back(
               {{"id", "i" + std::to_string(i)}, {"label", "l"}, {"type", "image"}});
         }
       },
       false},
      {"no outputs", [](Json& d) { d["outputs"] = Json::array(); }, false},
      {"no parameters", [](Json& d) { d["parameters"] = Json::array(); }, true},
      {"node id = input id", [](Json& d) { d["inputs"][0]["id"] = "n3"; }, false},
      {"bad identifier", [](Json& d) { d["outputs"][0]["id"] = "1x"; }, false},
      {"identifier of 33 bytes", [](Json& d) { d["outputs"][0]["id"] = std::string(33, 'a'); },
       false},
      {"edge to an input",
       [](Json& d) {
         d["plan"]["edges"][0] = {
             {"from", "n1"}, {"output", "text"}, {"to", "in1"}, {"input", "text"}};
       },
       false},
      {"edge image->text", [](Json& d) { d["plan"]["edges"][0]["output"] = "image"; }, false},
      {"iteration from a non-loop", [](Json& d) { d["plan"]["edges"][1]["from"] = "n1"; }, false},
      {"overwriteDescribe elsewhere", [](Json& d) { d["plan"]["nodes"][0]["action"] = "other"; },
       false},
      {"loopMode on non-loop", [](Json& d) { d["plan"]["nodes"][2]["loopMode"] = "rows"; }, false},
      {"loopStartItem 101", [](Json& d) { d["plan"]["nodes"][1]["loopStartItem"] = 101; }, false},
      {"loop in v3",
       [](Json& d) {
         d["schemaVersion"] = 3;
         // Removes whole so that this member cannot be the reason for the refusal; the loop node
         // stays.
         d["inputs"][0].erase("whole");
       },
       false},
      {"parameter without default", [](Json& d) { d["parameters"][0].erase("defaultValue"); },
       false},
      {"parameter on a missing node", [](Json& d) { d["parameters"][0]["node"] = "zz"; }, false},
      {"whole on an image input",
       [](Json& d) {
         d["inputs"][0]["type"] = "image";
         // The content holds text, which does not belong to an image input, so it is removed to
         // leave whole as the thing under test.
         d["inputs"][0].erase("content");
       },
       false},
      {"token prefix alone", [&](Json& d) { d["inputs"][0]["content"]["images"] = {img("@图片")}; },
       false},
      {"tokens 0 and 1",
       [&](Json& d) {
         // Numbering may start at 0. A token needs digits after the prefix, as the case before
         // shows, and must not repeat within the input, as the next one shows.
         d["inputs"][0]["content"]["images"] = {img("@图片0"), img("@图片1")};
       },
       true},
      {"token twice",
       [&](Json& d) {
         d["inputs"][0]["content"]["images"] = {img("@图片1"), img("@图片1")};
       },
       false},
      {"text image without token",
       [&](Json& d) { d["inputs"][0]["content"]["images"] = {img(nullptr)}; }, false},
      {"svg prefix",
       [&](Json& d) {
         auto i = img("@图片1");
         // The bytes are the same acceptable picture; only the media type differs.
         i["dataUrl"] = data_url("data:image/svg+xml;base64", jpeg);
         d["inputs"][0]["content"]["images"] = {i};
       },
       false},
      {"upper-case prefix",
       [&](Json& d) {
         auto i = img("@图片1");
         // The prefix is compared with its letter case, although URL schemes and media types are
         // case-insensitive elsewhere.
         i["dataUrl"] = data_url("DATA:image/png;base64", jpeg);
         d["inputs"][0]["content"]["images"] = {i};
       },
       false},
      {"not a picture",
       [&](Json& d) {
         auto i = img("@图片1");
         // Correct base64 under an allowed prefix, so the refusal has to come from looking at the
         // decoded bytes.
         i["dataUrl"] = data_url("data:image/png;base64", "hello world");
         d["inputs"][0]["content"]["images"] = {i};
       },
       false},
      {"base64 with a blank",
       [&](Json& d) {
         auto i = img("@图片1");
         std::string url = i["dataUrl"];
         // The prefix with its comma takes 22 characters, so position 40 lies 18 characters into
         // the payload. A decoder that skips white space would miss it.
         url.insert(40, " ");
         i["dataUrl"] = url;
         d["inputs"][0]["content"]["images"] = {i};
       },
       false},
      {"image content without images",
       [](Json& d) {
         // Content may be left out, but when an image input has one, it must carry images.
         d["inputs"].push_back(
             {{"id", "in2"}, {"label", "图"}, {"type", "image"}, {"content", Json::object()}});
       },
       false},
      {"layout node with type", [](Json& d) { d["layout"][0]["type"] = "text"; }, false},
      {"layout input twice",
       [](Json& d) {
         d["layout"][1]["inputs"] = {"in1", "in1"};
       },
       false},
      {"layout without node or inputs", [](Json& d) { d["layout"][1].erase("inputs"); }, false},
      {"layout width 0", [](Json& d) { d["layout"][1]["width"] = 0; }, false},
      {"layout x at the bound", [](Json& d) { d["layout"][1]["x"] = 10000000; }, false},
      {"layout id = node id elsewhere", [](Json& d) { d["layout"][1]["id"] = "n2"; }, true},
  };
  for (const auto& c : cases) {
    // A new document for each case, so no edit carries over to the next.
    Json doc = valid_document();
    c.edit(doc);
    auto r = validate_workflow_template(doc);
    // Does not stop at a mismatch, so one run reports every case that went wrong.
    EXPECT_EQ(r.has_value(), c.valid) << c.what;
    if (!r) {
      EXPECT_EQ(format_app_error(r.error()), "流程模板格式无效或包含不支持的字段") << c.what;
    }
  }
}

TEST(TemplateDocumentTest, IntegersAreLexicalAndTheSizeLimitIsExact) {
  // 1e0 and 4.0 equal whole numbers but are written as floating point. The check goes by how the
  // number is written and not by its value.
  auto parsed = json::parse_json(R"({"a":1e0,"b":4,"c":4.0})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(is_template_integer((*parsed)["a"]));
  EXPECT_TRUE(is_template_integer((*parsed)["b"]));
  EXPECT_FALSE(is_template_integer((*parsed)["c"]));

  // Three large carried pictures bring the document to exactly the limit; the description
  // makes up the last bytes. One byte more is refused.
  const std::string jpeg = test::photo_bytes(4, 4, 1, test::ImageFormat::Jpeg);
  // Zero bytes after a real JPEG make it large while its beginning still marks it as a picture.
  // Rounding down to a multiple of 3 avoids base64 padding, so n bytes become exactly n / 3 * 4
  // characters. n must not be smaller than the JPEG, or resize would cut it off.
  auto raw = [&](std::size_t n) {
    std::string b = jpeg;
    b.resize(n - n % 3, '\0');
    return b;
  };
  Json doc = valid_document();
  // Carries no token. An image input accepts that, while a text input does not.
  auto picture = [&](std::size_t n) {
    return Json{{"dataUrl", "data:image/png;base64," + b64::encode(raw(n))}};
  };
  doc["inputs"].push_back(
      {{"id", "big"},
       {"label", "图"},
       {"type", "image"},
       {"content", {{"images", {picture(8'000'001), picture(8'000'001), picture(7'000'002)}}}}});
  // Measured on the compact form, with the description still empty. The three pictures alone
  // contribute 10666668 + 10666668 + 9333336 base64 characters.
  const auto size = json::write_compact(doc)->size();
  // The deficit below is unsigned and would wrap to a huge number if the document were already
  // over the limit.
  ASSERT_LT(size, kMaxDocumentBytes);
  const std::size_t deficit = kMaxDocumentBytes - size;
  // Every 3 raw bytes add 4 characters, so the picture takes up the whole groups of four and the
  // description the remaining 0 to 3 bytes. With a deficit of 10, the picture grows by 6 bytes,
  // which is 8 characters, and the description becomes "xx".
  doc["inputs"].back()["content"]["images"][2] = picture(7'000'002 + 3 * (deficit / 4));
  doc["description"] = std::string(deficit % 4, 'x');
  // Confirms the arithmetic before the limit is tested, since a document one byte short would also
  // be accepted.
  ASSERT_EQ(json::write_compact(doc)->size(), kMaxDocumentBytes);
  EXPECT_TRUE(validate_workflow_template(doc));
  // An x needs no escaping, so the document grows by exactly one byte and the size is the only
  // thing that changed.
  doc["description"] = doc["description"].get<std::string>() + "x";
  EXPECT_FALSE(validate_workflow_template(doc));
}

}  // namespace
}  // namespace qv::core::workflow_templates
