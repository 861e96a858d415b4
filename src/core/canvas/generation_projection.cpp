/*
 * Draws the work of a generation turn as cards and edges on a project's canvas. A turn is written
 * first as a prompt card with its parent and reference cards; a later call reads that card's
 * position, lays the outputs in a row beside it and marks it done. These calls share no object:
 * they meet through ids that turn_id builds from the job id and turn key, so outputs and status
 * changes must come after the prompt card exists. Runs without a job take a separate path that
 * starts from a source card and searches for free space. Writes happen inside a transaction that
 * is committed last.
 */
#include "core/canvas/generation_projection.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "core/assets/project_membership.h"
#include "core/canvas/card_layout.h"
#include "core/canvas/generation_placement.h"
#include "core/canvas/inputs.h"
#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"
#include "core/canvas/records.h"
#include "support/ids.h"
#include "support/json_parse.h"

namespace qv::core::canvas {

namespace {

// The outputs of a turn are placed from this constant, not from the width stored with the prompt
// card, so changing it also moves the output row.
constexpr double kPromptWidth = 260;
constexpr double kPromptHeight = 148;
constexpr double kAssetCardWidth = 190;
// Outputs start this far right of their source card and follow each other this far apart.
constexpr double kOutputGap = 72;
// Measured from left edge to left edge: cards 190 wide leave 28 between neighbours.
constexpr double kOutputStep = 218;

// For a source whose right edge is at 360, output 0 starts at 432, output 1 at 650 and output 2 at
// 868.
double output_x(double source_right, std::size_t i) {
  return source_right + kOutputGap + kOutputStep * static_cast<double>(i);
}

// Leaves x, y and z_index for the caller to set, because the two callers choose them differently:
// one uses the plain row, the other searches for a free spot. An empty execution means the card
// carries no job and turn reference.
NewCanvasNode output_card(std::string id, std::string project_id,
                          std::optional<std::string> thread_id, const assets::Asset& asset,
                          std::optional<AssetExecutionRefV1> execution) {
  AssetNodePayloadV1 payload;
  payload.snapshot = asset_snapshot_from_fields(asset.name, asset.width, asset.height);
  payload.execution = std::move(execution);
  NewCanvasNode n;
  n.id = std::move(id);
  n.project_id = std::move(project_id);
  n.thread_id = std::move(thread_id);
  n.kind = CanvasNodeKind::kAsset;
  n.asset_id = asset.id;
  n.role = CanvasNodeRole::kOutput;
  n.payload_json = serialize_asset_node_payload(payload);
  n.width = kAssetCardWidth;
  n.height = asset_card_height(payload.snapshot.width, payload.snapshot.height);
  n.position_locked = false;
  return n;
}

struct Box {
  double x, y, width, height;
};

// The comparisons are strict, so cards that merely share an edge do not overlap: a box from x 0 to
// 190 and one starting at x 190 can stand side by side.
bool boxes_overlap(const Box& a, const Box& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The place nearest to the wanted one, searched ring by ring outward in steps of the card's size
// plus 24, where the card covers no visible card; the wanted place when twelve rings find none.
Result<std::pair<double, double>> nearest_free_spot(db::DbConn& conn, std::string_view project_id,
                                                    const Box& want) {
  // Hidden cards are left out, so a new card may land on the place of one. The query runs again
  // for each card, which lets a card see those inserted before it in the same transaction.
  auto shown = QV_TRY(conn.query_all(
      "SELECT x,y,width,height FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL",
      [](const db::Statement& s) {
        return Box{s.get_double(0), s.get_double(1), s.get_double(2), s.get_double(3)};
      },
      project_id));
  // One step moves the card by its own size plus a gap of 24, so two neighbouring candidate spots
  // never overlap each other.
  const double step_x = want.width + 24;
  const double step_y = want.height + 24;
  // Ring 0 is the wanted place itself, ring 1 the eight spots around it, and ring 11 the last one
  // tried.
  for (int ring = 0; ring < 12; ++ring) {
    for (int dy = -ring; dy <= ring; ++dy) {
      for (int dx = -ring; dx <= ring; ++dx) {
        // Skips the inside of the square, which smaller rings have already tested. In ring 2 the
        // offset (1,1) is skipped, while (2,1) is tested.
        if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
        const Box r{want.x + dx * step_x, want.y + dy * step_y, want.width, want.height};
        if (std::none_of(shown.begin(), shown.end(),
                         [&](const Box& c) { return boxes_overlap(r, c); })) {
          // Within a ring the first free spot wins, going from the top row down and from left to
          // right, so a spot up and to the left is preferred over one straight to the right.
          return std::pair{r.x, r.y};
        }
      }
    }
  }
  // Overlap is accepted here rather than failing, so an output is still shown on a crowded canvas.
  return std::pair{want.x, want.y};
}

CanvasEdgeKind edge_kind_of(CreativeRelation r) {
  switch (r) {
    case CreativeRelation::kContinued:
      return CanvasEdgeKind::kContinued;
    case CreativeRelation::kRetry:
      return CanvasEdgeKind::kRetry;
    case CreativeRelation::kBranch:
      return CanvasEdgeKind::kBranch;
  }
  // Reached only by a value outside the listed relations; the switch has no default.
  return CanvasEdgeKind::kContinued;
}

// Each card and edge of a turn gets its id here, from a prefix for its sort and a last part that
// tells siblings apart. Changing a prefix or the last part would make a replay miss the rows
// written earlier and draw the turn twice.
std::string turn_id(std::string_view prefix, const std::string& job_id, const std::string& turn_key,
                    std::string_view last) {
  return stable_projection_id(prefix, job_id, turn_key, last);
}

AssetSnapshotV1 snapshot_of(const ReferenceAssetFacts& facts) {
  return AssetSnapshotV1{facts.name, facts.width, facts.height};
}

std::string asset_card_payload(const AssetSnapshotV1& snapshot, const std::string& job_id,
                               const std::string& turn_key) {
  AssetNodePayloadV1 payload;
  payload.snapshot = snapshot;
  payload.execution = AssetExecutionRefV1{job_id, turn_key, std::nullopt, std::nullopt};
  return serialize_asset_node_payload(payload);
}

// Builds the parent and reference cards of a turn. asset_id may be empty, for a reference path
// that has no asset behind it; the snapshot then still gives the card its name and size.
NewCanvasNode asset_card(std::string id, const GenerationProjectionRequest& r,
                         std::optional<std::string> asset_id, CanvasNodeRole role,
                         const AssetSnapshotV1& snapshot, double x, double y, std::int64_t z) {
  NewCanvasNode n;
  n.id = std::move(id);
  n.project_id = r.project_id;
  n.thread_id = r.thread_id;
  n.kind = CanvasNodeKind::kAsset;
  n.asset_id = std::move(asset_id);
  n.role = role;
  n.payload_json = asset_card_payload(snapshot, r.job_id, r.turn_key);
  n.x = x;
  n.y = y;
  n.width = kAssetCardWidth;
  n.height = asset_card_height(snapshot.width, snapshot.height);
  n.z_index = z;
  n.position_locked = false;
  return n;
}

}  // namespace

Result<GenerationProjectionResult> project_generation_onto_canvas(
    db::Database& db, const GenerationProjectionRequest& r) {
  // The lock lives until the return, so the whole projection runs under it.
  auto conn = db.lock();
  return project_generation_onto_canvas(conn, r);
}

Result<GenerationProjectionResult> project_generation_onto_canvas(
    db::DbConn& conn, const GenerationProjectionRequest& r) {
  // The required texts are checked before the transaction opens, so a bad request costs no
  // database write.
  QV_TRY(require_non_empty(r.project_id, "project id"));
  QV_TRY(require_non_empty(r.thread_id, "thread id"));
  QV_TRY(require_non_empty(r.generation_conversation_id, "generation conversation id"));
  QV_TRY(require_non_empty(r.job_id, "generation job id"));
  QV_TRY(require_non_empty(r.turn_key, "turn key"));
  QV_TRY(require_non_empty(r.prompt, "prompt"));

  // One time is used for each row written below, so the parts of the turn carry the same
  // timestamp.
  const std::int64_t now = conn.clock().unix_seconds();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(require_active_thread(conn, r.project_id, r.thread_id));
  QV_TRY(touch_thread_canvas(conn, r.project_id, r.thread_id, now));

  // A generation conversation belongs to one thread. A link to the same thread is accepted
  // silently, which is what a replay meets; a link to another thread ends the call before any card
  // is drawn.
  if (auto linked = QV_TRY(find_generation_thread(conn, r.generation_conversation_id))) {
    if (*linked != r.thread_id) {
      return fail(canvas_error_from_text(
          "generation conversation already belongs to another creative thread"));
    }
  } else {
    QV_TRY(conn.execute(
        "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
        "VALUES (?1,?2,?3)",
        r.thread_id, r.generation_conversation_id, now));
  }

  // Read before this run writes its cards. Layers are counted from this one value: with top_z 7
  // the prompt goes to 8, a new parent card to 9, and new reference cards to 9 plus their index.
  const CanvasExtent extent = QV_TRY(read_canvas_extent(conn, r.project_id));
  const std::string prompt_id = turn_id("gen-prompt", r.job_id, r.turn_key, "0");

  // Declared outside the if because nodes may point into it and is still used by the placement
  // call below. Without a stored workflow document nodes stays null.
  nlohmann::json document;
  const nlohmann::json* nodes = nullptr;
  if (auto text = QV_TRY(read_workflow_document_json(conn, r.project_id))) {
    document = QV_TRY(json::parse_json_result(*text));
    nodes = workflow_nodes(document);
  }
  const PromptPlacement placement = QV_TRY(choose_prompt_placement(
      conn, r.project_id, r.thread_id, prompt_id, extent, nodes, r.anchor_node_id));
  // Must be asked before the upsert of the prompt card, after which the card would always be
  // found. The answer decides whether project members are added and whether the prompt is stacked
  // beside its sources.
  const bool prompt_is_new = !QV_TRY(get_canvas_node(conn, prompt_id)).has_value();

  PromptNodePayloadV1 payload;
  payload.text = r.prompt;
  payload.applied_prompt = r.applied_prompt;
  payload.provider = r.provider;
  payload.provider_session_id = r.provider_session_id;
  payload.job_id = r.job_id;
  payload.turn_key = r.turn_key;
  payload.ratio = r.ratio;
  payload.visual_profile = r.visual_profile;
  payload.status = "running";
  for (const auto& path : r.references) {
    auto asset = QV_TRY(find_asset_by_store_path(conn, path));
    // A path without an asset is left out of the payload, but the loop further down can still draw
    // a card for it.
    if (!asset) continue;
    // Membership is added on the first run only, so a replay does not put back an asset that has
    // left the project in the meantime.
    if (prompt_is_new) {
      QV_TRY(assets::add_project_member(conn, r.project_id, *asset->id, now));
    }
    payload.reference_assets.push_back(PromptReferenceAssetV1{*asset->id, snapshot_of(*asset)});
  }

  NewCanvasNode prompt;
  prompt.id = prompt_id;
  prompt.project_id = r.project_id;
  prompt.thread_id = r.thread_id;
  prompt.kind = CanvasNodeKind::kPrompt;
  prompt.payload_json = serialize_prompt_node_payload(payload);
  prompt.x = placement.x;
  prompt.y = placement.y;
  prompt.width = kPromptWidth;
  prompt.height = kPromptHeight;
  prompt.z_index = extent.top_z + 1;
  prompt.position_locked = placement.position_locked;
  // Written ahead of the parent and input edges, which name this card as their target.
  QV_TRY(upsert_projection_node(conn, prompt, now));

  GenerationProjectionResult result;
  result.prompt_node_id = prompt_id;

  // The parent card the turn continues from.
  if (r.parent_node_id) {
    // A parent node given by id takes precedence over the path. The path then serves only as a
    // cross-check: a parent card without an asset, or with an asset not stored under that path,
    // fails the whole projection.
    auto parent = QV_TRY(check_parent_node(conn, r.project_id, r.thread_id, *r.parent_node_id));
    if (r.parent_asset_path &&
        (!parent.asset_id ||
         !QV_TRY(asset_has_store_path(conn, *parent.asset_id, *r.parent_asset_path)))) {
      return fail(
          canvas_error("parent node " + *r.parent_node_id + " does not match parent asset path"));
    }
    result.parent_node_id = parent.id;
  } else if (r.parent_asset_path) {
    // With only a path, the parent is a lookup: an existing card in the thread is preferred, and a
    // new one is made if there is none. A path with no asset leaves the turn without a parent
    // instead of failing.
    if (auto asset = QV_TRY(find_asset_by_store_path(conn, *r.parent_asset_path))) {
      if (auto found =
              QV_TRY(find_continuation_node(conn, r.project_id, r.thread_id, *asset->id))) {
        result.parent_node_id = *found;
      } else {
        // The new card goes 240 left of the prompt, but not further left than 24: a prompt at 500
        // gives 260, a prompt at 200 gives 24. At 260 the card ends at 450, 50 short of the
        // prompt.
        auto card = asset_card(turn_id("gen-parent", r.job_id, r.turn_key, "0"), r, asset->id,
                               CanvasNodeRole::kOutput, snapshot_of(*asset),
                               std::max(placement.x - 240, 24.0), placement.y, extent.top_z + 2);
        result.parent_node_id = QV_TRY(upsert_projection_node(conn, card, now)).id;
      }
    }
  }
  // Without a relation no edge is drawn, yet the parent id is still returned in the result.
  if (result.parent_node_id && r.creative_relation) {
    NewCanvasEdge edge{turn_id("gen-edge", r.job_id, r.turn_key, "parent"),
                       r.project_id,
                       r.thread_id,
                       *result.parent_node_id,
                       prompt_id,
                       edge_kind_of(*r.creative_relation),
                       0};
    QV_TRY(upsert_projection_edge(conn, edge, now));
  }

  // Reference cards and their input edges.
  std::vector<std::string> new_reference_ids;
  // Paths already handled, so a reference listed twice gets one card and one edge. Positions are
  // not closed up: for paths a, a, b the input edges have ordinals 0 and 2.
  std::set<std::string> met;
  for (std::size_t i = 0; i < r.references.size(); ++i) {
    const std::string& path = r.references[i];
    // The list of node ids may be shorter than the references. A position past its end is searched
    // for below, while a present but empty entry means no card and no edge.
    const bool has_entry = i < r.reference_node_ids.size();
    // Comes before the path is recorded in met, so an empty entry does not block a later entry for
    // the same path that does name a card.
    if (has_entry && !r.reference_node_ids[i]) continue;
    if (!met.insert(path).second) continue;
    // The parent asset is not shown a second time as an input.
    if (r.parent_asset_path && *r.parent_asset_path == path) continue;

    // Taken from the position in the request, not from the number of cards drawn, so skipping a
    // reference does not change the ids of those after it.
    const std::string index = format_reference_index(i);
    const std::string edge_id = turn_id("gen-edge", r.job_id, r.turn_key, "input-" + index);
    std::optional<std::string> node_id;
    if (has_entry) {
      node_id = take_node_id(
          QV_TRY(check_reference_node(conn, r.project_id, *r.reference_node_ids[i], path)));
    } else {
      // The source of this turn's own earlier edge is tried first, so a replay stays with the card
      // it used before. Next comes a card in the project that shows the same path, and only then
      // is a new card made.
      node_id = QV_TRY(find_reference_edge_source(conn, edge_id, r.project_id, path));
      if (!node_id) node_id = QV_TRY(find_asset_node_by_store_path(conn, r.project_id, path));
    }
    if (!node_id) {
      const ReferenceAssetFacts facts =
          reference_asset_or_fallback(QV_TRY(find_asset_by_store_path(conn, path)), path);
      const std::string id = turn_id("gen-reference", r.job_id, r.turn_key, index);
      // Asked before the upsert, so that only cards this run creates are handed to the placement
      // calls at the end.
      if (!QV_TRY(get_canvas_node(conn, id))) new_reference_ids.push_back(id);
      // A first position, 230 left of the prompt and 42 lower for each index: with the prompt at
      // (500,100), index 2 starts at (270,184).
      auto card =
          asset_card(id, r, facts.id, CanvasNodeRole::kReference, snapshot_of(facts),
                     std::max(placement.x - 230, 24.0), placement.y + 42 * static_cast<double>(i),
                     extent.top_z + 2 + static_cast<std::int64_t>(i));
      node_id = QV_TRY(upsert_projection_node(conn, card, now)).id;
    }
    NewCanvasEdge edge{edge_id,
                       r.project_id,
                       r.thread_id,
                       *node_id,
                       prompt_id,
                       CanvasEdgeKind::kInput,
                       static_cast<std::int64_t>(i)};
    QV_TRY(upsert_projection_edge(conn, edge, now));
    result.reference_node_ids.push_back(*node_id);
  }

  // Stacking is limited to a new prompt with a free placement, so a replay does not move a prompt
  // that is already on the canvas.
  if (prompt_is_new && placement.free_placement) {
    QV_TRY(stack_prompt_beside_sources(conn, r.project_id, prompt_id, new_reference_ids));
  }
  QV_TRY(place_new_reference_cards(conn, r.project_id, prompt_id, new_reference_ids, false));
  QV_TRY(tx.commit());
  return result;
}

Result<std::vector<std::string>> project_generation_outputs(
    db::Database& db, const std::string& project_id, const std::string& thread_id,
    const std::string& job_id, const std::string& turn_key,
    const std::optional<std::string>& provider_session_id,
    const std::vector<assets::Asset>& outputs) {
  auto conn = db.lock();
  return project_generation_outputs(conn, project_id, thread_id, job_id, turn_key,
                                    provider_session_id, outputs);
}

Result<std::vector<std::string>> project_generation_outputs(
    db::DbConn& conn, const std::string& project_id, const std::string& thread_id,
    const std::string& job_id, const std::string& turn_key,
    const std::optional<std::string>& provider_session_id,
    const std::vector<assets::Asset>& outputs) {
  // The arguments must match those used when the prompt card was projected, or the id below finds
  // nothing.
  const std::string prompt_id = turn_id("gen-prompt", job_id, turn_key, "0");
  const std::int64_t now = conn.clock().unix_seconds();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(require_active_thread(conn, project_id, thread_id));
  struct PromptSpot {
    double x, y;
    std::int64_t z;
  };
  // The position comes from the stored row, so the outputs line up with where the prompt card is
  // now, even if it was moved after the turn began.
  auto spot = QV_TRY(conn.query_optional(
      "SELECT x,y,z_index FROM canvas_nodes WHERE id=?1 AND project_id=?2 AND thread_id=?3 AND "
      "kind='prompt'",
      [](const db::Statement& s) {
        return PromptSpot{s.get_double(0), s.get_double(1), s.get_i64(2)};
      },
      prompt_id, project_id, thread_id));
  if (!spot) return fail(AppError::not_found("project prompt node " + prompt_id));

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& asset = outputs[i];
    // The card id depends on the asset, not on its place in the list, so the same asset in a
    // replay leads to the same card.
    NewCanvasNode node =
        output_card(turn_id("gen-output", job_id, turn_key, asset.id), project_id, thread_id, asset,
                    AssetExecutionRefV1{job_id, turn_key, std::nullopt, std::nullopt});
    node.x = output_x(spot->x + kPromptWidth, i);
    node.y = spot->y;
    node.z_index = spot->z + 1 + static_cast<std::int64_t>(i);
    QV_TRY(upsert_projection_node(conn, node, now));
    NewCanvasEdge edge{turn_id("gen-edge", job_id, turn_key, "produced-" + std::to_string(i)),
                       project_id,
                       thread_id,
                       prompt_id,
                       node.id,
                       CanvasEdgeKind::kProduced,
                       static_cast<std::int64_t>(i)};
    QV_TRY(upsert_projection_edge(conn, edge, now));
    ids.push_back(node.id);
  }
  // An absent session id keeps the stored one through COALESCE. The row can be picked by id alone
  // because the query above has confirmed its project, thread and kind. With no outputs the loop
  // is skipped and the prompt still becomes done.
  QV_TRY(conn.execute(
      "UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status','done',"
      "'$.provider_session_id',COALESCE(?2,json_extract(payload_json,'$.provider_session_id'))),"
      "updated_at=?3 WHERE id=?1",
      prompt_id, provider_session_id, now));
  QV_TRY(touch_thread_canvas(conn, project_id, thread_id, now));
  QV_TRY(tx.commit());
  return ids;
}

Result<std::vector<std::string>> place_card_outputs(db::Database& db, const CardOutputs& r) {
  const std::int64_t now = db.clock().unix_seconds();
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto source = QV_TRY(get_canvas_node(conn, r.source_node_id));
  // Output cards live in a thread; a card outside every thread has no run to show.
  if (!source || source->project_id != r.project_id || !source->thread_id) {
    return std::vector<std::string>{};
  }
  // Unknown assets drop out before numbering, so the row has no holes: for a, unknown, b the cards
  // take places 0 and 1.
  std::vector<assets::Asset> outputs;
  for (const auto& asset_id : r.asset_ids) {
    auto asset = QV_TRY(assets::get_asset(conn, asset_id));
    if (asset) outputs.push_back(std::move(*asset));
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto n = std::to_string(i);
    // A run key "k" gives the ids "k-out-0" and "k-produced-0", the same on each call. Without a
    // key the ids are random, so a second call adds a second set of cards.
    std::string card_id = r.run_key ? *r.run_key + "-out-" + n : ids::new_uuid_v4();
    std::string edge_id = r.run_key ? *r.run_key + "-produced-" + n : ids::new_uuid_v4();
    // A card that is already there keeps its position and layer; only its edge is written again
    // and its id returned.
    if (!QV_TRY(get_canvas_node(conn, card_id))) {
      NewCanvasNode node =
          output_card(card_id, r.project_id, source->thread_id, outputs[i], std::nullopt);
      // Uses the stored width of the source card, which may be of a different kind and size than a
      // prompt.
      const Box want{output_x(source->x + source->width, i), source->y, node.width, node.height};
      std::tie(node.x, node.y) = QV_TRY(nearest_free_spot(conn, r.project_id, want));
      // Above every card, and never below the first layer.
      node.z_index = QV_TRY(conn.query_row(
                         "SELECT MAX(COALESCE(MAX(z_index),0),0) FROM canvas_nodes WHERE "
                         "project_id=?1",
                         [](const db::Statement& s) { return s.get_i64(0); }, r.project_id)) +
                     1;
      QV_TRY(insert_canvas_node(conn, node, now));
    }
    QV_TRY(upsert_projection_edge(
        conn,
        NewCanvasEdge{std::move(edge_id), r.project_id, *source->thread_id, source->id, card_id,
                      CanvasEdgeKind::kProduced, static_cast<std::int64_t>(i)},
        now));
    ids.push_back(std::move(card_id));
  }
  QV_TRY(touch_project_canvas(conn, r.project_id, now));
  QV_TRY(tx.commit());
  return ids;
}

Result<bool> set_generation_prompt_status(db::Database& db, const std::string& project_id,
                                          const std::string& thread_id, const std::string& job_id,
                                          const std::string& turn_key, const std::string& status,
                                          const std::optional<std::string>& provider_session_id) {
  auto conn = db.lock();
  return set_generation_prompt_status(conn, project_id, thread_id, job_id, turn_key, status,
                                      provider_session_id);
}

Result<bool> set_generation_prompt_status(db::DbConn& conn, const std::string& project_id,
                                          const std::string& thread_id, const std::string& job_id,
                                          const std::string& turn_key, const std::string& status,
                                          const std::optional<std::string>& provider_session_id) {
  const std::string prompt_id = turn_id("gen-prompt", job_id, turn_key, "0");
  const std::int64_t now = conn.clock().unix_seconds();
  auto tx = QV_TRY(conn.transaction());
  // Project, thread and kind are part of the condition, so a turn from another thread changes no
  // row. The status text is stored as given.
  const auto changed = QV_TRY(conn.execute(
      "UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status',?2,"
      "'$.provider_session_id',COALESCE(?3,json_extract(payload_json,'$.provider_session_id'))),"
      "updated_at=?4 WHERE id=?1 AND project_id=?5 AND thread_id=?6 AND kind='prompt'",
      prompt_id, status, provider_session_id, now, project_id, thread_id));
  // A turn without a prompt card leaves the canvas times alone and gives false rather than an
  // error, as its absence is an expected answer here.
  if (changed > 0) {
    QV_TRY(touch_thread_canvas(conn, project_id, thread_id, now));
  }
  QV_TRY(tx.commit());
  return changed > 0;
}

}  // namespace qv::core::canvas
