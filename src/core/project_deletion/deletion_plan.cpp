/*
 * Works out which assets and files belong to one project alone, so that deleting it leaves behind
 * whatever is still used elsewhere. The analysis gathers candidate assets by SQL, then drops those
 * that a retention query, a search through stored JSON texts, the path check or a shared-file
 * lookup gives a reason to keep. Doubt counts in favour of keeping: a general text that cannot be
 * parsed keeps the candidates searched against it. What remains is hashed into a confirmation that
 * changes when the plan or a listed file changes. The analysis uses the caller's connection, while
 * the impact report and the discard take the database lock themselves.
 */
#include "core/project_deletion/deletion_plan.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/project_deletion/deletion_manifest.h"
#include "support/digest.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/paths_text.h"

namespace qv::core::project_deletion {
namespace fs = std::filesystem;

namespace {

// One row of the assets table, used both for the project's candidates and for the whole library
// when file owners are looked up. A NULL path column becomes an empty optional, which later steps
// skip.
struct DeletionCandidate {
  std::string id;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> origin_path;
};

// Reads columns by position, so each query mapped with it must select id, store_path, thumb_path
// and origin_path in exactly this order.
DeletionCandidate map_candidate(const db::Statement& s) {
  return DeletionCandidate{s.get_text(0), s.get_opt_text(1), s.get_opt_text(2), s.get_opt_text(3)};
}

// An asset is a candidate through membership, a canvas node, a generation session named by a task
// or thread, or a cloud run of project ?1. The CASE around json_extract matters: a malformed
// payload yields NULL and matches nothing, where a bare json_extract would fail the whole query.
// The order by id keeps the exclusive id list stable, and the confirmation digest depends on that.
constexpr char kCandidatesSql[] =
    "SELECT a.id, a.store_path, a.thumb_path, a.origin_path FROM assets a WHERE "
    "EXISTS(SELECT 1 FROM project_assets p WHERE p.asset_id=a.id AND p.project_id=?1) "
    "OR EXISTS(SELECT 1 FROM canvas_nodes n WHERE n.asset_id=a.id AND n.project_id=?1) "
    "OR (a.generation_session_id IS NOT NULL AND EXISTS(SELECT 1 FROM task_queue q "
    "WHERE q.project_id=?1 AND CASE WHEN json_valid(q.payload) "
    "THEN json_extract(q.payload,'$.session_id') END = a.generation_session_id)) "
    "OR (a.generation_session_id IS NOT NULL AND EXISTS(SELECT 1 FROM thread_generation_links l "
    "JOIN creative_threads t ON t.id=l.thread_id WHERE t.project_id=?1 "
    "AND (l.generation_conversation_id=a.generation_session_id "
    "OR l.generation_conversation_id IN (SELECT g.conversation_id FROM generation_conversations g "
    "WHERE g.session_id=a.generation_session_id)))) "
    "OR EXISTS(SELECT 1 FROM cloud_agent_runs r WHERE r.project_id=?1 AND (r.final_asset_id=a.id "
    "OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets c WHERE c.run_id=r.run_id "
    "AND c.asset_id=a.id))) "
    "ORDER BY a.id";

// Takes the project as ?1 and the asset as ?2; one true branch keeps the asset. "project_id IS NOT
// ?1" also counts rows whose project_id is NULL as outside the project, whereas "<>" would yield
// NULL and drop them. Collections, prompts, external assets, local agent targets and visual
// profiles have no project condition, so a row there keeps the asset whichever project it came
// from.
constexpr char kRetentionSql[] =
    "SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?2) "
    "OR EXISTS(SELECT 1 FROM project_assets WHERE asset_id=?2 AND project_id<>?1) "
    "OR EXISTS(SELECT 1 FROM canvas_nodes WHERE asset_id=?2 AND project_id<>?1) "
    "OR EXISTS(SELECT 1 FROM asset_collections WHERE asset_id=?2) "
    "OR EXISTS(SELECT 1 FROM asset_prompts WHERE asset_id=?2) "
    "OR EXISTS(SELECT 1 FROM local_agent_runs WHERE target_asset_id=?2) "
    "OR EXISTS(SELECT 1 FROM assets a JOIN thread_generation_links l "
    "ON (l.generation_conversation_id=a.generation_session_id "
    "OR l.generation_conversation_id IN (SELECT g.conversation_id FROM generation_conversations g "
    "WHERE g.session_id=a.generation_session_id)) "
    "JOIN creative_threads t ON t.id=l.thread_id WHERE a.id=?2 AND t.project_id<>?1) "
    "OR EXISTS(SELECT 1 FROM visual_profile_assets v JOIN project_visual_profiles p "
    "ON p.id=v.profile_id WHERE v.asset_id=?2) "
    "OR EXISTS(SELECT 1 FROM cloud_agent_runs r WHERE r.project_id IS NOT ?1 "
    "AND (r.final_asset_id=?2 OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets c "
    "WHERE c.run_id=r.run_id AND c.asset_id=?2))) "
    "OR EXISTS(SELECT 1 FROM cloud_agent_runs r JOIN thread_agent_links k ON k.run_id=r.run_id "
    "JOIN creative_threads t ON t.id=k.thread_id WHERE t.project_id<>?1 "
    "AND (r.final_asset_id=?2 OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets c "
    "WHERE c.run_id=r.run_id AND c.asset_id=?2))) "
    "OR EXISTS(SELECT 1 FROM assets a JOIN task_queue q ON q.project_id IS NOT ?1 "
    "WHERE a.id=?2 AND a.generation_session_id IS NOT NULL AND CASE WHEN json_valid(q.payload) "
    "THEN json_extract(q.payload,'$.session_id') END = a.generation_session_id)";

// The texts searched for references from outside the project; the analyses query is kept apart
// because it leaves out the candidate's own rows.
constexpr std::array<const char*, 12> kTextSql = {
    "SELECT payload_json FROM canvas_nodes WHERE project_id<>?1",
    "SELECT draft_json FROM project_canvases WHERE project_id<>?1",
    "SELECT document_json FROM canvas_workflows WHERE project_id<>?1",
    "SELECT source_payload FROM project_visual_profiles WHERE ?1 IS NOT NULL",
    "SELECT supporting_asset_ids FROM visual_profile_rules v JOIN project_visual_profiles p "
    "ON p.id=v.profile_id WHERE ?1 IS NOT NULL",
    "SELECT opposing_asset_ids FROM visual_profile_rules v JOIN project_visual_profiles p "
    "ON p.id=v.profile_id WHERE ?1 IS NOT NULL",
    "SELECT reference_asset_ids FROM cloud_agent_runs WHERE ?1 IS NOT NULL",
    "SELECT snapshot_json FROM cloud_agent_runs WHERE project_id IS NOT ?1",
    "SELECT checkpoint_json FROM local_agent_runs WHERE ?1 IS NOT NULL",
    "SELECT payload FROM task_queue WHERE project_id IS NOT ?1",
    "SELECT payload FROM task_queue WHERE project_id=?1 AND NOT json_valid(payload)",
    "SELECT json_object('references',json_extract(payload,'$.references'),'parent',"
    "json_extract(payload,'$.parent_asset_path')) FROM task_queue "
    "WHERE project_id=?1 AND json_valid(payload)",
};
// The asset_id column becomes the owner of the text, so that an asset's own metadata does not
// count as an outside reference to it.
constexpr char kAnalysesTextSql[] =
    "SELECT asset_id, payload FROM analyses WHERE kind='generation_meta'";

// Collects string values at any depth but no object keys: {"a":"x","b":["y",3]} yields x and y.
void collect_strings(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get_ref<const std::string&>());
  } else if (v.is_object() || v.is_array()) {
    for (const auto& item : v) collect_strings(item, out);
  }
}

