/*
 * Decides whether a workflow document can be stored and gathers the asset ids it names on the way.
 * Version, text size and node count are tested first. A DocumentCheck then works in a fixed order:
 * the node pass fills the id set and the dependency lists, the dependency pass looks for cycles in
 * those lists, and the run pass compares the runs with the ids. A broken rule is answered with one
 * general text, a cycle with its own. The checks read the JSON in place through references and
 * string views, so the document must stay unchanged meanwhile.
 */
#include "core/canvas_workflow/validate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/canvas_workflow/document.h"
#include "support/json_value.h"

namespace qv::core::canvas_workflow {
namespace {

using nlohmann::json;

// One lasting null, so that member() can return a reference even when there is nothing to refer
// to.
const json kNull;

// ---- reading helpers: a missing key (or a member of a non-object) reads as null ---------------
const json& member(const json& v, std::string_view key) {
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Tells a key holding null from an absent key, which member() cannot do. Rules for optional keys
// start from this, so "triggerCount": null is refused instead of being taken as left out.
bool has_key(const json& v, std::string_view key) {
  return v.is_object() && v.find(key) != v.end();
}

bool is_text(const json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

bool is_non_empty_string(const json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Needs a string: get_ref throws for another type, so the type has to be tested before the call.
const std::string& str(const json& v) { return v.get_ref<const std::string&>(); }

// A JSON integer of at least 0 (never a fraction).
std::optional<std::uint64_t> non_negative(const json& v) {
  // The parser of nlohmann::json stores integers of at least 0 as unsigned, while a document built
  // in code can hold them as signed; the second branch takes those. 3.0 is a floating value and
  // gives nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

bool integer_within(const json& v, std::uint64_t low, std::uint64_t high) {
  auto n = non_negative(v);
  return n && *n >= low && *n <= high;
}

bool is_finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// An array of strings; `non_empty` refuses "", `distinct` refuses repeats.
bool string_array(const json& v, bool non_empty, bool distinct) {
  if (!v.is_array()) return false;
  // The views point into the array's own strings, so no text is copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : v) {
    if (!e.is_string() || (non_empty && str(e).empty())) return false;
    if (distinct && !seen.insert(str(e)).second) return false;
  }
  return true;
}

bool array_holds(const json& array, const std::string& text) {
  if (!array.is_array()) return false;
  return std::any_of(array.begin(), array.end(), [&](const json& e) { return is_text(e, text); });
}

// A subset test: an allowed key may be absent, but one key outside the list fails the object.
template <std::size_t N>
bool keys_within(const json& object, const std::array<std::string_view, N>& allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

bool is_image_port(std::string_view port) {
  return port == "image" || port == "first-frame" || port == "last-frame";
}

void add_all(const json& strings, AssetIdSet& assets) {
  for (const auto& e : strings) assets.insert(str(e));
}

// An image output: asset ids or node ids (or both); its asset ids are collected.
bool check_image_output(const json& output, AssetIdSet& assets) {
  const bool has_assets = has_key(output, "assetIds");
  const bool has_nodes = has_key(output, "nodeIds");
  if (!has_assets && !has_nodes) return false;
  if (has_nodes && !string_array(member(output, "nodeIds"), true, false)) return false;
  if (has_assets) {
    const json& ids = member(output, "assetIds");
    // Asset ids may be empty strings here, unlike node ids above and the asset ids of a text
    // output.
    if (!string_array(ids, false, false)) return false;
    add_all(ids, assets);
  }
  return true;
}

// An optional list of non-empty asset ids, collected when present.
bool check_optional_asset_ids(const json& holder, AssetIdSet& assets) {
  if (!has_key(holder, "assetIds")) return true;
  const json& ids = member(holder, "assetIds");
  if (!string_array(ids, true, false)) return false;
  add_all(ids, assets);
  return true;
}

// A node's output, checked by its type.
bool check_node_output(const json& output, AssetIdSet& assets) {
  const json& type = member(output, "type");
  if (is_text(type, "image")) return check_image_output(output, assets);
  if (is_text(type, "text")) {
    return member(output, "text").is_string() && check_optional_asset_ids(output, assets);
  }
  if (is_text(type, "session")) return string_array(member(output, "nodeIds"), false, false);
  if (is_text(type, "visual-profile")) {
    // The upper bound is the whole unsigned range, so the version only has to be an integer of at
    // least 1.
    return is_non_empty_string(member(output, "profileId")) &&
           integer_within(member(output, "version"), 1, UINT64_MAX);
  }
  return false;
}

// An output kept in a finished loop item: only its type, image rule and asset ids are checked.
bool check_loop_output(const json& output, AssetIdSet& assets) {
  const json& type = member(output, "type");
  if (is_text(type, "image")) return check_image_output(output, assets);
  // Looser than check_node_output: a text output without its "text" member passes here.
  if (is_text(type, "text") || is_text(type, "session") || is_text(type, "visual-profile")) {
    return check_optional_asset_ids(output, assets);
  }
  return false;
}

using CellKey = std::pair<std::string, std::string>;  // canvas note id, cell id

// What the rules ask of "the other nodes", gathered once over the raw node array so that every
// rule is a lookup. Only string ids, note ids and cell ids can ever equal the strings the rules
// compare them with; a node whose own values are not strings fails its own checks.
struct NodeIndex {
  // Positions in the node array. emplace leaves an existing entry alone, so the first of several
  // nodes with one id wins.
  std::unordered_map<std::string, std::size_t> first_by_id;
  // Text nodes whose target names the note, in document order.
  std::unordered_map<std::string, std::vector<std::size_t>> text_writers_by_note;
  // Text nodes per (note, cellId).
  std::map<CellKey, int> text_cell_users;
  // Nodes of any kind that claim (note, cell) through cellId or cellIds.
  std::map<CellKey, int> cell_claims;
  // The first text node that writes (note, cell).
  std::map<CellKey, std::size_t> cell_writer;
  // The first node whose resultNodeIds names the canvas node.
  std::unordered_map<std::string, std::size_t> result_writer;
  // How many nodes name each text source; check_text_source accepts only a count of 1.
  std::unordered_map<std::string, int> text_sources;

  // Runs before any node has been checked, so it skips values of the wrong type instead of
  // failing. Building it over the whole array first lets a node refer to one that stands later in
  // the document.
  explicit NodeIndex(const json& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const json& node = nodes[i];
      if (const json& id = member(node, "id"); id.is_string()) first_by_id.emplace(str(id), i);
      if (const json& source = member(node, "textSource"); source.is_string()) {
        ++text_sources[str(source)];
      }
      if (const json& results = member(node, "resultNodeIds"); results.is_array()) {
        for (const auto& r : results) {
          if (r.is_string()) result_writer.emplace(str(r), i);
        }
      }
      index_target(node, i);
    }
  }

 private:
  // Files the node's textTarget under its note and cells. Claims count for nodes of any kind, but
  // only text nodes are recorded as writers that others can depend on.
  void index_target(const json& node, std::size_t i) {
    const json& target = member(node, "textTarget");
    const json& note = member(target, "nodeId");
    if (!note.is_string()) return;
    const bool text_node = is_text(member(node, "kind"), kText);
    std::vector<std::string> cells;
    if (const json& cell = member(target, "cellId"); cell.is_string()) {
      cells.push_back(str(cell));
      if (text_node) ++text_cell_users[{str(note), str(cell)}];
    }
    if (const json& more = member(target, "cellIds"); more.is_array()) {
      for (const auto& c : more) {
        if (c.is_string()) cells.push_back(str(c));
      }
    }
    // A cell named in both cellId and cellIds must count as one claim, or the node would clash
    // with itself. cellId "a" with cellIds ["a","b"] gives one claim on a and one on b.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    for (const auto& cell : cells) {
      ++cell_claims[{str(note), cell}];
      if (text_node) cell_writer.emplace(CellKey{str(note), cell}, i);
    }
    if (text_node) text_writers_by_note[str(note)].push_back(i);
  }
};

// Checks the record of one finished pass through the loop body: each body node has a step that is
// done and an object of outputs.
bool check_completed_item(const json& record, const std::unordered_set<std::string>& body,
                          AssetIdSet& assets) {
  const json& outputs = member(record, "outputs");
  const json& steps = member(record, "steps");
  auto keyed_by_body = [&](const json& object) {
    // Keys of an object are distinct, so equal sizes together with the containment test below mean
    // that the keys are exactly the body ids.
    if (!object.is_object() || object.size() != body.size()) return false;
    for (const auto& [key, value] : object.items()) {
      if (!body.contains(key)) return false;
    }
    return true;
  };
  if (!keyed_by_body(outputs) || !keyed_by_body(steps)) return false;
  for (const auto& [key, step] : steps.items()) {
    if (!is_text(member(step, "status"), "done")) return false;
  }
  for (const auto& [key, body_outputs] : outputs.items()) {
    if (!body_outputs.is_object()) return false;
    for (const auto& [name, output] : body_outputs.items()) {
      if (!check_loop_output(output, assets)) return false;
    }
  }
  return true;
}

// Holds for a run without a loop. Otherwise it checks the loop node, the body, the position and
// the records in turn, and adds the items' asset ids to the set as it goes.
bool loop_rules_hold(const json& run, const json& nodes, AssetIdSet& assets) {
  if (!has_key(run, "loop")) return true;
  const json& loop = member(run, "loop");
  const json& loop_node = member(loop, "nodeId");
  // The node list is tested here as well because check_run_loop passes on whatever its caller
  // gives it.
  if (!loop_node.is_string() || !nodes.is_array() || nodes.empty()) return false;
  const bool is_loop_node = std::any_of(nodes.begin(), nodes.end(), [&](const json& n) {
    return is_text(member(n, "id"), str(loop_node)) && is_text(member(n, "kind"), kLoop);
  });
  const json& order = member(run, "order");
  // The loop node has to exist with kind "loop" and also take part in the run's order.
  if (!is_loop_node || !array_holds(order, str(loop_node))) return false;

  const json& body_ids = member(loop, "bodyIds");
  if (!body_ids.is_array() || body_ids.empty()) return false;
  std::unordered_set<std::string> body;
  for (const auto& b : body_ids) {
    // Body ids are distinct, stand in the run's order and do not include the loop node itself.
    if (!b.is_string() || str(b) == str(loop_node) || !array_holds(order, str(b)) ||
        !body.insert(str(b)).second) {
      return false;
    }
  }
  const auto index = non_negative(member(loop, "index"));
  const bool has_start = has_key(loop, "startIndex");
  // An absent startIndex counts as 0, while a present one that is not a non-negative integer gives
  // nothing and fails below.
  const auto start =
      has_start ? non_negative(member(loop, "startIndex")) : std::optional<std::uint64_t>(0);
  const json& completed = member(loop, "completed");
  if (!index || !start || *start > static_cast<std::uint64_t>(kMaxLoopStartIndex) ||
      !completed.is_array()) {
    return false;
  }
  const bool done = is_text(member(run, "status"), "done");
  // Before the items are known, the loop stands at its start with nothing completed, and the run
  // cannot be done.
  if (!has_key(loop, "items")) return *index == *start && completed.empty() && !done;

  const json& items = member(loop, "items");
  if (!items.is_array() || items.empty() || items.size() > kMaxLoopItems) return false;
  const std::uint64_t n = items.size();
  const std::uint64_t s = *start + completed.size();
  // The index points at the item after the completed ones, or stays on the last item when all are
  // completed. With 5 items, start 1 and 2 completed, s is 3 and index must be 3; with 4
  // completed, s is 5 and index must be 4. More completed records than items left fails as well.
  if (*start >= n || *index >= n || !(*index == s || (s == n && *index + 1 == n))) return false;
  // A finished run must have completed each item from the start index on.
  if (done && s != n) return false;
  for (const auto& item : items) {
    const json& ids = member(item, "assetIds");
    if (!item.is_object() || !member(item, "text").is_string() || !string_array(ids, true, false)) {
      return false;
    }
    add_all(ids, assets);
  }
  return std::all_of(completed.begin(), completed.end(), [&](const json& record) {
    return check_completed_item(record, body, assets);
  });
}

// The two failures are kept apart because they are answered with different texts.
enum class Verdict { kOk, kInvalid, kCycle };

// Holds the state of one check over one node array. check_nodes must succeed before the other two
// passes, which read the lists and ids it fills. An instance serves one document, since the ids
// and dependencies are not cleared between calls.
class DocumentCheck {
 public:
  explicit DocumentCheck(const json& nodes) : nodes_(nodes), index_(nodes) {}

  bool check_nodes() {
    // Sized before the first node is read, because dependencies are recorded by node position.
    deps_.resize(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!check_node(i)) return false;
    }
    return true;
  }

  // Unknown dependencies are invalid whatever else; then every node must settle.
  Verdict check_dependencies() {
    if (unknown_dependency_) return Verdict::kInvalid;
    const std::size_t n = nodes_.size();
    // Settles nodes from the sources onward: waiting[i] counts the dependencies of i still open,
    // and a node becomes ready when its count reaches 0. In a chain where b needs a and c needs b,
    // a starts ready and frees b, then c.
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::vector<std::size_t>> dependents(n);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
      auto& d = deps_[i];
      // A node may read the same source through several entries; [2,0,2] becomes [0,2] and counts
      // as two dependencies.
      std::sort(d.begin(), d.end());
      d.erase(std::unique(d.begin(), d.end()), d.end());
      waiting[i] = d.size();
      for (std::size_t dep : d) dependents[dep].push_back(i);
      if (d.empty()) ready.push_back(i);
    }
    std::size_t settled = 0;
    while (!ready.empty()) {
      const std::size_t i = ready.back();
      ready.pop_back();
      ++settled;
      for (std::size_t next : dependents[i]) {
        if (--waiting[next] == 0) ready.push_back(next);
      }
    }
    // Nodes on a cycle never reach 0, nor do the nodes behind them. If a and b need each other, 0
    // of 2 settle; a node that depends on itself is caught the same way.
    return settled == n ? Verdict::kOk : Verdict::kCycle;
  }

  bool check_runs(const json& document) {
    const json* runs = nullptr;
    // Declared outside the branch because runs may point at it until the loop below has finished.
    json single = json::array();
    if (has_key(document, "runs")) {
      // When "runs" is present, "run" is not looked at. A single "run" is wrapped in an array so
      // that both forms pass through the same checks.
      runs = &member(document, "runs");
      if (!runs->is_array()) return false;
    } else if (const json& run = member(document, "run"); !run.is_null()) {
      single.push_back(run);
      runs = &single;
    }
    if (!runs) return true;
    // These sets carry over from run to run: ids must differ among all runs, the other two compare
    // active runs with the active ones before them.
    std::unordered_set<std::string> run_ids;
    std::unordered_set<std::string> locked_by_active;
    std::unordered_set<std::string> written_by_active;
    for (const auto& run : *runs) {
      if (!check_run(run, run_ids, locked_by_active, written_by_active)) return false;
    }
    return true;
  }

  // Not const, so that the finished set can be moved out once the last pass has added to it.
  AssetIdSet& assets() { return assets_; }

 private:
  const json& node(std::size_t i) const { return nodes_[i]; }
  // Gives an empty view when the kind is not a string. Rules ask for the kind of other nodes,
  // which may not have been checked themselves yet.
  std::string_view kind_of(std::size_t i) const {
    const json& k = member(node(i), "kind");
    return k.is_string() ? std::string_view(str(k)) : std::string_view();
  }
  // The first node whose id is the string `id`.
  std::optional<std::size_t> find(const json& id) const {
    if (!id.is_string()) return std::nullopt;
    auto it = index_.first_by_id.find(str(id));
    if (it == index_.first_by_id.end()) return std::nullopt;
    return it->second;
  }
  // Records that the node at position from needs the one at position on.
  bool depend_on(std::size_t from, std::size_t on) {
    // Only nodes with string ids can be depended on; any other id fails its node's own check.
    if (!member(node(on), "id").is_string()) return false;
    deps_[from].push_back(on);
    return true;
  }

  bool check_node(std::size_t i) {
    const json& n = node(i);
    const json& id = member(n, "id");
    // The insert both refuses a repeated id and builds the set that the runs are later compared
    // with.
    if (!is_non_empty_string(id) || !ids_.insert(str(id)).second) return false;
    static constexpr std::array<std::string_view, 10> kKinds = {
        "text",    "loop",       "skill",       "agent",       "trigger",
        "planner", "generation", "instruction", "comfy-video", "visual-profile"};
    const json& kind = member(n, "kind");
    if (!kind.is_string() || std::find(kKinds.begin(), kKinds.end(), str(kind)) == kKinds.end()) {
      return false;
    }
    const json& action = member(n, "action");
    if (!is_text(action, "describe") && !is_text(action, "reuse") && !is_text(action, "layers")) {
      return false;
    }
    // These shape tests come before the kind and port rules, which go through inputs as an object.
    if (!is_finite_number(member(n, "x")) || !is_finite_number(member(n, "y")) ||
        !member(n, "prompt").is_string() || !member(n, "provider").is_string() ||
        !member(n, "trigger").is_boolean() || !member(n, "outputPorts").is_array() ||
        !member(n, "inputs").is_object()) {
      return false;
    }
    return check_kind_rules(i) && check_ports(i) && check_outputs(i);
  }

  bool check_kind_rules(std::size_t i) {
    const json& n = node(i);
    const json& inputs = member(n, "inputs");
    const std::string_view kind = kind_of(i);
    if (kind == kPlanner) {
      // A planner gives nothing to other nodes: it has no outputs and no output ports, and both
      // node references and completion entries refuse it as a source.
      const json& outputs = member(n, "outputs");
      if (member(n, "trigger") != false ||
          !keys_within(inputs, std::array<std::string_view, 2>{"image", "text"}) ||
          !outputs.is_object() || !outputs.empty() || !member(n, "outputPorts").empty()) {
        return false;
      }
    }
    if (kind == kTrigger && !keys_within(inputs, std::array<std::string_view, 1>{"completion"})) {
      return false;
    }
    // Counters and completion marks belong to triggers alone; on another kind the mere presence of
    // the key fails, whatever its value.
    if (has_key(n, "triggerCount") &&
        (kind != kTrigger || !integer_within(member(n, "triggerCount"), 0, kMaxTriggerCount))) {
      return false;
    }
    if (has_key(n, "completionSeen") &&
        (kind != kTrigger || !string_array(member(n, "completionSeen"), true, true))) {
      return false;
    }
    if (kind == kLoop && !check_loop_node(n)) return false;
    if (kind == kText) {
      // A text node is either a source, known by a string textSource, or a writer that must name a
      // target cell.
      return member(n, "textSource").is_string() ? check_text_source(n) : check_text_writer(i);
    }
    return true;
  }

  static bool check_loop_node(const json& n) {
    const bool has_mode = has_key(n, "loopMode");
    const json& mode = member(n, "loopMode");
    if (has_mode && !is_text(mode, "rows") && !is_text(mode, "images")) return false;
    if (has_key(n, "loopStartItem") && !integer_within(member(n, "loopStartItem"), 1, 100)) {
      return false;
    }
    // Only the mode "rows" makes the loop take its items from the text port; with "images" or no
    // mode at all they come from the image port.
    const std::string_view item_port = is_text(mode, "rows") ? "text" : "image";
    return keys_within(member(n, "inputs"), std::array<std::string_view, 2>{"signal", item_port});
  }

  // The index has already counted this node's own source, so at() finds an entry and 1 means that
  // no other node shares it.
  bool check_text_source(const json& n) const {
    const json& source = member(n, "textSource");
    // Any other node with this text source (a second node with the same id is refused anyway).
    return !str(source).empty() &&
           keys_within(member(n, "inputs"), std::array<std::string_view, 1>{"signal"}) &&
           !has_key(n, "textTarget") && index_.text_sources.at(str(source)) == 1;
  }

  bool check_text_writer(std::size_t i) const {
    const json& n = node(i);
    const json& target = member(n, "textTarget");
    const json& note = member(target, "nodeId");
    const json& cell = member(target, "cellId");
    if (!is_non_empty_string(note) || !is_non_empty_string(cell)) return false;
    const json& inputs = member(n, "inputs");
    // A writer has exactly one input port, which is either image or text.
    if (inputs.size() != 1 || (!has_key(inputs, "image") && !has_key(inputs, "text"))) {
      return false;
    }
    // This node is part of the count, so at() finds the entry and a value above 1 means that
    // another text node targets the same cell.
    if (index_.text_cell_users.at({str(note), str(cell)}) > 1) return false;
    if (has_key(target, "appendAxis")) {
      const json& axis = member(target, "appendAxis");
      const json& cells = member(target, "axisCellIds");
      // Appending along an axis needs "append" set to true and at least one distinct, non-empty
      // cell id; the offset may be left out.
      if ((!is_text(axis, "column") && !is_text(axis, "row")) || member(target, "append") != true ||
          !string_array(cells, true, true) || cells.empty() ||
          (has_key(target, "axisOffset") && !non_negative(member(target, "axisOffset")))) {
        return false;
      }
    }
    if (has_key(target, "cellIds")) {
      const json& cells = member(target, "cellIds");
      if (!string_array(cells, true, true)) return false;
      for (const auto& c : cells) {
        // This node claims the cell itself; any second claim is another node's.
        if (index_.cell_claims.at({str(note), str(c)}) > 1) return false;
      }
    }
    return true;
  }

  bool check_ports(std::size_t i) {
    const json& n = node(i);
    const bool trigger = kind_of(i) == kTrigger;
    const bool comfy = kind_of(i) == kComfyVideo;
    // Wildcards are remembered per node, so what the previous node read must not carry over.
    wildcard_notes_.clear();
    // nlohmann::json visits the ports in ascending byte order of their names.
    for (const auto& [port, entries] : member(n, "inputs").items()) {
      // "completion" is open to triggers only and the two frame ports to the comfy-video kind; the
      // remaining four are open to each kind, unless check_kind_rules has already narrowed them.
      const bool allowed = (port == "completion" && trigger) ||
                           ((port == "first-frame" || port == "last-frame") && comfy) ||
                           port == "image" || port == "visual-profile" || port == "signal" ||
                           port == "text";
      if (!allowed || !entries.is_array()) return false;
      for (const auto& entry : entries) {
        const bool ok = port == "completion" ? check_completion_entry(entry)
                        : port == "signal"   ? check_signal_entry(i, entry)
                                             : check_input_entry(i, port, entry);
        if (!ok) return false;
      }
    }
    return true;
  }

  // Records no dependency, so a trigger may wait for a node that it starts itself. If a takes its
  // signal from t and t lists a under completion, a depends on t but t on nothing, and there is no
  // cycle.
  bool check_completion_entry(const json& entry) const {
    if (!entry.is_object() || entry.size() != 2) return false;
    // The canvas form takes exactly canvasNodeId and cellId, with the cell fixed to "image"; the
    // entry's size was tested above.
    if (has_key(entry, "canvasNodeId")) {
      return is_non_empty_string(member(entry, "canvasNodeId")) &&
             is_text(member(entry, "cellId"), "image");
    }
    auto source = find(member(entry, "nodeId"));
    if (!source) return false;
    const std::string_view kind = kind_of(*source);
    const json& port = member(entry, "portId");
    return kind != kTrigger && kind != kPlanner && !has_key(node(*source), "textSource") &&
           (is_text(port, "text") || is_text(port, "image") || is_text(port, "iteration") ||
            is_text(port, "visual-profile"));
  }

  // Unlike a completion entry, a signal is a real dependency: the node waits for its trigger, so
  // signals can be part of a cycle.
  bool check_signal_entry(std::size_t i, const json& entry) {
    auto trigger = find(member(entry, "nodeId"));
    if (!trigger || kind_of(*trigger) != kTrigger || !is_text(member(entry, "portId"), "signal") ||
        !entry.is_object() || entry.size() != 2) {
      return false;
    }
    return depend_on(i, *trigger);
  }

  bool check_input_entry(std::size_t i, std::string_view port, const json& entry) {
    // A signal output can be connected to the signal port only, which has its own check.
    if (is_text(member(entry, "portId"), "signal")) return false;
    const bool image_port = is_image_port(port);
    // The forms are tried in a fixed order: asset group, single asset, canvas cell, node
    // reference. The first one whose key holds a string decides, and keys of other forms beside it
    // are refused where they would make the entry ambiguous.
    if (member(entry, "groupId").is_string()) {
      const json& ids = member(entry, "assetIds");
      if (!image_port || has_key(entry, "nodeId") || has_key(entry, "assetId") ||
          has_key(entry, "canvasNodeId") || !string_array(ids, true, false)) {
        return false;
      }
      add_all(ids, assets_);
      return true;
    }
    if (const json& asset = member(entry, "assetId"); asset.is_string()) {
      if (!image_port || has_key(entry, "nodeId")) return false;
      assets_.insert(str(asset));
      return true;
    }
    const json& canvas_node = member(entry, "canvasNodeId");
    if (!canvas_node.is_string()) return check_node_reference(i, entry);
    const json& cell = member(entry, "cellId");
    if ((port != "text" && !image_port) || !entry.is_object() || !cell.is_string() ||
        has_key(entry, "nodeId")) {
      return false;
    }
    const bool every_cell = str(cell) == "*";
    const bool all_text = str(cell) == "*text";
    // "*" belongs to image ports and "*text" to the text port; swapped, either one is refused.
    if ((every_cell && !image_port) || (all_text && port != "text")) return false;
    // A node's second wildcard on the same note adds no dependency its first did not.
    if ((every_cell || all_text) && wildcard_notes_.insert(str(canvas_node)).second) {
      // Reading a note whole means waiting for each text node that writes to it. A node that reads
      // a note this way and also writes to it depends on itself and ends as a cycle.
      auto writers = index_.text_writers_by_note.find(str(canvas_node));
      if (writers != index_.text_writers_by_note.end()) {
        for (std::size_t w : writers->second) {
          if (!depend_on(i, w)) return false;
        }
      }
    }
    // Wildcards get here too and can add the node that produced the canvas node. Without a writer
    // the content is already on the canvas, so there is nothing to wait for and the entry is
    // valid.
    if (auto writer = cell_writer(str(canvas_node), str(cell))) return depend_on(i, *writer);
    return true;
  }

  bool check_node_reference(std::size_t i, const json& entry) {
    const json& target = member(entry, "nodeId");
    auto found = find(target);
    if (found && kind_of(*found) == kPlanner) return false;
    if (!target.is_string() || !member(entry, "portId").is_string()) return false;
    // The target may stand later in the document than this node, since the index covers all nodes
    // from the start.
    if (found) return depend_on(i, *found);
    unknown_dependency_ = true;  // refused after every node has been read
    return true;
  }

  // The text node that writes the cell, else the node that produced the canvas node.
  std::optional<std::size_t> cell_writer(const std::string& note, const std::string& cell) const {
    if (auto it = index_.cell_writer.find({note, cell}); it != index_.cell_writer.end()) {
      return it->second;
    }
    if (auto it = index_.result_writer.find(note); it != index_.result_writer.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  bool check_outputs(std::size_t i) {
    const json& outputs = member(node(i), "outputs");
    if (!outputs.is_object()) return false;
    for (const auto& [name, output] : outputs.items()) {
      if (!check_node_output(output, assets_)) return false;
    }
    return true;
  }

  // False for null, unknown ids and values that are not strings; check_run refuses those in order
  // by its own later tests.
  bool is_planner_id(const json& value) const {
    auto found = find(value);
    return found && kind_of(*found) == kPlanner;
  }

  // The first part applies to each run. Past the status test, only active runs are compared for
  // nodes they lock or write.
  bool check_run(const json& run, std::unordered_set<std::string>& run_ids,
                 std::unordered_set<std::string>& locked_by_active,
                 std::unordered_set<std::string>& written_by_active) {
    if (has_key(run, "triggerQueue")) {
      const json& queue = member(run, "triggerQueue");
      if (!queue.is_array()) return false;
      for (const auto& entry : queue) {
        auto trigger = find(entry);
        if (!trigger || kind_of(*trigger) != kTrigger) return false;
      }
    }
    if (!loop_rules_hold(run, nodes_, assets_)) return false;
    const json& order = member(run, "order");
    // An order that is not an array is let through here and refused further down with the other
    // required members.
    if (order.is_array() &&
        std::any_of(order.begin(), order.end(), [&](const json& e) { return is_planner_id(e); })) {
      return false;
    }
    const json& status = member(run, "status");
    static constexpr std::array<std::string_view, 5> kStatuses = {"done", "failed", "running",
                                                                  "waiting", "stopped"};
    if (!status.is_string() ||
        std::find(kStatuses.begin(), kStatuses.end(), str(status)) == kStatuses.end()) {
      return false;
    }
    const json& id = member(run, "id");
    if (!id.is_string() || !member(run, "threadId").is_string() ||
        !member(run, "steps").is_object() || !order.is_array()) {
      return false;
    }
    for (const auto& e : order) {
      // Relies on ids_ being complete, hence on check_nodes having read all nodes.
      if (!e.is_string() || !ids_.contains(str(e))) return false;
    }
    if (!run_ids.insert(str(id)).second) return false;
    if (!is_active_run_status(status)) return true;

    std::unordered_set<std::string> locked;
    // Without a list of its own, a run locks exactly the nodes in its order; the list of written
    // nodes falls back in the same way.
    const json& locked_list = has_key(run, "lockedNodeIds") ? member(run, "lockedNodeIds") : order;
    if (!locked_list.is_array()) return false;
    for (const auto& e : locked_list) {
      if (!e.is_string() || !ids_.contains(str(e)) || !locked.insert(str(e)).second) return false;
    }
    std::unordered_set<std::string> written;
    const json& write_list = has_key(run, "writeNodeIds") ? member(run, "writeNodeIds") : order;
    if (!write_list.is_array()) return false;
    for (const auto& e : write_list) {
      // Together with the loop below this keeps order within written and written within locked,
      // for example order [a], written [a,b], locked [a,b,c].
      if (!e.is_string() || !locked.contains(str(e)) || !written.insert(str(e)).second) {
        return false;
      }
    }
    for (const auto& e : order) {
      if (!written.contains(str(e))) return false;
    }
    // Active runs may share what they only read, never what one of them writes.
    for (const auto& w : written) {
      // Both directions are tested, so the order of the runs does not matter. If an earlier run
      // locks [a,b,c] and writes [a,b], this one may lock c but not write it, and may not even
      // lock b.
      if (locked_by_active.contains(w)) return false;
    }
    for (const auto& l : locked) {
      if (written_by_active.contains(l)) return false;
    }
    // Added only after both tests, or the run would collide with its own nodes.
    locked_by_active.insert(locked.begin(), locked.end());
    written_by_active.insert(written.begin(), written.end());
    return true;
  }

  const json& nodes_;
  NodeIndex index_;
  // Complete only once check_nodes has succeeded.
  std::unordered_set<std::string> ids_;
  std::vector<std::vector<std::size_t>> deps_;  // by node position
  bool unknown_dependency_ = false;
  std::unordered_set<std::string> wildcard_notes_;  // notes the current node reads whole
  AssetIdSet assets_;
};

AppError invalid() { return AppError::other(std::string(kInvalidDocumentText)); }

}  // namespace

// Checks the loop part of one run on its own, against the nodes the caller passes. When it fails,
// asset_ids may already hold ids from the items read before the failure.
Result<void> check_run_loop(const json& run, const json& nodes, AssetIdSet& asset_ids) {
  if (!loop_rules_hold(run, nodes, asset_ids)) return fail(invalid());
  return {};
}

Result<CheckedWorkflowDocument> check_workflow_document(const json& document) {
  const json& version = member(document, "schema_version");
  // The type test is needed beside the comparison because nlohmann::json treats 1.0 and 1 as
  // equal.
  if (!version.is_number_integer() || version != 1) return fail(invalid());
  // The limit applies to the canonical text, not to the text as it arrived. A string that is not
  // UTF-8 already fails here, and the same text is handed back for storing.
  auto text = workflow_document_text(document);
  if (!text || text->size() > kMaxDocumentBytes) return fail(invalid());
  const json& nodes = member(document, "nodes");
  if (!nodes.is_array() || nodes.size() > kMaxNodes) return fail(invalid());

  DocumentCheck check(nodes);
  if (!check.check_nodes()) return fail(invalid());
  // Reached only when each node is valid in itself, and ahead of the runs, so a document with both
  // a cycle and a broken run is answered with the cycle text.
  switch (check.check_dependencies()) {
    case Verdict::kOk:
      break;
    case Verdict::kInvalid:
      return fail(invalid());
    case Verdict::kCycle:
      return fail(AppError::other(std::string(kCycleText)));
  }
  if (!check.check_runs(document)) return fail(invalid());
  return CheckedWorkflowDocument{std::move(check.assets()), std::move(*text)};
}

// The full check for callers that need only the asset ids; the canonical text is dropped.
Result<AssetIdSet> validate_workflow_document(const json& document) {
  auto checked = QV_TRY(check_workflow_document(document));
  return std::move(checked.asset_ids);
}

}  // namespace qv::core::canvas_workflow
