/*
 * Validation walks the JSON tree with small predicates and stops at the first one that fails. A
 * Validator first checks the envelope, meaning the allowed keys, total size, version and required
 * fields, and then goes through the sections in a fixed order. Plan nodes and inputs are recorded
 * as they pass, and later sections resolve their references against those records. The schema
 * version read from the envelope decides which keys, node kinds and ports are accepted further
 * down.
 */
#include "core/workflow_templates/template_document.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/base64.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::workflow_templates {
namespace {

using Json = nlohmann::json;
using Keys = std::initializer_list<std::string_view>;

// One below the largest integer that a double-based JSON reader keeps exact, so adding 1 to the
// highest accepted revision still gives an exact number.
constexpr std::int64_t kMaxRevision = 9007199254740990;  // 2^53 - 2
constexpr std::size_t kMaxDataUrlBytes = 12'000'000;
constexpr double kMaxCoordinate = 10'000'000.0;

// Also serves as the object test, since any other JSON type fails. It says nothing about absent
// keys, so required ones need a separate check.
bool keys_within(const Json& v, Keys allowed) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

// Must precede each lookup of a key that may be absent: indexing a const JSON object with a
// missing key is undefined, not null.
bool has(const Json& obj, const char* key) { return obj.contains(key); }

// Both ends are included, and a number written as 2.0 is refused even where 2 would be in range.
bool int_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (!is_template_integer(v)) return false;
  const auto n = v.get<std::int64_t>();
  return n >= lo && n <= hi;
}

// The limit counts UTF-16 units, not bytes or characters: a Chinese character such as 图 counts 1,
// most emoji count 2.
bool text_within(const Json& v, std::size_t max) {
  return v.is_string() && text::utf16_length(v.get_ref<const std::string&>()) <= max;
}

bool non_blank(const Json& v, std::size_t max) {
  return text_within(v, max) && !text::is_blank(v.get_ref<const std::string&>());
}

bool is_one_of(const Json& v, Keys options) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