// Every string value of every text the thirteen reference queries read, parsed once. Searching
// the tables once per candidate would re-read them for each one; looking the candidate up in
// these sets gives the same answer.
class TextCorpus {
 public:
  // Must run before references(). Each general query gets the project id as ?1; those that read a
  // table regardless of project carry "?1 IS NOT NULL", which holds for a bound id and filters
  // nothing.
  Result<void> load(db::DbConn& conn, const std::string& project_id) {
    for (const char* sql : kTextSql) {
      auto st = QV_TRY(conn.prepare(sql));
      st.bind(1, project_id);
      while (QV_TRY(st.step())) add(std::nullopt, st.get_text(0));
    }
    auto st = QV_TRY(conn.prepare(kAnalysesTextSql));
    while (QV_TRY(st.step())) add(st.get_text(0), st.get_text(1));
    return {};
  }

  // Answers true when something other than the candidate itself may refer to it. A match needs a
  // whole string value equal to the id, or a string with the same path key as the stored path; an
  // id embedded in a longer sentence is not found.
  bool references(const DeletionCandidate& c) {
    // A general text that failed to parse could name any asset, so no candidate can be cleared.
    if (unparsable_general_) return true;
    // A broken analyses row could name any asset but is ignored for its own: with a1 as the sole
    // owner of broken rows, a1 passes on to the next tests and a2 is kept.
    if (hit(unparsable_owned_, c.id)) return true;
    if (auto it = strings_.find(c.id); it != strings_.end() && owned_elsewhere(it->second, c.id)) {
      return true;
    }
    if (c.store_path) {
      // The path keys are built at the first candidate with a stored path that gets this far, then
      // reused for later ones.
      build_keys();
      auto it = keys_.find(path_compare_key(fs::path(*c.store_path)));
      if (it != keys_.end() && owned_elsewhere(it->second, c.id)) return true;
    }
    return false;
  }

 private:
  // Owners: none (general texts) or the analyses row's asset ids.
  struct Owners {
    // Set once a text without an owner holds the string; from then on the asset list no longer
    // matters.
    bool general = false;
    std::vector<std::string> assets;
  };

  // With assets {a1}, candidate a1 gets false and a2 gets true; with {a1, a2} both get true.
  static bool owned_elsewhere(const Owners& o, const std::string& candidate) {
    if (o.general) return true;
    for (const auto& a : o.assets) {
      if (a != candidate) return true;
    }
    return false;
  }
  static bool hit(const std::vector<std::string>& owners, const std::string& candidate) {
    for (const auto& a : owners) {
      if (a != candidate) return true;
    }
    return false;
  }

  // Without an owner the text counts as general. A text that does not parse adds no strings and
  // only sets the matching unparsable marker.
  void add(const std::optional<std::string>& owner, const std::string& text) {
    auto parsed = json::parse_json(text);
    if (!parsed) {
      if (owner) {
        unparsable_owned_.push_back(*owner);
      } else {
        unparsable_general_ = true;
      }
      return;
    }
    std::vector<std::string> found;
    collect_strings(*parsed, found);
    for (auto& s : found) {
      Owners& o = strings_[std::move(s)];
      if (owner) {
        // Comparing with the last entry drops repeats within one text. An owner can still appear
        // twice when another row comes between, which does no harm because the tests only look for
        // an id that differs.
        if (o.assets.empty() || o.assets.back() != *owner) o.assets.push_back(*owner);
      } else {
        o.general = true;
      }
    }
    // New strings make earlier path keys stale, so the next path lookup has to rebuild them.
    keys_built_ = false;
  }

  // Different strings can fold to one key, such as "Lib/A.png" and "lib/a.png", so their owners
  // are merged rather than overwritten; overwriting would lose a reference.
  void build_keys() {
    if (keys_built_) return;
    keys_.clear();
    for (const auto& [s, owners] : strings_) {
      Owners& k = keys_[path_compare_key(fs::path(s))];
      k.general = k.general || owners.general;
      k.assets.insert(k.assets.end(), owners.assets.begin(), owners.assets.end());
    }
    keys_built_ = true;
  }