// ASCII only, starting with a letter, 1 to 32 long: "step_1" passes, "1step" and "_step" do not.
// Since only ASCII can pass, the byte count equals the character count.
bool identifier(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Compares leading bytes with the PNG, JPEG, GIF and BMP signatures. WebP needs two tests, because
// RIFF is a general container and the format name follows at offset 8, after the size field.
bool known_signature(const std::vector<std::uint8_t>& b) {
  auto starts = [&](std::string_view sig) {
    // The cast matters where char is signed: there '\x89' is negative and would never equal the
    // byte 0x89.
    return b.size() >= sig.size() &&
           std::equal(sig.begin(), sig.end(), b.begin(),
                      [](char s, std::uint8_t c) { return static_cast<std::uint8_t>(s) == c; });
  };
  if (starts("\x89PNG\r\n\x1a\n") || starts("\xFF\xD8\xFF") || starts("GIF87a") ||
      starts("GIF89a") || starts("BM")) {
    return true;
  }
  return b.size() >= 12 && starts("RIFF") && b[8] == 'W' && b[9] == 'E' && b[10] == 'B' &&
         b[11] == 'P';
}

// The prefix must be followed by at least one ASCII digit: "@图片12" passes, "@图片" alone does not.
bool valid_token(const Json& v) {
  static constexpr std::string_view kPrefix = "@图片";
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.starts_with(kPrefix) || s.size() == kPrefix.size()) return false;
  for (char c : s.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The caller owns the token set and passes the same one for every image of a content block, which
// is how a repeated token is noticed.
bool valid_image(const Json& image, bool text_type, std::unordered_set<std::string>& tokens) {
  if (!keys_within(image, {"dataUrl", "token"})) return false;
  if (!has(image, "dataUrl") || !image["dataUrl"].is_string()) return false;
  std::string_view url = image["dataUrl"].get_ref<const std::string&>();
  const auto comma = url.find(',');
  // The length limit covers the whole URL with its prefix and is applied before decoding, so an
  // oversized string is never decoded.
  if (comma == std::string_view::npos || url.size() > kMaxDataUrlBytes) return false;
  // The part before the comma must match a whole entry, so a media type with extra parameters or
  // different letter case is refused.
  if (!is_one_of(Json(std::string(url.substr(0, comma))),
                 {"data:image/png;base64", "data:image/jpeg;base64", "data:image/webp;base64",
                  "data:image/gif;base64", "data:image/bmp;base64"})) {
    return false;
  }
  auto bytes = b64::decode(url.substr(comma + 1));
  if (!bytes || !known_signature(*bytes)) return false;
  // Tokens are required and must be unique only in text content; in image content the key is
  // allowed but its value is not looked at.
  if (text_type) {
    if (!has(image, "token") || !valid_token(image["token"])) return false;
    if (!tokens.insert(image["token"].get<std::string>()).second) return false;
  }
  return true;
}

// The two types have opposite rules. Text content needs a text, which may be empty, and may omit
// its images or give an empty list; image content must not have a text and needs 1 to 48 images.
bool valid_content(const Json& content, std::string_view type) {
  if (!keys_within(content, {"text", "images"})) return false;
  const bool text_type = type == "text";
  if (text_type) {
    if (!has(content, "text") || !text_within(content["text"], 32'000)) return false;
  } else if (has(content, "text")) {
    return false;
  }
  if (!has(content, "images")) return text_type;
  const auto& images = content["images"];
  if (!images.is_array() || images.size() > 48) return false;
  if (!text_type && images.empty()) return false;
  std::unordered_set<std::string> tokens;
  for (const auto& image : images) {
    if (!valid_image(image, text_type, tokens)) return false;
  }
  return true;
}

// Shares the coordinate limit for positions and sizes; with positive set, zero is refused as well.
bool finite_number(const Json& v, bool positive) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= kMaxCoordinate) return false;
  return !positive || d > 0;
}

// Serves for one run only: the id sets fill up as it goes, so a second run would meet its own ids
// as duplicates. It keeps a reference to the document and pointers into it, so the document must
// outlive it unchanged.
class Validator {
 public:
  explicit Validator(const Json& doc) : doc_(doc) {}

  bool run() {
    if (!keys_within(doc_, {"format", "schemaVersion", "id", "revision", "name", "description",
                            "plan", "inputs", "parameters", "outputs", "layout"})) {
      return false;
    }
    // A layout is accepted only with schema version 3 or 4. The version key is tested here for
    // presence too, because its own check comes further down.
    if (has(doc_, "layout") &&
        !(has(doc_, "schemaVersion") && int_in(doc_["schemaVersion"], 3, 4))) {
      return false;
    }
    // Size is measured on the compact form, so whitespace in the source text does not count; a
    // document that cannot be written is refused.
    auto compact = qv::json::write_compact(doc_);
    if (!compact || compact->size() > kMaxDocumentBytes) return false;
    if (!has(doc_, "format") || doc_["format"] != "quorvelle-workflow-template") return false;
    if (!has(doc_, "schemaVersion") || !int_in(doc_["schemaVersion"], 1, 4)) return false;
    version_ = doc_["schemaVersion"].get<std::int64_t>();
    if (!has(doc_, "id") || !non_blank(doc_["id"], 80)) return false;
    if (!has(doc_, "name") || !non_blank(doc_["name"], 120)) return false;
    if (!has(doc_, "revision") || !int_in(doc_["revision"], 0, kMaxRevision)) return false;
    if (!has(doc_, "description") || !text_within(doc_["description"], 2000)) return false;
    // The section methods index these four keys without testing for them, so their presence has to
    // be settled here.
    for (const char* key : {"plan", "inputs", "parameters", "outputs"}) {
      if (!has(doc_, key)) return false;
    }
    // The order is needed: plan() fills nodes_ and inputs() fills inputs_, which the later steps
    // look up. Edges belong to the plan but come last, since an edge may start at an input that is
    // not yet known while the plan is read.
    return plan() && inputs() && parameters() && outputs() && layout() && edges();
  }

 private:
  // Nodes, inputs, parameters and outputs share one id space, so an input cannot reuse the id of a
  // node.
  bool new_id(const Json& id) {
    return identifier(id) && ids_.insert(id.get<std::string>()).second;
  }

  // Gives null both for a reference that is not a string and for an unknown id, so callers need a
  // single test.
  const Json* node_of(const Json& ref) const {
    if (!ref.is_string()) return nullptr;
    auto it = nodes_.find(ref.get<std::string>());
    return it == nodes_.end() ? nullptr : it->second;
  }

  static bool is_loop(const Json* node) { return node && (*node)["kind"] == "loop"; }

  // The plan has its own, much smaller limit, counted in UTF-16 units of its compact form. Edges
  // are only counted here; their contents wait for edges().
  bool plan() {
    const auto& p = doc_["plan"];
    if (!keys_within(p, {"summary", "nodes", "edges"})) return false;
    if (!has(p, "summary") || !non_blank(p["summary"], 2000)) return false;
    auto compact = qv::json::write_compact(p);
    if (!compact || text::utf16_length(*compact) > kMaxPlanUtf16) return false;
    if (!has(p, "nodes") || !has(p, "edges")) return false;
    const auto& nodes = p["nodes"];
    const auto& edges = p["edges"];
    if (!nodes.is_array() || !edges.is_array()) return false;
    if (nodes.size() < 2 || nodes.size() > 24 || edges.size() > 64) return false;
    for (const auto& node : nodes) {
      if (!plan_node(node)) return false;
    }
    return true;
  }

  // Version 4 adds the loop and transport keys; in earlier versions their mere presence refuses
  // the node.
  bool plan_node(const Json& n) {
    const bool v4 = version_ == 4;
    if (v4 ? !keys_within(n, {"id", "kind", "action", "skill", "prompt", "ratio",
                              "overwriteDescribe", "loopMode", "loopStartItem", "agentTransport"})
           : !keys_within(
                 n, {"id", "kind", "action", "skill", "prompt", "ratio", "overwriteDescribe"})) {
      return false;
    }
    const bool loop = has(n, "kind") && n["kind"] == "loop";
    const bool agent = has(n, "kind") && n["kind"] == "agent";
    // Each optional key is bound to the node kind it applies to, so loopMode on an agent node is
    // refused even with a valid value.
    if (has(n, "loopMode") && (!loop || !is_one_of(n["loopMode"], {"rows", "images"}))) {
      return false;
    }
    if (has(n, "loopStartItem") && (!loop || !int_in(n["loopStartItem"], 1, 100))) return false;
    if (has(n, "agentTransport") &&
        (!agent || !is_one_of(n["agentTransport"], {"cloud", "local-ds", "codex-cli"}))) {
      return false;
    }
    if (has(n, "overwriteDescribe")) {
      if (!n["overwriteDescribe"].is_boolean()) return false;
      if (!(has(n, "kind") && n["kind"] == "instruction" && has(n, "action") &&
            n["action"] == "describe")) {
        return false;
      }
    }
    if (!has(n, "id") || !new_id(n["id"])) return false;
    if (!has(n, "kind")) return false;
    // "loop" is missing from the list because it depends on the version: it passes in version 4
    // alone.
    if (!is_one_of(n["kind"],
                   {"agent", "skill", "trigger", "generation", "instruction", "visual-profile"}) &&
        !(v4 && loop)) {
      return false;
    }
    if (has(n, "prompt") && !text_within(n["prompt"], 4000)) return false;
    // Stored only after every check on the node has passed; the pointer refers into the document
    // itself, not to a copy.
    nodes_[n["id"].get<std::string>()] = &n;
    return true;
  }

  // Shared limits for the public lists: at most 48 entries, with a minimum of 0 for inputs and
  // parameters and 1 for outputs.
  bool section(const char* key, std::size_t min) {
    const auto& list = doc_[key];
    return list.is_array() && list.size() >= min && list.size() <= 48;
  }

  bool inputs() {
    if (!section("inputs", 0)) return false;
    for (const auto& in : doc_["inputs"]) {
      // The allowed keys grow with the version: content from version 2, whole in version 4.
      // Version 3 takes the same keys as version 2.
      const bool ok = version_ == 4   ? keys_within(in, {"id", "label", "type", "content", "whole"})
                      : version_ >= 2 ? keys_within(in, {"id", "label", "type", "content"})
                                      : keys_within(in, {"id", "label", "type"});
      if (!ok || !has(in, "id") || !new_id(in["id"])) return false;
      if (!has(in, "label") || !non_blank(in["label"], 120)) return false;
      if (!has(in, "type") || !is_one_of(in["type"], {"text", "image"})) return false;
      const auto& type = in["type"].get_ref<const std::string&>();
      // The whole flag must be a boolean and belongs to text inputs alone.
      if (has(in, "whole") && (!in["whole"].is_boolean() || type != "text")) return false;
      if (has(in, "content") && !valid_content(in["content"], type)) return false;
      inputs_.insert(in["id"].get<std::string>());
    }
    return true;
  }

  bool parameters() {
    if (!section("parameters", 0)) return false;
    for (const auto& p : doc_["parameters"]) {
      if (!keys_within(p, {"id", "label", "node", "field", "defaultValue"})) return false;
      if (!has(p, "id") || !new_id(p["id"])) return false;
      if (!has(p, "label") || !non_blank(p["label"], 120)) return false;
      // A parameter must point at a plan node; naming an input is refused, because inputs are not
      // kept in nodes_.
      if (!has(p, "node") || !node_of(p["node"])) return false;
      if (!has(p, "field") || !is_one_of(p["field"], {"ratio", "suffix"})) return false;
      if (!has(p, "defaultValue") || !text_within(p["defaultValue"], 2000)) return false;
    }
    return true;
  }

  bool outputs() {
    if (!section("outputs", 1)) return false;
    for (const auto& o : doc_["outputs"]) {
      if (!keys_within(o, {"id", "label", "node", "port"})) return false;
      if (!has(o, "id") || !new_id(o["id"])) return false;
      if (!has(o, "label") || !non_blank(o["label"], 120)) return false;
      const Json* node = has(o, "node") ? node_of(o["node"]) : nullptr;
      if (!node || !has(o, "port")) return false;
      // The iteration port exists only on loop nodes of version 4. The other three ports are
      // accepted for every node kind.
      if (o["port"] == "iteration") {
        if (version_ != 4 || !is_loop(node)) return false;
      } else if (!is_one_of(o["port"], {"text", "image", "visual-profile"})) {
        return false;
      }
    }
    return true;
  }

  // An item either places one plan node or carries a text or image card with a list of inputs,
  // never both. Item ids have their own set, so an item may share its id with a node.
  bool layout() {
    if (!has(doc_, "layout")) return true;
    const auto& items = doc_["layout"];
    if (!items.is_array() || items.size() > 500) return false;
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> placed;
    std::unordered_set<std::string> used_inputs;
    for (const auto& item : items) {
      if (!keys_within(item, {"id", "node", "inputs", "type", "content", "x", "y", "width",
                              "height", "enclosed"})) {
        return false;
      }
      if (!has(item, "id") || !identifier(item["id"]) ||
          !ids.insert(item["id"].get<std::string>()).second) {
        return false;
      }
      if (!has(item, "enclosed") || !item["enclosed"].is_boolean()) return false;
      for (const char* key : {"x", "y"}) {
        if (!has(item, key) || !finite_number(item[key], false)) return false;
      }
      for (const char* key : {"width", "height"}) {
        if (!has(item, key) || !finite_number(item[key], true)) return false;
      }
      if (has(item, "node")) {
        // A node can be placed once at most, and nothing here demands that every node is placed.
        if (!node_of(item["node"]) || !placed.insert(item["node"].get<std::string>()).second) {
          return false;
        }
        if (has(item, "inputs") || has(item, "type") || has(item, "content")) return false;
        continue;
      }
      if (!has(item, "type") || !is_one_of(item["type"], {"text", "image"})) return false;
      // The list may be empty, which allows a card tied to no input, but an input may appear only
      // once across the whole layout.
      if (!has(item, "inputs") || !item["inputs"].is_array()) return false;
      for (const auto& ref : item["inputs"]) {
        if (!ref.is_string() || !inputs_.contains(ref.get<std::string>())) return false;
        if (!used_inputs.insert(ref.get<std::string>()).second) return false;
      }
      if (has(item, "content") &&
          !valid_content(item["content"], item["type"].get_ref<const std::string&>())) {
        return false;
      }
    }
    return true;
  }

  bool edges() {
    for (const auto& e : doc_["plan"]["edges"]) {
      if (!keys_within(e, {"from", "output", "to", "input"})) return false;
      for (const char* key : {"from", "output", "to", "input"}) {
        if (!has(e, key)) return false;
      }
      // An iteration edge runs from a loop's "iteration" output to a "text" input. It is
      // recognised first because its two port names differ and the equality rule below would
      // refuse it.
      const bool iteration = version_ == 4 && e["output"] == "iteration" && e["input"] == "text" &&
                             is_loop(node_of(e["from"]));
      if (!node_of(e["to"])) return false;
      // An edge may start at a node or a public input but must end at a node, so nothing can flow
      // into an input.
      const bool from_input =
          e["from"].is_string() && inputs_.contains(e["from"].get<std::string>());
      if (!node_of(e["from"]) && !from_input) return false;
      if (iteration) continue;
      if (!is_one_of(e["output"], {"text", "image", "signal", "visual-profile"})) return false;
      // Ordinary edges join ports of the same name: image to image passes, text to image does not.
      if (e["input"] != e["output"]) return false;
    }
    return true;
  }

  const Json& doc_;
  // Set by run() before any section is read; the version rules in the section methods depend on
  // it.
  std::int64_t version_ = 0;
  std::unordered_set<std::string> ids_;
  std::unordered_map<std::string, const Json*> nodes_;
  std::unordered_set<std::string> inputs_;
};

}  // namespace

AppError workflow_template_format_error() {
  return AppError::other("流程模板格式无效或包含不支持的字段");
}

// The JSON library reports unsigned values as integers too, so they are tested first. Without that
// branch 9223372036854775808, one above the int64 maximum, would pass and then wrap when read as
// int64.
bool is_template_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

Result<void> validate_workflow_template(const nlohmann::json& document) {
  if (!Validator(document).run()) return fail(workflow_template_format_error());
  return {};
}

}  // namespace qv::core::workflow_templates