  bool unparsable_general_ = false;
  std::vector<std::string> unparsable_owned_;
  std::unordered_map<std::string, Owners> strings_;
  std::unordered_map<std::string, Owners> keys_;
  bool keys_built_ = false;
};

// canonical() fails for a path that does not exist, among other errors; the stored text is then
// used unchanged, so the comparison can still match an identical path.
fs::path canonical_or_stored(const std::string& stored) {
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(stored), ec);
  if (ec) return fs::path(stored);
  return p;
}

// The ids of the assets that name each candidate file through a stored, thumbnail or origin
// path. Paths are compared canonically, so that a link or a ".." step cannot hide an owner; since
// equal canonical paths mean the same inode, only paths whose stat() matches a candidate file's
// inode are canonicalised, which spares one readlink per path component for every other file
// of the library.
class FileOwners {
 public:
  // First notes the device and inode of each wanted file, then goes through the asset paths and
  // records the owner of those that lead to one of them. stat() follows symbolic links, so a link
  // to a wanted file passes the filter too.
  FileOwners(const std::vector<DeletionCandidate>& all, const std::set<fs::path>& wanted_files) {
    std::set<std::pair<dev_t, ino_t>> wanted;
    for (const auto& f : wanted_files) {
      struct stat st {};
      if (::stat(f.c_str(), &st) == 0) wanted.emplace(st.st_dev, st.st_ino);
    }
    for (const auto& a : all) {
      for (const auto* p : {&a.store_path, &a.thumb_path, &a.origin_path}) {
        if (!*p) continue;
        struct stat st {};
        if (::stat((*p)->c_str(), &st) != 0 || !wanted.contains({st.st_dev, st.st_ino})) continue;
        // The key is the canonical path, not the inode: two hard links to one inode both pass the
        // filter but are filed under separate names. An asset whose stored and thumbnail paths are
        // the same file is listed twice, which does not affect the lookup.
        owners_[canonical_or_stored(**p)].push_back(a.id);
      }
    }
  }
  // Expects a canonical path, as check_deletable_file returns, because the map is keyed that way.
  // Owners {a1, a1} are not shared for a1; owners {a1, a2} are shared for both.
  bool shared_with_other(const fs::path& file, const std::string& candidate) const {
    auto it = owners_.find(file);
    if (it == owners_.end()) return false;
    for (const auto& id : it->second) {
      if (id != candidate) return true;
    }
    return false;
  }

 private:
  std::map<fs::path, std::vector<std::string>> owners_;
};

// Hashes the project id, asset ids, file paths and preserved counts as compact JSON, then the size
// and modification time of each file. Rewriting a listed file therefore changes the digest even
// when the plan names the same paths. The plan's lists and preserved counts must be final before
// the call.
Result<std::string> confirmation_digest(const std::string& project_id,
                                        const ProjectDeletionPlan& plan) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  // A path that is not valid UTF-8 fails here, and with it the whole analysis.
  for (const auto& f : plan.exclusive_files) files.push_back(QV_TRY(manifest_path_text(f)));
  nlohmann::ordered_json summary =
      nlohmann::ordered_json::array({project_id, plan.exclusive_asset_ids, files,
                                     plan.preserved_shared_count, plan.preserved_unsafe_count});
  auto text = json::write_compact(summary);
  if (!text) return fail(app_error_from_json(text.error()));

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text->data()),
                            text->size());
  for (const auto& f : plan.exclusive_files) {
    struct stat st {};
    // A listed file that has vanished since its check ends the analysis with an Io error instead
    // of a digest that leaves it out.
    if (::stat(f.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
    std::array<unsigned char, 8> size_le{};
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Writes the size lowest byte first, so the digest does not depend on the machine's byte
    // order: 300 becomes 2c 01 followed by six zero bytes.
    for (auto& b : size_le) {
      b = static_cast<unsigned char>(size & 0xff);
      size >>= 8;
    }
    crypto_hash_sha256_update(&state, size_le.data(), size_le.size());
    // The nanoseconds are not zero-padded, so 5 s and 70 ns give "5.70". The text only feeds the
    // hash, but a different format would change the confirmations.
    const std::string mtime =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(mtime.data()),
                              mtime.size());
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest::hex_lower(digest);
}

}  // namespace

// ordered_json keeps insertion order, so the assignments here fix the key order of the output, as
// in the other serializers below.
nlohmann::ordered_json serialize_project_deletion_outcome(const ProjectDeletionOutcome& o) {
  nlohmann::ordered_json out;
  out["cleanup_pending"] = o.cleanup_pending;
  out["removed_members"] = o.removed_members;
  out["deleted_assets"] = o.deleted_assets;
  out["preserved_shared"] = o.preserved_shared;
  out["moved_assets"] = o.moved_assets;
  out["failed_moves"] = o.failed_moves;
  return out;
}

// Gives out counts and the confirmation only; the asset ids and file paths stay out of the JSON.
nlohmann::ordered_json serialize_project_deletion_impact(const ProjectDeletionPlan& plan) {
  nlohmann::ordered_json out;
  out["exclusive_asset_count"] = plan.exclusive_asset_count;
  out["exclusive_file_count"] = plan.exclusive_file_count;
  out["preserved_shared_count"] = plan.preserved_shared_count;
  out["preserved_unsafe_count"] = plan.preserved_unsafe_count;
  out["confirmation"] = plan.confirmation;
  return out;
}

// The row counts and the file analysis are two separate reads: the first lock ends with the inner
// block, before the second is taken.
Result<ProjectDeleteImpact> read_project_delete_impact(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const std::string& project_id) {
  ProjectDeleteImpact impact;
  {
    auto conn = db.lock();
    const bool exists = QV_TRY(
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id));
    // For an unknown id the counts below would simply be zero, so the missing project has to be
    // reported here.
    if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));
    const auto work = QV_TRY(count_unfinished_project_work(conn, project_id));
    impact.running_generation_count = work.generation;
    impact.running_agent_count = work.agent;
    impact.project_asset_count = QV_TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM project_assets WHERE project_id=?1", project_id));
    impact.thread_count = QV_TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM creative_threads WHERE project_id=?1", project_id));
    impact.node_count = QV_TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM canvas_nodes WHERE project_id=?1", project_id));
  }
  auto conn = db.lock();
  impact.physical = QV_TRY(analyze_project_deletion(conn, paths, data_folder, project_id));
  // The lists are emptied only after the analysis has stored their sizes and hashed them, so the
  // counts and the confirmation stay valid without them.
  impact.physical.exclusive_asset_ids.clear();
  impact.physical.exclusive_files.clear();
  return impact;
}

nlohmann::ordered_json serialize_project_delete_impact(const ProjectDeleteImpact& impact) {
  nlohmann::ordered_json out;
  out["physical"] = serialize_project_deletion_impact(impact.physical);
  out["project_asset_count"] = impact.project_asset_count;
  out["thread_count"] = impact.thread_count;
  out["node_count"] = impact.node_count;
  out["running_generation_count"] = impact.running_generation_count;
  out["running_agent_count"] = impact.running_agent_count;
  return out;
}

// Adds queued or running tasks and active workflows into the generation count, and cloud and local
// agent runs into the agent count.
Result<UnfinishedWork> count_unfinished_project_work(db::DbConn& conn,
                                                     const std::string& project_id) {
  const auto tasks = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM task_queue WHERE project_id=?1 AND status IN ('queued','running')",
      project_id));
  // A cloud run that succeeded and was accepted still counts as unfinished until it has a final
  // asset and its snapshot holds a complete ingest record: schema version 1, a non-empty
  // fingerprint and a completion time. COALESCE turns absent values into 0 or '', so a missing
  // record also counts as unfinished.
  const auto cloud = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM cloud_agent_runs WHERE project_id=?1 AND (status NOT IN "
      "('succeeded','failed','cancelled') OR (status='succeeded' AND feedback_action='accept' "
      "AND (final_asset_id IS NULL OR "
      "COALESCE(json_extract(snapshot_json,'$._quorvelleAgentIngestV1.schemaVersion'),0) != 1 "
      "OR COALESCE(json_extract(snapshot_json,'$._quorvelleAgentIngestV1.fingerprint'),'') = '' "
      "OR json_extract(snapshot_json,'$._quorvelleAgentIngestV1.completedAt') IS NULL)))",
      project_id));
  const auto local = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM local_agent_runs WHERE project_id=?1 AND status NOT IN "
      "('succeeded','failed','cancelled')",
      project_id));
  // Counts workflows, not runs: a document with two waiting entries in "runs" adds 1.
  const auto workflows = QV_TRY(conn.query_value<std::int64_t>(
      // An entry of "runs" that is no object has no status (reading it as JSON would fail the
      // count), as the delete trigger and the move guard read it.
      "SELECT COUNT(*) FROM canvas_workflows WHERE project_id=?1 AND "
      "(json_extract(document_json,'$.run.status') IN ('running','waiting') OR EXISTS "
      "(SELECT 1 FROM json_each(document_json,'$.runs') r WHERE CASE WHEN r.type='object' "
      "THEN json_extract(r.value,'$.status') END IN ('running','waiting')))",
      project_id));
  return UnfinishedWork{tasks + workflows, cloud + local};
}

// The error text carries both counts, so the user sees whether generations or agents hold up the
// deletion. A failed count query is passed on as an error, not taken as zero.
Result<void> ensure_no_unfinished_project_work(db::DbConn& conn, const std::string& project_id) {
  const auto work = QV_TRY(count_unfinished_project_work(conn, project_id));
  if (work.generation <= 0 && work.agent <= 0) return {};
  return fail(other_error("项目仍有未完成任务（生成 " + std::to_string(work.generation) +
                          "，Agent " + std::to_string(work.agent) +
                          "），请等待任务终态且已接受结果完成入库后再删除"));
}

// Each candidate ends in exactly one group: preserved as shared, preserved as unsafe, or
// exclusive. The tests that concern one asset run first; the shared-file test follows in a second
// pass, because it needs the files of all the remaining candidates.
Result<ProjectDeletionPlan> analyze_project_deletion(
    db::DbConn& conn, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const std::string& project_id) {
  const std::string kind =
      QV_TRY(conn.query_value<std::string>("SELECT kind FROM projects WHERE id=?1", project_id));
  const auto candidates = QV_TRY(conn.query_all(kCandidatesSql, map_candidate, project_id));
  // The whole table is read, not just the candidates, so that an asset outside the project can
  // show up as a co-owner of a file.
  const auto all_assets = QV_TRY(
      conn.query_all("SELECT id, store_path, thumb_path, origin_path FROM assets", map_candidate));

  ProjectDeletionPlan plan;
  // Filled when the first candidate passes the retention query and kept for the rest; if none
  // does, the text queries never run.
  std::optional<TextCorpus> corpus;
  // Candidates that passed every test but the shared-file one, with their own files.
  std::vector<std::pair<const DeletionCandidate*, std::vector<fs::path>>> pending;
  std::set<fs::path> pending_files;
  for (const auto& c : candidates) {
    // A built-in project gives up no assets: its candidates all count as shared and the exclusive
    // lists stay empty.
    if (kind == "builtin") {
      ++plan.preserved_shared_count;
      continue;
    }
    if (QV_TRY(conn.query_value<bool>(kRetentionSql, project_id, c.id))) {
      ++plan.preserved_shared_count;
      continue;
    }
    if (!corpus) {
      corpus.emplace();
      QV_TRY(corpus->load(conn, project_id));
    }
    if (corpus->references(c)) {
      ++plan.preserved_shared_count;
      continue;
    }

    std::vector<fs::path> own_files;
    bool unsafe = false;
    for (const auto* p : {&c.store_path, &c.thumb_path}) {
      if (!*p) continue;
      auto checked = check_deletable_file(paths, data_folder, fs::path(**p));
      if (checked) {
        own_files.push_back(std::move(*checked));
      } else {
        // One failing path is enough to keep the whole asset, so its other file is not deleted on
        // its own.
        unsafe = true;
      }
    }
    if (c.origin_path) {
      // The checked files are canonical, so the origin must be resolved as well; otherwise an
      // origin reached through a link or ".." would not compare equal to the same file.
      const fs::path origin = canonical_or_stored(*c.origin_path);
      bool own_origin = false;
      for (const auto& f : own_files) own_origin = own_origin || f == origin;
      // Deleting this asset's file would delete its origin too, so the asset is kept.
      if (own_origin) {
        ++plan.preserved_unsafe_count;
        continue;
      }
    }
    if (unsafe) {
      ++plan.preserved_unsafe_count;
      continue;
    }
    pending_files.insert(own_files.begin(), own_files.end());
    // Stores a pointer into candidates, which is const and outlives pending, so the pointer stays
    // valid through the second pass.
    pending.emplace_back(&c, std::move(own_files));
  }
  const FileOwners file_owners(all_assets, pending_files);
  for (auto& [c, own_files] : pending) {
    bool shared = false;
    for (const auto& f : own_files) shared = shared || file_owners.shared_with_other(f, c->id);
    // Two candidates of this project that use the same file are each other's co-owners, so both
    // are kept along with the file.
    if (shared) {
      ++plan.preserved_shared_count;
      continue;
    }
    plan.exclusive_asset_ids.push_back(c->id);
    // Inserting drops duplicates: an asset whose stored and thumbnail paths resolve to one file
    // adds a single file, so the file count can be lower than the number of paths.
    for (auto& f : own_files) plan.exclusive_files.insert(std::move(f));
  }
  plan.exclusive_asset_count = plan.exclusive_asset_ids.size();
  plan.exclusive_file_count = plan.exclusive_files.size();
  // Comes last because the digest covers both lists and both preserved counts.
  plan.confirmation = QV_TRY(confirmation_digest(project_id, plan));
  return plan;
}

// Deletes the project row and touches no file on disk. It refuses while unfinished work exists,
// and the check shares the lock and transaction with the delete, so the two belong together.
Result<ProjectDeletionOutcome> discard_project(db::Database& db, const std::string& project_id) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto found = QV_TRY(conn.query_optional(
      "SELECT workspace_path, kind FROM projects WHERE id = ?1",
      [](const db::Statement& s) { return s.get_text(0); }, project_id));
  if (!found) return fail(AppError::not_found("project " + project_id));
  QV_TRY(ensure_no_unfinished_project_work(conn, project_id));
  // Read before the delete, while the membership rows are still in place. Assets listed in
  // external_assets are left out of the count.
  const auto members = QV_TRY(conn.query_all(
      "SELECT a.id, a.name, a.store_path, a.thumb_path, EXISTS(SELECT 1 FROM project_assets other "
      "WHERE other.asset_id = a.id AND other.project_id != ?1) AS shared FROM project_assets "
      "current JOIN assets a ON a.id = current.asset_id WHERE current.project_id = ?1 AND a.id "
      "NOT IN (SELECT asset_id FROM external_assets)",
      [](const db::Statement& s) { return s.get_text(0); }, project_id));
  QV_TRY(conn.execute("DELETE FROM projects WHERE id = ?1", project_id));
  QV_TRY(tx.commit());
  ProjectDeletionOutcome out;
  out.removed_members = members.size();
  // No asset is deleted here, so the members all count as preserved whether or not another project
  // uses them: five members give 5 in both fields.
  out.preserved_shared = members.size();
  return out;
}

}  // namespace qv::core::project_deletion
