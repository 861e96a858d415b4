// The SQL batches of the 46 migrations. Each batch creates, alters, fills and drops exactly what
// its step of the schema history did; statement order inside a batch matters for the rebuilds
// (27, 28) and the deletions (4, 26).
#include <fmt/format.h>

#include "db/migrations.h"

namespace qv::db {
namespace {

// Caption text of asset `id`: the texts of its captions that have sections, one per line.
// Every JSON access is guarded so that a malformed payload yields '' instead of an error.
std::string caption_text(std::string_view id) {
  // The id is spliced in as SQL text such as NEW.asset_id or a0.id, so pass an expression and not
  // a value. CASE is used because AND does not promise which side is evaluated first, and
  // json_type raises an error on text that does not parse. Captions with the texts 'a cat' and
  // 'sunset' give both texts with char(10) between them; with no matching row group_concat gives
  // NULL, which COALESCE turns into ''.
  return fmt::format(
      "COALESCE((SELECT group_concat(json_extract(c.payload, '$.text'), char(10)) "
      "FROM analyses c WHERE c.asset_id = {0} AND c.kind = 'caption' AND "
      "CASE WHEN json_valid(c.payload) THEN json_type(c.payload, '$.sections') = 'array' "
      "AND json_array_length(c.payload, '$.sections') > 0 ELSE 0 END), '')",
      id);
}

// Annotation tokens of asset `id`: per annotation the tokens of its shapes joined by a blank,
// the annotations joined by a line feed.
std::string annotation_tokens(std::string_view id) {
  // The inner group_concat walks the shapes of one annotation through json_each, the outer one
  // joins the annotations. Tokens x and y in one annotation and z in another give 'x y', a line
  // feed and 'z'. The e.type test matters because json_extract on a shape that is a bare string
  // would parse that string as JSON and fail the statement. An annotation without tokens yields
  // NULL, which group_concat skips, so it leaves no empty line.
  return fmt::format(
      "COALESCE((SELECT group_concat(t.tokens, char(10)) FROM ("
      "SELECT (SELECT group_concat(json_extract(e.value, '$.token'), ' ') "
      "FROM json_each(a.payload, '$.shapes') e WHERE e.type = 'object') AS tokens "
      "FROM analyses a WHERE a.asset_id = {0} AND a.kind = 'annotation' AND "
      "CASE WHEN json_valid(a.payload) THEN json_type(a.payload, '$.shapes') = 'array' "
      "ELSE 0 END) t), '')",
      id);
}

// Replaces the search row of asset `id`.
std::string fts_recompute(std::string_view id, std::string_view name) {
  // The row is deleted and written anew rather than patched, with its texts read from analyses at
  // that moment, so the statements belong in AFTER triggers, where the change is already visible.
  // Both id and name are SQL expressions: name is NEW.name for a rename and a subquery for the
  // analyses triggers.
  return fmt::format(
      "DELETE FROM library_fts WHERE asset_id = {0};\n"
      "  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr) "
      "VALUES ({0}, {1}, '', {2}, {3}, '');\n",
      id, name, caption_text(id), annotation_tokens(id));
}

// The triggers on analyses see an asset id but no name, so the name is fetched here. If the asset
// row is gone the subquery yields NULL, and COALESCE puts '' into the search row instead.
std::string name_of_asset(std::string_view id) {
  return fmt::format("COALESCE((SELECT name FROM assets WHERE id = {}), '')", id);
}

// The upsert every creative trigger runs for one asset.
std::string queue_asset(std::string_view id, std::string_view path) {
  // The primary key on asset_id keeps one row per asset however often it changes. Each run writes
  // a new random token of 32 hex digits, also when the asset is already queued, so a row queued
  // again can be told from its earlier state. A stored error is cleared at the same time.
  return fmt::format(
      "INSERT INTO creative_file_queue (asset_id, token, source_path) "
      "VALUES ({0}, hex(randomblob(16)), {1}) "
      "ON CONFLICT(asset_id) DO UPDATE SET token=excluded.token, "
      "source_path=excluded.source_path, error=NULL;",
      id, path);
}

// A scalar subquery for triggers whose own row has no store path. It yields NULL when the asset no
// longer exists, which the nullable source_path column accepts.
std::string store_path_of(std::string_view id) {
  return fmt::format("(SELECT store_path FROM assets WHERE id = {})", id);
}

// The base schema. Deleting a folder deletes its subfolders by cascade, but assets in it stay and
// only lose their folder_id. Links, analyses and prompt links go with their asset. library_fts is
// a virtual table and takes no foreign keys, so later steps keep it in line by triggers; its
// asset_id is stored but not indexed. The trigram tokenizer matches substrings of three or more
// characters. strftime returns text, which the INTEGER column converts to a number.
const char* const kM1 = R"sql(
PRAGMA foreign_keys=ON;
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  kind TEXT DEFAULT 'folder',
  smart_query TEXT,
  sort TEXT,
  created_at INTEGER
);
CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  ext TEXT,
  origin_path TEXT,
  store_path TEXT,
  thumb_path TEXT,
  size INTEGER,
  width INTEGER,
  height INTEGER,
  duration REAL,
  phash TEXT,
  colors TEXT,
  rating INTEGER DEFAULT 0,
  source TEXT DEFAULT 'imported',
  source_url TEXT,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  created_at INTEGER,
  file_mtime INTEGER
);
CREATE TABLE tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  color TEXT
);
CREATE TABLE asset_tags (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (asset_id, tag_id)
);
CREATE TABLE prompts (
  id TEXT PRIMARY KEY,
  title TEXT,
  body TEXT NOT NULL,
  kind TEXT DEFAULT 'manual',
  source_model TEXT,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE asset_prompts (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  prompt_id TEXT NOT NULL REFERENCES prompts(id) ON DELETE CASCADE,
  role TEXT DEFAULT 'ref',
  PRIMARY KEY (asset_id, prompt_id)
);
CREATE TABLE analyses (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  provider TEXT,
  created_at INTEGER
);
CREATE TABLE task_queue (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  error TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  provider TEXT
);
CREATE INDEX idx_assets_folder ON assets(folder_id);
CREATE INDEX idx_assets_created ON assets(created_at DESC);
CREATE INDEX idx_assets_phash ON assets(phash);
CREATE INDEX idx_assets_source ON assets(source);
CREATE INDEX idx_analyses_asset ON analyses(asset_id, kind);
CREATE INDEX idx_asset_prompts_prompt ON asset_prompts(prompt_id);
CREATE INDEX idx_tasks_status ON task_queue(status, created_at);
CREATE VIRTUAL TABLE library_fts USING fts5(
  asset_id UNINDEXED, name, tags, prompt_body, annotation, ocr, tokenize = 'trigram'
);
INSERT INTO folders (id, name, parent_id, kind, created_at)
  VALUES ('root', '全部', NULL, 'folder', strftime('%s','now'));
)sql";

// Keeps one search row per asset from insert to delete. At this step a row carries just the name,
// so the rename trigger may write the other columns as ''; step 19 replaces that trigger once
// captions and annotations are indexed too. The closing INSERT covers assets that existed before
// the triggers did, and its NOT IN skips those already indexed.
const char* const kM2 = R"sql(
CREATE TRIGGER fts_ai AFTER INSERT ON assets BEGIN
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
    VALUES (NEW.id, NEW.name, '', '', '', '');
END;
CREATE TRIGGER fts_ad AFTER DELETE ON assets BEGIN
  DELETE FROM library_fts WHERE asset_id = OLD.id;
END;
CREATE TRIGGER fts_au AFTER UPDATE OF name ON assets BEGIN
  DELETE FROM library_fts WHERE asset_id = NEW.id;
  INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
    VALUES (NEW.id, NEW.name, '', '', '', '');
END;
INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)
  SELECT id, name, '', '', '', '' FROM assets
  WHERE id NOT IN (SELECT asset_id FROM library_fts);
)sql";

// Seeds 24 prompts, four under each of six titles, with a label and the prompt text around a bar
// in the body. OR IGNORE leaves a row alone whose id is already taken. Step 4 deletes these rows
// again, so on a new database they exist just between the two steps.
const char* const kM3 = R"sql(
INSERT OR IGNORE INTO prompts (id, title, body, kind, source_model, created_at, updated_at) VALUES
  ('tpl_tone_cinematic', '调性', '电影感 | cinematic, film still, dramatic lighting, shallow depth of field', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_tone_minimal', '调性', '极简 | minimalist, clean composition, negative space', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_tone_retro', '调性', '复古 | retro, vintage film grain, faded colors', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_tone_dreamy', '调性', '梦幻 | dreamy, ethereal, soft glow', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_action_walk', '人物动作', '行走 | walking, mid-stride, natural motion', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_action_look_back', '人物动作', '回眸 | looking back over the shoulder', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_action_sit', '人物动作', '坐姿 | sitting, relaxed pose', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_action_jump', '人物动作', '跳跃 | jumping, dynamic pose, frozen motion', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_comp_center', '构图', '中心构图 | centered composition, symmetrical framing', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_comp_thirds', '构图', '三分法 | rule of thirds composition', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_comp_low_angle', '构图', '仰拍 | low angle shot, looking up', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_comp_top_down', '构图', '俯拍 | top-down view, flat lay', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_color_warm', '色调', '暖色调 | warm tones, golden palette', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_color_cool', '色调', '冷色调 | cool tones, blue and teal palette', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_color_mono', '色调', '黑白 | black and white, monochrome', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_color_pastel', '色调', '马卡龙色 | pastel colors, soft palette', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_light_golden', '光影', '黄金时刻 | golden hour, warm backlight', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_light_rim', '光影', '轮廓光 | rim light, glowing edges', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_light_neon', '光影', '霓虹 | neon lights, night city glow', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_light_soft', '光影', '柔光 | soft diffused light, overcast', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_layout_poster', '排版', '海报排版 | poster layout, bold headline typography', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_layout_magazine', '排版', '杂志封面 | magazine cover layout, masthead', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_layout_grid', '排版', '网格排版 | grid layout, modular design', 'template', NULL, strftime('%s','now'), strftime('%s','now')),
  ('tpl_layout_vertical', '排版', '竖排文字 | vertical text layout, east asian typography', 'template', NULL, strftime('%s','now'), strftime('%s','now'));
)sql";

// Selects by kind and not by the seeded ids, so every prompt of kind 'template' goes, whoever
// added it. Links in asset_prompts follow by cascade while foreign keys are on.
const char* const kM4 = R"sql(
DELETE FROM prompts WHERE kind = 'template';
)sql";

// SQLite adds a NOT NULL column only with a non-null default, and that default also marks the
// existing tags as 'manual'. Since tags.name is UNIQUE, OR IGNORE skips a seeded tag whose name is
// already in use: with a tag named 人像 present, cat_portrait is not created and the present tag
// stays 'manual'.
const char* const kM5 = R"sql(
ALTER TABLE tags ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';
CREATE INDEX idx_tags_source ON tags(source);
INSERT OR IGNORE INTO tags (id, name, source) VALUES
  ('cat_portrait', '人像', 'auto'),
  ('cat_landscape', '风景', 'auto'),
  ('cat_still', '静物', 'auto'),
  ('cat_food', '美食', 'auto'),
  ('cat_animal', '动物', 'auto'),
  ('cat_arch', '建筑', 'auto'),
  ('cat_abstract', '抽象', 'auto'),
  ('cat_illustration', '插画', 'auto'),
  ('cat_interior', '室内', 'auto'),
  ('cat_street', '街景', 'auto');
)sql";

// The primary key holds an asset at most once per bucket and serves lookups by asset. It leads
// with asset_id, so finding the assets of a bucket needs the separate index.
const char* const kM6 = R"sql(
CREATE TABLE asset_colors (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  bucket TEXT NOT NULL,
  PRIMARY KEY (asset_id, bucket)
);
CREATE INDEX idx_asset_colors_bucket ON asset_colors(bucket);
)sql";

// The session id is read only from payloads that parse: one malformed record must not make the
// upgrade (and so every later start) fail.
const char* const kM7 = R"sql(
ALTER TABLE assets ADD COLUMN generation_session_id TEXT;
CREATE INDEX idx_assets_generation_session_id ON assets(generation_session_id);
UPDATE assets SET generation_session_id = (
  SELECT json_extract(payload, '$.session_id') FROM analyses
  WHERE asset_id = assets.id AND kind = 'generation_meta'
    AND CASE WHEN json_valid(payload) THEN json_extract(payload, '$.session_id') IS NOT NULL
        ELSE 0 END
) WHERE source = 'codex';
)sql";

// A folder reference alone would accept a folder of any kind, and a CHECK cannot look into another
// table, so a trigger refuses an insert whose folder is not of kind 'collection'. An asset can lie
// in many collections but once in each, while assets.folder_id still names a single folder.
const char* const kM8 = R"sql(
CREATE TABLE asset_collections (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (asset_id, folder_id)
);
CREATE INDEX idx_asset_collections_folder_created ON asset_collections(folder_id, created_at DESC);
CREATE INDEX idx_folders_kind_name ON folders(kind, name);
CREATE TRIGGER asset_collections_folder_kind_insert BEFORE INSERT ON asset_collections
WHEN NOT EXISTS (SELECT 1 FROM folders WHERE id = NEW.folder_id AND kind = 'collection')
BEGIN
  SELECT RAISE(ABORT, 'asset_collections.folder_id must reference a collection folder');
END;
)sql";

// Presets stand alone: no foreign key ties them to assets, prompts or projects, and both
// timestamps may be NULL.
const char* const kM9 = R"sql(
CREATE TABLE presets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER,
  updated_at INTEGER
);
)sql";

// workspace_key is the unique column, so two projects may share a name or a path text but not a
// key. The primary key of project_assets answers which assets a project has; the extra index
// answers which projects an asset is in, and also serves the cascade when an asset is deleted.
const char* const kM10 = R"sql(
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  workspace_key TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE project_assets (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, asset_id)
);
CREATE INDEX idx_project_assets_asset ON project_assets(asset_id);
)sql";

// A statement without effect that gives step 11 an SQL text; the work of this step lies in the
// hook registered with it in build_migrations.
const char* const kM11 = "SELECT 1;";

// Projects that exist at this point all become kind 'user' through the default.
const char* const kM12 = R"sql(
ALTER TABLE projects ADD COLUMN kind TEXT NOT NULL DEFAULT 'user';
)sql";

// The runs of an asset are deleted with it, as the target is required. The index leads with the
// target and then the newest update, so the latest run of an asset is found without a sort.
// skill_id has no table behind it.
const char* const kM13 = R"sql(
CREATE TABLE local_agent_runs (
  id TEXT PRIMARY KEY,
  skill_id TEXT NOT NULL,
  target_asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  phase TEXT NOT NULL,
  checkpoint_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_local_agent_runs_target_updated
  ON local_agent_runs(target_asset_id, updated_at DESC);
)sql";

// With session_id as the key, a session belongs to one conversation, while a conversation may own
// many sessions, which is the direction the index serves. SQLite requires the parentheses around a
// default that is an expression.
const char* const kM14 = R"sql(
CREATE TABLE generation_conversations (
  session_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE INDEX idx_generation_conversations_conversation
  ON generation_conversations(conversation_id);
)sql";

// Existing assets all start with 0, whatever way they got their present names.
const char* const kM15 = R"sql(
ALTER TABLE assets ADD COLUMN name_manual INTEGER NOT NULL DEFAULT 0;
)sql";

// A run outlives its project and its final asset: both columns become NULL when the row they name
// is deleted. reference_asset_ids is plain text without a foreign key, so ids in it can name
// assets that no longer exist, and a reader must expect that.
const char* const kM16 = R"sql(
CREATE TABLE cloud_agent_runs (
  run_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  status TEXT NOT NULL,
  intent_prompt TEXT NOT NULL,
  reference_asset_ids TEXT NOT NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  snapshot_json TEXT NOT NULL,
  feedback_action TEXT,
  final_asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_cloud_agent_runs_updated ON cloud_agent_runs(updated_at DESC);
)sql";

// Shared by steps 17 and 27, which both run on a new database, so an edit here changes both. Step
// 27 copies the old rows back with SELECT *, which matches columns by position; a column added or
// moved here would need the copy to be looked at as well.
const char* const kVisualProfileRules = R"sql(
CREATE TABLE visual_profile_rules (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES project_visual_profiles(id) ON DELETE CASCADE,
  category TEXT NOT NULL,
  value TEXT NOT NULL,
  polarity TEXT NOT NULL CHECK (polarity IN ('must','prefer','avoid')),
  confidence REAL NOT NULL DEFAULT 0,
  supporting_asset_ids TEXT NOT NULL DEFAULT '[]',
  opposing_asset_ids TEXT NOT NULL DEFAULT '[]',
  confirmed_by_user INTEGER NOT NULL DEFAULT 0
);
)sql";

// The role is part of the key, so one asset can serve a profile as both source and validation, but
// once per role. Like the rules table this text is used by steps 17 and 27 and must keep its
// column order for the copy in 27.
const char* const kVisualProfileAssets = R"sql(
CREATE TABLE visual_profile_assets (
  profile_id TEXT NOT NULL REFERENCES project_visual_profiles(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('source','validation','approved_anchor')),
  PRIMARY KEY (profile_id, asset_id, role)
);
)sql";

// Profiles are versioned: the UNIQUE constraint lets one project and folder hold versions 1, 2 and
// 3 side by side, and the index returns the highest first. At this step a profile is deleted with
// its project or its folder; step 27 removes both ties.
const char* const kM17 = R"sql(
CREATE TABLE project_visual_profiles (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  source_folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft','confirmed','archived')),
  summary TEXT NOT NULL DEFAULT '',
  source_scope_hash TEXT NOT NULL,
  source_count INTEGER NOT NULL DEFAULT 0,
  source_payload TEXT NOT NULL,
  content_themes TEXT NOT NULL DEFAULT '[]',
  conflicts TEXT NOT NULL DEFAULT '[]',
  candidate_directions TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  confirmed_at INTEGER,
  UNIQUE (project_id, source_folder_id, version)
);
CREATE INDEX idx_visual_profiles_scope
  ON project_visual_profiles(project_id, source_folder_id, version DESC);
)sql";

// Joins the profile table with the two child tables that step 27 has to create a second time.
std::string m17() {
  std::string s = kM17;
  s += kVisualProfileRules;
  // The index is kept out of the shared rules text because step 27 creates it after the rows are
  // copied back. It serves lookups by profile and the cascade from a deleted profile, which would
  // otherwise scan the rules.
  s += "CREATE INDEX idx_visual_profile_rules_profile ON visual_profile_rules(profile_id);\n";
  s += kVisualProfileAssets;
  return s;
}

// ADD COLUMN puts extractor last, after confirmed_at. The rebuild in step 27 declares it last too
// and relies on that position for its SELECT * copy.
const char* const kM18 = R"sql(
ALTER TABLE project_visual_profiles ADD COLUMN extractor TEXT NOT NULL DEFAULT 'local_baseline';
)sql";

// Extends the search index from names to caption texts and annotation tokens. It replaces the
// rename trigger, adds three triggers on analyses and then rebuilds the whole index. The insert
// and delete triggers of step 2 stay in force.
std::string m19() {
  std::string s = "DROP TRIGGER IF EXISTS fts_au;\n";
  // The earlier rename trigger wrote '' for everything but the name. Left in place it would wipe
  // the caption and annotation text of an asset on each rename, so the name now goes in together
  // with texts read afresh.
  s += "CREATE TRIGGER fts_au AFTER UPDATE OF name ON assets BEGIN\n  ";
  s += fts_recompute("NEW.id", "NEW.name");
  s += "END;\n";
  // The WHEN clause spares other kinds of analyses a rebuild of the search row, since caption and
  // annotation are the two kinds the row is made from.
  s += "CREATE TRIGGER fts_analyses_ai AFTER INSERT ON analyses\n"
       "WHEN NEW.kind IN ('caption', 'annotation') BEGIN\n  ";
  s += fts_recompute("NEW.asset_id", name_of_asset("NEW.asset_id"));
  s += "END;\n";
  // Tests the old kind as well as the new one. When a record changes from 'caption' to another
  // kind, only OLD.kind matches, and without that test the search row would keep the text of a
  // caption that no longer exists.
  s += "CREATE TRIGGER fts_analyses_au AFTER UPDATE OF payload, kind ON analyses\n"
       "WHEN NEW.kind IN ('caption', 'annotation') OR OLD.kind IN ('caption', 'annotation')"
       " BEGIN\n  ";
  s += fts_recompute("NEW.asset_id", name_of_asset("NEW.asset_id"));
  s += "END;\n";
  // There is no NEW row on a delete, so the asset comes from OLD. The trigger runs after the
  // delete, so the recomputed texts no longer include the removed record.
  s += "CREATE TRIGGER fts_analyses_ad AFTER DELETE ON analyses\n"
       "WHEN OLD.kind IN ('caption', 'annotation') BEGIN\n  ";
  s += fts_recompute("OLD.asset_id", name_of_asset("OLD.asset_id"));
  s += "END;\n";
  // Rows written so far hold names alone. Emptying the index first lets the INSERT below write one
  // complete row per asset without doubling any.
  s += "DELETE FROM library_fts;\n";
  // The outer alias is a0 because annotation_tokens uses the alias a for analyses inside its
  // subquery. Passing a.id would bind to the analysis record instead of the asset and match the
  // wrong rows.
  s += fmt::format(
      "INSERT INTO library_fts (asset_id, name, tags, prompt_body, annotation, ocr)\n"
      "  SELECT a0.id, a0.name, '', {}, {}, '' FROM assets a0;\n",
      caption_text("a0.id"), annotation_tokens("a0.id"));
  return s;
}

// Existing assets start at 0 and the hook registered with step 20 runs along with this column.
const char* const kM20 = R"sql(
ALTER TABLE assets ADD COLUMN reference_count INTEGER NOT NULL DEFAULT 0;
)sql";

// The foreign keys of canvas_views prove that the node and the thread exist, not that they belong
// to the same project, so these triggers test that. SELECT RAISE aborts only when its WHERE holds;
// a NULL node or thread passes, which also lets ON DELETE SET NULL clear the columns. Steps 21 and
// 28 share the text, since dropping a table drops its triggers.
const char* const kCanvasViewsTriggers = R"sql(
CREATE TRIGGER canvas_views_validate_insert BEFORE INSERT ON canvas_views BEGIN
  SELECT RAISE(ABORT, 'active canvas node belongs to another project')
  WHERE NEW.active_node_id IS NOT NULL AND NOT EXISTS (
    SELECT 1 FROM canvas_nodes WHERE id = NEW.active_node_id AND project_id = NEW.project_id);
  SELECT RAISE(ABORT, 'focused creative thread belongs to another project')
  WHERE NEW.focused_thread_id IS NOT NULL AND NOT EXISTS (
    SELECT 1 FROM creative_threads WHERE id = NEW.focused_thread_id
      AND project_id = NEW.project_id);
END;
CREATE TRIGGER canvas_views_validate_update BEFORE UPDATE ON canvas_views BEGIN
  SELECT RAISE(ABORT, 'active canvas node belongs to another project')
  WHERE NEW.active_node_id IS NOT NULL AND NOT EXISTS (
    SELECT 1 FROM canvas_nodes WHERE id = NEW.active_node_id AND project_id = NEW.project_id);
  SELECT RAISE(ABORT, 'focused creative thread belongs to another project')
  WHERE NEW.focused_thread_id IS NOT NULL AND NOT EXISTS (
    SELECT 1 FROM creative_threads WHERE id = NEW.focused_thread_id
      AND project_id = NEW.project_id);
END;
)sql";

// The endpoint rule shared by all forms of the edge trigger.
const char* const kEdgeEndpoints = R"sql(
  SELECT RAISE(ABORT, 'invalid canvas edge endpoints')
  WHERE NOT EXISTS (
    SELECT 1 FROM canvas_nodes f, canvas_nodes t
    WHERE f.project_id = NEW.project_id AND f.id = NEW.from_node_id
      AND t.project_id = NEW.project_id AND t.id = NEW.to_node_id
      AND (
        (NEW.kind = 'input' AND f.kind IN ('asset', 'prompt')
          AND t.kind IN ('prompt', 'agent_group'))
        OR (NEW.kind = 'produced' AND f.kind IN ('prompt', 'agent_group')
          AND t.kind = 'asset' AND t.role IN ('output', 'final'))
        OR (NEW.kind IN ('continued', 'retry', 'branch') AND f.kind = 'asset'
          AND f.role IN ('output', 'intermediate', 'final') AND t.kind = 'prompt')
        OR (NEW.kind = 'agent_step' AND f.kind = 'agent_group'
          AND t.kind = 'asset' AND t.role IN ('intermediate', 'final'))));
)sql";

// One form of canvas_edges_validate_insert: `cross_exception` loosens the thread rule for the
// from node of an input edge, `cycle_scope` narrows the edges followed by the cycle search;
// `cards_by_id` keeps the engine from answering the thread rule by a walk of the project's cards.
std::string edge_trigger(std::string_view cross_exception, std::string_view cycle_scope,
                         bool cards_by_id = false) {
  // A unary plus changes no value here but bars the term from index use. With it on the project
  // and thread terms, the lookup by n.id remains and reads at most two cards.
  const std::string_view by = cards_by_id ? "+" : "";
  // Three tests run in order: threads, endpoints, cycle. The last collects every node reachable
  // from the new edge's target and refuses the edge if its source is among them. With A to B and B
  // to C stored, a new edge C to A starts at A, reaches B and C, finds the source C and aborts.
  // UNION drops nodes already seen, so the search ends even where paths meet again. Cards without
  // a thread pass the first test.
  return fmt::format(
      "CREATE TRIGGER canvas_edges_validate_insert BEFORE INSERT ON canvas_edges BEGIN\n"
      "  SELECT RAISE(ABORT, 'canvas edge crosses creative threads')\n"
      "  WHERE EXISTS (\n"
      "    SELECT 1 FROM canvas_nodes n\n"
      "    WHERE {3}n.project_id = NEW.project_id\n"
      "      AND n.id IN (NEW.from_node_id, NEW.to_node_id)\n"
      "      AND {3}n.thread_id IS NOT NULL AND {3}n.thread_id <> NEW.thread_id{0});\n"
      "{1}"
      "  SELECT RAISE(ABORT, 'canvas edge would create a cycle')\n"
      "  WHERE NEW.from_node_id IN (\n"
      "    WITH RECURSIVE reach(id) AS (\n"
      "      SELECT NEW.to_node_id\n"
      "      UNION\n"
      "      SELECT e.to_node_id FROM canvas_edges e JOIN reach r ON e.from_node_id = r.id\n"
      "      WHERE e.project_id = NEW.project_id{2})\n"
      "    SELECT id FROM reach);\n"
      "END;\n",
      cross_exception, kEdgeEndpoints, cycle_scope, by);
}

// UNIQUE (project_id, id) looks redundant beside the primary key but is needed as the target of
// the composite foreign keys, which keep nodes, groups and edges inside one project. A NULL
// thread_id is not checked by such a key, and a CHECK allows it for notes and reference assets
// alone. When an asset is deleted its nodes lose asset_id, so a node without a snapshot in its
// payload makes that deletion fail. A node lies in at most one group. New project timestamps are
// filled from created_at.
const char* const kM21Tables = R"sql(
ALTER TABLE projects ADD COLUMN title_source TEXT NOT NULL DEFAULT 'manual'
  CHECK (title_source IN ('default', 'first_prompt', 'manual'));
ALTER TABLE projects ADD COLUMN updated_at INTEGER;
ALTER TABLE projects ADD COLUMN last_opened_at INTEGER;
ALTER TABLE projects ADD COLUMN archived_at INTEGER;
UPDATE projects SET updated_at = COALESCE(updated_at, created_at),
  last_opened_at = COALESCE(last_opened_at, created_at);
CREATE TABLE project_canvases (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  draft_json TEXT NOT NULL DEFAULT '{"schema_version":1}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (json_valid(draft_json)),
  CHECK (json_extract(draft_json, '$.schema_version') = 1)
);
CREATE TABLE creative_threads (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  origin TEXT NOT NULL,
  archived_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (project_id, id),
  CHECK (origin IN ('direct', 'generation_backfill', 'agent_backfill', 'merged_legacy'))
);
CREATE INDEX idx_creative_threads_project_updated
  ON creative_threads(project_id, archived_at, updated_at DESC, id);
CREATE TABLE canvas_nodes (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  thread_id TEXT,
  kind TEXT NOT NULL,
  asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
  role TEXT,
  payload_json TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  width REAL NOT NULL,
  height REAL NOT NULL,
  z_index INTEGER NOT NULL DEFAULT 0,
  position_locked INTEGER NOT NULL DEFAULT 0,
  hidden_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (project_id, thread_id)
    REFERENCES creative_threads(project_id, id) ON DELETE CASCADE,
  UNIQUE (project_id, id),
  CHECK (kind IN ('asset', 'prompt', 'agent_group', 'note')),
  CHECK (role IS NULL OR role IN ('reference', 'output', 'intermediate', 'final')),
  CHECK ((kind = 'asset' AND role IS NOT NULL) OR (kind <> 'asset' AND role IS NULL)),
  CHECK (kind <> 'asset' OR asset_id IS NOT NULL
    OR json_extract(payload_json, '$.snapshot') IS NOT NULL),
  CHECK (thread_id IS NOT NULL
    OR (kind IN ('asset', 'note') AND COALESCE(role, 'reference') = 'reference')),
  CHECK (json_valid(payload_json)),
  CHECK (json_extract(payload_json, '$.schema_version') = 1),
  CHECK (width > 0 AND height > 0),
  CHECK (position_locked IN (0, 1))
);
CREATE INDEX idx_canvas_nodes_project_visible
  ON canvas_nodes(project_id, hidden_at, z_index, created_at, id);
CREATE INDEX idx_canvas_nodes_thread ON canvas_nodes(project_id, thread_id, created_at, id);
CREATE INDEX idx_canvas_nodes_asset ON canvas_nodes(asset_id, project_id);
CREATE TABLE canvas_groups (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  role TEXT CHECK (role IS NULL OR role IN ('base', 'style', 'composition', 'candidate', 'rejected')),
  x REAL NOT NULL,
  y REAL NOT NULL,
  width REAL NOT NULL,
  height REAL NOT NULL,
  z_index INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (project_id, id),
  CHECK (width > 0 AND height > 0)
);
CREATE TABLE canvas_group_items (
  project_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  PRIMARY KEY (project_id, group_id, node_id),
  FOREIGN KEY (project_id, group_id)
    REFERENCES canvas_groups(project_id, id) ON DELETE CASCADE,
  FOREIGN KEY (project_id, node_id)
    REFERENCES canvas_nodes(project_id, id) ON DELETE CASCADE,
  UNIQUE (project_id, node_id),
  UNIQUE (project_id, group_id, ordinal)
);
CREATE TABLE canvas_edges (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  created_at INTEGER NOT NULL,
  FOREIGN KEY (project_id, thread_id)
    REFERENCES creative_threads(project_id, id) ON DELETE CASCADE,
  FOREIGN KEY (project_id, from_node_id)
    REFERENCES canvas_nodes(project_id, id) ON DELETE CASCADE,
  FOREIGN KEY (project_id, to_node_id)
    REFERENCES canvas_nodes(project_id, id) ON DELETE CASCADE,
  UNIQUE (project_id, id),
  UNIQUE (project_id, thread_id, from_node_id, to_node_id, kind, ordinal),
  CHECK (kind IN ('input', 'produced', 'continued', 'retry', 'branch', 'agent_step')),
  CHECK (from_node_id <> to_node_id)
);
CREATE INDEX idx_canvas_edges_thread
  ON canvas_edges(project_id, thread_id, created_at, ordinal, id);
CREATE TABLE canvas_views (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  pan_x REAL NOT NULL DEFAULT 0,
  pan_y REAL NOT NULL DEFAULT 0,
  zoom REAL NOT NULL DEFAULT 1 CHECK (zoom BETWEEN 0.35 AND 2.4),
  source_panel_width REAL CHECK (source_panel_width IS NULL OR source_panel_width > 0),
  active_node_id TEXT REFERENCES canvas_nodes(id) ON DELETE SET NULL,
  focused_thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL,
  view_mode TEXT NOT NULL DEFAULT 'canvas' CHECK (view_mode IN ('canvas', 'timeline')),
  timeline_scope TEXT NOT NULL DEFAULT 'focused' CHECK (timeline_scope IN ('focused', 'all')),
  updated_at INTEGER NOT NULL
);
CREATE TABLE thread_generation_links (
  thread_id TEXT NOT NULL REFERENCES creative_threads(id) ON DELETE CASCADE,
  generation_conversation_id TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, generation_conversation_id)
);
CREATE TABLE thread_agent_links (
  thread_id TEXT NOT NULL REFERENCES creative_threads(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, run_id)
);
)sql";

// The tables come first because a trigger can be created only on a table that exists. The edge
// trigger made here is replaced by steps 24, 25 and 47.
std::string m21() {
  std::string s = kM21Tables;
  // First form: no endpoint may lie in another thread; cycles are sought within the thread.
  s += edge_trigger("", " AND e.thread_id = NEW.thread_id");
  s += kCanvasViewsTriggers;
  return s;
}

// SQLite wants a NULL default for a column added with REFERENCES while foreign keys are on, so old
// tasks and runs have no project. The partial unique index allows one cloud run per launch id and
// any number without one. The delete trigger names the active states of tasks but the finished
// states of cloud runs: a cloud run with any other status, also one introduced later, blocks the
// deletion of its project.
const char* const kM22 = R"sql(
ALTER TABLE task_queue ADD COLUMN project_id TEXT REFERENCES projects(id) ON DELETE SET NULL;
ALTER TABLE task_queue ADD COLUMN thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL;
ALTER TABLE task_queue ADD COLUMN creative_launch_id TEXT;
CREATE INDEX idx_task_queue_project_thread ON task_queue(project_id, thread_id, created_at DESC);
ALTER TABLE local_agent_runs ADD COLUMN project_id TEXT REFERENCES projects(id) ON DELETE SET NULL;
ALTER TABLE local_agent_runs ADD COLUMN thread_id TEXT
  REFERENCES creative_threads(id) ON DELETE SET NULL;
CREATE INDEX idx_local_agent_runs_project_thread
  ON local_agent_runs(project_id, thread_id, updated_at DESC);
ALTER TABLE cloud_agent_runs ADD COLUMN thread_id TEXT
  REFERENCES creative_threads(id) ON DELETE SET NULL;
ALTER TABLE cloud_agent_runs ADD COLUMN creative_launch_id TEXT;
CREATE UNIQUE INDEX idx_cloud_agent_runs_launch ON cloud_agent_runs(creative_launch_id)
  WHERE creative_launch_id IS NOT NULL;
CREATE INDEX idx_cloud_agent_runs_project_thread
  ON cloud_agent_runs(project_id, thread_id, updated_at DESC);
CREATE TABLE cloud_agent_artifact_assets (
  run_id TEXT NOT NULL REFERENCES cloud_agent_runs(run_id) ON DELETE CASCADE,
  artifact_id TEXT NOT NULL UNIQUE,
  asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
  node_id TEXT REFERENCES canvas_nodes(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (run_id, artifact_id)
);
CREATE INDEX idx_cloud_agent_artifact_assets_asset ON cloud_agent_artifact_assets(asset_id);
CREATE TRIGGER projects_block_delete_while_running BEFORE DELETE ON projects
WHEN EXISTS (SELECT 1 FROM task_queue
             WHERE project_id = OLD.id AND status IN ('queued', 'running'))
  OR EXISTS (SELECT 1 FROM cloud_agent_runs
             WHERE project_id = OLD.id AND status NOT IN ('succeeded', 'failed', 'cancelled'))
BEGIN
  SELECT RAISE(ABORT, 'project has running generation or Agent work');
END;
)sql";

// Both triggers run BEFORE the delete, while the rows still hold the id; afterwards ON DELETE SET
// NULL would have cleared it and the WHERE would match nothing. Only 'done' rows are marked. A
// NULL diagnostic makes the concatenation NULL, so COALESCE starts the text afresh, while 'x'
// becomes 'x; project deleted after backfill'. When a deleted project takes its threads along, its
// rows are already 'deleted' and get no second note.
const char* const kM23 = R"sql(
CREATE TABLE marlinfold_sources (
  backfill_version INTEGER NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  status TEXT NOT NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL,
  region_json TEXT,
  diagnostic TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (backfill_version, source_kind, source_id),
  CHECK (backfill_version >= 2),
  CHECK (source_kind IN ('generation', 'agent')),
  CHECK (status IN ('done', 'failed', 'deleted')),
  CHECK (region_json IS NULL OR json_valid(region_json))
);
CREATE TABLE marlinfold_reports (
  id TEXT PRIMARY KEY,
  backfill_version INTEGER NOT NULL,
  payload_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  CHECK (backfill_version >= 2),
  CHECK (json_valid(payload_json))
);
CREATE INDEX idx_marlinfold_sources_status
  ON marlinfold_sources(backfill_version, status, source_kind);
CREATE TRIGGER marlinfold_mark_project_deleted BEFORE DELETE ON projects BEGIN
  UPDATE marlinfold_sources SET status = 'deleted', project_id = NULL, thread_id = NULL,
    diagnostic = COALESCE(diagnostic || '; ', '') || 'project deleted after backfill',
    updated_at = strftime('%s','now')
  WHERE project_id = OLD.id AND status = 'done';
END;
CREATE TRIGGER marlinfold_mark_thread_deleted BEFORE DELETE ON creative_threads BEGIN
  UPDATE marlinfold_sources SET status = 'deleted', thread_id = NULL,
    diagnostic = COALESCE(diagnostic || '; ', '') || 'thread deleted after backfill',
    updated_at = strftime('%s','now')
  WHERE thread_id = OLD.id AND status = 'done';
END;
)sql";

// Replaces the edge trigger with a first exception to the thread rule: a reference asset may feed
// an input edge of any thread in its project. Cycles are still sought among the edges of the new
// edge's thread.
std::string m24() {
  std::string s = "DROP TRIGGER canvas_edges_validate_insert;\n";
  // The text is appended to the WHERE of the thread test, so it must begin with AND and use the
  // alias n of that query. COALESCE guards the role, since a comparison with NULL inside NOT would
  // make the whole condition NULL.
  s += edge_trigger(
      "\n      AND NOT (NEW.kind = 'input' AND n.id = NEW.from_node_id"
      " AND n.kind = 'asset' AND COALESCE(n.role, '') = 'reference')",
      " AND e.thread_id = NEW.thread_id");
  return s;
}

// Widens the exception to asset cards of every role, so the output of one thread can be the input
// of another.
std::string m25() {
  std::string s = "DROP TRIGGER canvas_edges_validate_insert;\n";
  // The empty cycle scope makes the search follow edges of the whole project. Say P1 produced A1
  // in thread one, and in thread two A1 feeds P2, which produced A2. An edge A2 to P1 in thread
  // one closes a loop, but from P1 the edges of thread one lead only to A1; the path on to A2 runs
  // through thread two. Narrowing the scope again would let such loops in.
  s += edge_trigger(
      "\n      AND NOT (NEW.kind = 'input' AND n.id = NEW.from_node_id AND n.kind = 'asset')", "");
  return s;
}

// The CHECK on id holds local_classification_state to one row, which is inserted here with
// classification off. Tag links made before this step are marked 'legacy'. The final DELETE
// removes the tags seeded by step 5 where no asset carries them; one in use stays, because
// deleting it would cascade to its links. NOT IN is dependable here as asset_tags.tag_id cannot be
// NULL.
const char* const kM26 = R"sql(
ALTER TABLE tags ADD COLUMN classification_description TEXT NOT NULL DEFAULT '';
ALTER TABLE tags ADD COLUMN classification_enabled INTEGER NOT NULL DEFAULT 1;
ALTER TABLE asset_tags ADD COLUMN origin TEXT NOT NULL DEFAULT 'legacy';
CREATE TABLE local_classification_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 0
);
INSERT INTO local_classification_state (id) VALUES (1);
CREATE TABLE local_visual_observations (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  description TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE local_tag_rejections (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (asset_id, tag_id)
);
CREATE TABLE local_label_jobs (
  tag_id TEXT PRIMARY KEY REFERENCES tags(id) ON DELETE CASCADE
);
DELETE FROM tags WHERE source = 'auto'
  AND id IN ('cat_portrait', 'cat_landscape', 'cat_still', 'cat_food', 'cat_animal',
             'cat_arch', 'cat_abstract', 'cat_illustration', 'cat_interior', 'cat_street')
  AND id NOT IN (SELECT tag_id FROM asset_tags);
)sql";

// SQLite cannot drop a NOT NULL or a foreign key from a column, so the table is rebuilt without
// its ties to projects and folders. The SELECT * copy depends on the same 16 columns in the same
// order. Child rows are set aside and their tables dropped first, since dropping the parent with
// foreign keys on deletes its rows and would cascade. Version numbers are now unique per folder
// for profiles without a project; for the others no constraint remains.
const char* const kFinalVisualProfiles = R"sql(
CREATE TABLE independent_visual_profiles (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  source_folder_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft','confirmed','archived')),
  summary TEXT NOT NULL DEFAULT '',
  source_scope_hash TEXT NOT NULL,
  source_count INTEGER NOT NULL DEFAULT 0,
  source_payload TEXT NOT NULL,
  content_themes TEXT NOT NULL DEFAULT '[]',
  conflicts TEXT NOT NULL DEFAULT '[]',
  candidate_directions TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  confirmed_at INTEGER,
  extractor TEXT NOT NULL DEFAULT 'local_baseline'
);
INSERT INTO independent_visual_profiles SELECT * FROM project_visual_profiles;
CREATE TEMP TABLE visual_rules_backup AS SELECT * FROM visual_profile_rules;
CREATE TEMP TABLE visual_assets_backup AS SELECT * FROM visual_profile_assets;
DROP TABLE visual_profile_rules;
DROP TABLE visual_profile_assets;
DROP TABLE project_visual_profiles;
ALTER TABLE independent_visual_profiles RENAME TO project_visual_profiles;
CREATE INDEX idx_visual_profiles_scope ON project_visual_profiles(source_folder_id, version DESC);
CREATE UNIQUE INDEX idx_visual_profiles_independent_version
  ON project_visual_profiles(source_folder_id, version) WHERE project_id IS NULL;
)sql";

// The child tables are recreated after the rename, so that their foreign keys name the rebuilt
// table. Their rows are then restored from the temporary copies.
std::string m27() {
  std::string s = kFinalVisualProfiles;
  s += kVisualProfileRules;
  // The backup is dropped once it is copied back; a temporary table would otherwise stay until the
  // connection closes. The old index went with the old table, so it is created again under the
  // same name.
  s += "INSERT INTO visual_profile_rules SELECT * FROM visual_rules_backup;\n"
       "DROP TABLE visual_rules_backup;\n"
       "CREATE INDEX idx_visual_profile_rules_profile ON visual_profile_rules(profile_id);\n";
  s += kVisualProfileAssets;
  // Every row refers to a profile that was copied with its id unchanged, so the foreign key holds
  // when the rows return.
  s += "INSERT INTO visual_profile_assets SELECT * FROM visual_assets_backup;\n"
       "DROP TABLE visual_assets_backup;\n";
  return s;
}

// SQLite cannot alter a CHECK, so the table is rebuilt to lower the smallest zoom from 0.35 to
// 0.1. Rows valid under the old range are valid under the new one and the copy cannot fail on it.
// The columns are named on both sides, which makes the copy independent of their order.
const char* const kM28 = R"sql(
CREATE TABLE canvas_views_zoom_10 (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  pan_x REAL NOT NULL DEFAULT 0,
  pan_y REAL NOT NULL DEFAULT 0,
  zoom REAL NOT NULL DEFAULT 1 CHECK (zoom BETWEEN 0.1 AND 2.4),
  source_panel_width REAL CHECK (source_panel_width IS NULL OR source_panel_width > 0),
  active_node_id TEXT REFERENCES canvas_nodes(id) ON DELETE SET NULL,
  focused_thread_id TEXT REFERENCES creative_threads(id) ON DELETE SET NULL,
  view_mode TEXT NOT NULL DEFAULT 'canvas' CHECK (view_mode IN ('canvas', 'timeline')),
  timeline_scope TEXT NOT NULL DEFAULT 'focused' CHECK (timeline_scope IN ('focused', 'all')),
  updated_at INTEGER NOT NULL
);
INSERT INTO canvas_views_zoom_10 (project_id, pan_x, pan_y, zoom, source_panel_width,
    active_node_id, focused_thread_id, view_mode, timeline_scope, updated_at)
  SELECT project_id, pan_x, pan_y, zoom, source_panel_width,
    active_node_id, focused_thread_id, view_mode, timeline_scope, updated_at
  FROM canvas_views;
DROP TABLE canvas_views;
ALTER TABLE canvas_views_zoom_10 RENAME TO canvas_views;
)sql";

std::string m28() {
  std::string s = kM28;
  // The validation triggers vanished with the old canvas_views. They are added after the rename,
  // so the copied rows do not pass through them.
  s += kCanvasViewsTriggers;
  return s;
}

// The key records a pack version once per project, so the same version can be noted again for
// another project. Deleting the project drops its records.
const char* const kM29 = R"sql(
CREATE TABLE onboarding_imports (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  pack_version TEXT NOT NULL,
  imported_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, pack_version)
);
)sql";

// Both triggers clear library_hidden once the asset has no visible card left. They run after the
// change, so the card just hidden or deleted no longer counts. With two cards, hiding one changes
// nothing and hiding the second clears the flag. They look at OLD.asset_id because a card pointed
// at another asset leaves the old one behind. Showing a card again leaves the flag as it is.
const char* const kM30 = R"sql(
ALTER TABLE assets ADD COLUMN library_hidden INTEGER NOT NULL DEFAULT 0
  CHECK(library_hidden IN (0, 1));
CREATE TRIGGER canvas_only_asset_after_delete AFTER DELETE ON canvas_nodes
WHEN OLD.asset_id IS NOT NULL BEGIN
  UPDATE assets SET library_hidden=0
  WHERE id=OLD.asset_id AND library_hidden=1
    AND NOT EXISTS (SELECT 1 FROM canvas_nodes
                    WHERE asset_id = OLD.asset_id AND hidden_at IS NULL);
END;
CREATE TRIGGER canvas_only_asset_after_hide AFTER UPDATE OF hidden_at, asset_id ON canvas_nodes
WHEN OLD.asset_id IS NOT NULL BEGIN
  UPDATE assets SET library_hidden=0
  WHERE id=OLD.asset_id AND library_hidden=1
    AND NOT EXISTS (SELECT 1 FROM canvas_nodes
                    WHERE asset_id = OLD.asset_id AND hidden_at IS NULL);
END;
)sql";

// One workflow document per project. A document without a run has a NULL status, for which IN is
// not true, so the project can be deleted. The abort text asks the user to stop the workflows in
// the project first.
const char* const kM31 = R"sql(
CREATE TABLE canvas_workflows (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  CHECK (json_extract(document_json, '$.schema_version') = 1)
);
CREATE TRIGGER canvas_workflows_protect_running_project BEFORE DELETE ON projects
WHEN EXISTS (SELECT 1 FROM canvas_workflows
             WHERE project_id = OLD.id
               AND json_extract(document_json, '$.run.status') IN ('running','waiting'))
BEGIN
  SELECT RAISE(ABORT, '请先停止项目内的工作流');
END;
)sql";

// Elements of "runs" that are not objects have no status; reading one as JSON would fail the
// deletion with a parse error instead of letting it through.
const char* const kM32 = R"sql(
DROP TRIGGER canvas_workflows_protect_running_project;
CREATE TRIGGER canvas_workflows_protect_running_project BEFORE DELETE ON projects
WHEN EXISTS (
  SELECT 1 FROM canvas_workflows w
  WHERE w.project_id = OLD.id
    AND (json_extract(w.document_json, '$.run.status') IN ('running','waiting')
         OR EXISTS (SELECT 1 FROM json_each(w.document_json, '$.runs') r
                    WHERE CASE WHEN r.type = 'object'
                               THEN json_extract(r.value, '$.status') END
                          IN ('running','waiting'))))
BEGIN
  SELECT RAISE(ABORT, '请先停止项目内的工作流');
END;
)sql";

// Templates carry no project reference and so remain when a project is deleted.
const char* const kM33 = R"sql(
CREATE TABLE workflow_templates (
  id TEXT PRIMARY KEY NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  document_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// An asset may have several paths, and the path index is not unique, so one path may belong to
// several assets. The trigger puts library_hidden back to 1 whenever it is cleared on an external
// asset, which also undoes what the card triggers of step 30 do. Its own update sets 1, so the
// WHEN clause does not match a second time.
const char* const kM34 = R"sql(
CREATE TABLE external_assets (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL
);
CREATE TABLE external_asset_paths (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  PRIMARY KEY (asset_id, path)
);
CREATE INDEX external_asset_paths_path ON external_asset_paths(path);
CREATE TRIGGER external_asset_keep_hidden AFTER UPDATE OF library_hidden ON assets
WHEN NEW.library_hidden=0 AND EXISTS(SELECT 1 FROM external_assets WHERE asset_id=NEW.id)
BEGIN
  UPDATE assets SET library_hidden=1 WHERE id=NEW.id;
END;
)sql";

// One row per attempt, and a job may have many attempts, which the index returns in order of
// creation. No foreign key is declared, so the records stay when their job is removed. The
// references may be NULL, but any text there must be valid JSON.
const char* const kM35 = R"sql(
CREATE TABLE generation_diagnostics (
  attempt_id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  turn_key TEXT,
  request_json TEXT NOT NULL CHECK(json_valid(request_json)),
  resolved_references_json TEXT
    CHECK(resolved_references_json IS NULL OR json_valid(resolved_references_json)),
  phase TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX generation_diagnostics_job ON generation_diagnostics(job_id, created_at);
)sql";

// A CHECK passes when its result is NULL, so existing tags keep a NULL dimension although the list
// does not name it.
const char* const kM36 = R"sql(
ALTER TABLE tags ADD COLUMN classification_dimension TEXT
  CHECK (classification_dimension IN ('subject','type','style','mood','other'));
)sql";

// The single state row from step 26 gets 0 here, so it counts as not initialized on old and new
// databases alike.
const char* const kM37 = R"sql(
ALTER TABLE local_classification_state ADD COLUMN presets_initialized INTEGER NOT NULL DEFAULT 0;
)sql";

// Creates a queue that triggers fill whenever an asset or something attached to it changes.
// asset_id has no foreign key on purpose of use: the delete trigger on assets queues an id whose
// asset is already gone, which a foreign key would refuse. Twelve triggers come from the table
// below and two more for tags and prompts.
std::string m38() {
  std::string s =
      "CREATE TABLE creative_file_queue (\n"
      "  asset_id TEXT PRIMARY KEY,\n"
      "  token TEXT NOT NULL,\n"
      "  source_path TEXT,\n"
      "  error TEXT\n"
      ");\n";
  // One trigger to generate. The id and the path are SQL expressions that are pasted into its
  // body.
  struct Row {
    const char* name;
    const char* event;
    const char* id;
    const char* own_path;  // the row's own store path (triggers on assets), else null
  };
  // Inserts and updates read NEW, deletes read OLD, since SQLite offers no NEW row on a delete.
  // The updates name no columns, so a change to any column queues the asset, also one made by
  // another trigger.
  const Row rows[] = {
      {"creative_assets_insert", "AFTER INSERT ON assets", "NEW.id", "NEW.store_path"},
      {"creative_assets_update", "AFTER UPDATE ON assets", "NEW.id", "NEW.store_path"},
      {"creative_assets_delete", "AFTER DELETE ON assets", "OLD.id", "OLD.store_path"},
      {"creative_analyses_insert", "AFTER INSERT ON analyses", "NEW.asset_id", nullptr},
      {"creative_analyses_update", "AFTER UPDATE ON analyses", "NEW.asset_id", nullptr},
      {"creative_analyses_delete", "AFTER DELETE ON analyses", "OLD.asset_id", nullptr},
      {"creative_asset_tags_insert", "AFTER INSERT ON asset_tags", "NEW.asset_id", nullptr},
      {"creative_asset_tags_update", "AFTER UPDATE ON asset_tags", "NEW.asset_id", nullptr},
      {"creative_asset_tags_delete", "AFTER DELETE ON asset_tags", "OLD.asset_id", nullptr},
      {"creative_asset_prompts_insert", "AFTER INSERT ON asset_prompts", "NEW.asset_id", nullptr},
      {"creative_asset_prompts_update", "AFTER UPDATE ON asset_prompts", "NEW.asset_id", nullptr},
      {"creative_asset_prompts_delete", "AFTER DELETE ON asset_prompts", "OLD.asset_id", nullptr},
  };
  for (const auto& r : rows) {
    // Triggers on assets take the path from their own row. For the delete this is needed: the
    // asset is gone when the trigger runs, and a subquery would give NULL. The other tables have
    // no path, so it is looked up by asset id.
    std::string path = r.own_path ? std::string(r.own_path) : store_path_of(r.id);
    s += fmt::format("CREATE TRIGGER {} {} BEGIN\n  {}\nEND;\n", r.name, r.event,
                     queue_asset(r.id, path));
  }
  // A tag or prompt can belong to many assets, so this form queues every linked one. {0} is the
  // link table and {1} its column for the changed row. The WHERE is also needed by the parser,
  // which could otherwise read ON CONFLICT after a SELECT as the ON of a join.
  const char* const set_upsert =
      "INSERT INTO creative_file_queue (asset_id, token, source_path)\n"
      "    SELECT a.id, hex(randomblob(16)), a.store_path FROM assets a\n"
      "    JOIN {0} j ON j.asset_id = a.id WHERE j.{1} = NEW.id\n"
      "    ON CONFLICT(asset_id) DO UPDATE SET token=excluded.token,"
      " source_path=excluded.source_path, error=NULL;";
  s += "CREATE TRIGGER creative_tags_update AFTER UPDATE ON tags BEGIN\n  ";
  // fmt::runtime is needed because the format text is a pointer variable that fmt cannot check at
  // compile time. A wrong placeholder would show up as an exception while the list is built.
  s += fmt::format(fmt::runtime(set_upsert), "asset_tags", "tag_id");
  s += "\nEND;\n";
  s += "CREATE TRIGGER creative_prompts_update AFTER UPDATE ON prompts BEGIN\n  ";
  // The same statement through asset_prompts, so an edited prompt queues each asset linked to it.
  // A prompt linked to no asset selects no rows and queues nothing.
  s += fmt::format(fmt::runtime(set_upsert), "asset_prompts", "prompt_id");
  s += "\nEND;\n";
  return s;
}

// The fingerprint goes with its asset by cascade. Size and mtime may be NULL while the hash is
// required.
const char* const kM39 = R"sql(
CREATE TABLE creative_file_fingerprints (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  sha256 TEXT NOT NULL,
  asset_size INTEGER,
  asset_mtime INTEGER
);
)sql";

// committed_at is required, so a row cannot exist without its commit time.
const char* const kM40 = R"sql(
CREATE TABLE file_workspace_moves (
  id TEXT PRIMARY KEY,
  committed_at INTEGER NOT NULL
);
)sql";

// A trigger cannot be altered, so it is dropped and created again with the added test on
// library_member. The default 0 keeps the behaviour of existing external assets; with 1 an asset
// may keep library_hidden at 0.
const char* const kM41 = R"sql(
ALTER TABLE external_assets ADD COLUMN library_member INTEGER NOT NULL DEFAULT 0;
DROP TRIGGER external_asset_keep_hidden;
CREATE TRIGGER external_asset_keep_hidden AFTER UPDATE OF library_hidden ON assets
WHEN NEW.library_hidden=0
  AND EXISTS(SELECT 1 FROM external_assets WHERE asset_id=NEW.id AND library_member=0)
BEGIN
  UPDATE assets SET library_hidden=1 WHERE id=NEW.id;
END;
)sql";

// An asset is noted as pending only if classification is enabled when it is inserted. Switching it
// on or off empties the list, so assets added before the switch are not picked up; writing the
// same value again leaves the list alone. Two triggers remove an asset once it has an observation,
// because an upsert that hits an existing row fires the update trigger and not the insert one.
const char* const kM42 = R"sql(
CREATE TABLE local_auto_classification_pending (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE
);
CREATE TRIGGER local_auto_classification_new_asset AFTER INSERT ON assets
WHEN (SELECT enabled FROM local_classification_state WHERE id=1)=1 BEGIN
  INSERT OR IGNORE INTO local_auto_classification_pending (asset_id) VALUES (NEW.id);
END;
CREATE TRIGGER local_auto_classification_toggle AFTER UPDATE OF enabled
  ON local_classification_state WHEN OLD.enabled<>NEW.enabled BEGIN
  DELETE FROM local_auto_classification_pending;
END;
CREATE TRIGGER local_auto_classification_observed AFTER INSERT ON local_visual_observations
BEGIN
  DELETE FROM local_auto_classification_pending WHERE asset_id = NEW.asset_id;
END;
CREATE TRIGGER local_auto_classification_observed_update
  AFTER UPDATE ON local_visual_observations BEGIN
  DELETE FROM local_auto_classification_pending WHERE asset_id = NEW.asset_id;
END;
)sql";

// The first index gives newest-first order with id settling equal times, so paging needs no sort.
// The second leads with the tag, where the primary key leads with the asset, and holds both
// columns, so the assets of a tag are read from the index alone.
const char* const kM43 = R"sql(
CREATE INDEX idx_assets_catalog_order ON assets(created_at DESC, id);
CREATE INDEX idx_asset_tags_tag_asset ON asset_tags(tag_id, asset_id);
)sql";

// Existing tags get NULL, which readers of this column must expect.
const char* const kM44 = R"sql(
ALTER TABLE tags ADD COLUMN classification_provenance TEXT;
)sql";

// Indexes and write-time rules for reads that grow with the library. The cycle check of a new
// edge follows edges by their from node; with the to node in the index it never reads the table.
// The colour rules keep every colour row owned by an asset even for a writer that leaves foreign
// keys off, so the palette need not check it per call; rows already left without their asset are
// dropped first (no read ever showed them). A session's history finds its generation records
// through `generation_record_sessions` (record id -> the session id as the history reads it)
// instead of parsing every record; an index on that expression would be refused by connections
// that do not trust the schema's functions. Its triggers keep a row for every generation record
// with a session id; a row left over only widens what the history then checks.
std::string m45() {
  // session_id has no declared type, so it keeps the type json_extract returns: a session id
  // stored as a number stays a number. The update trigger deletes the rows of both the old and the
  // new record id before inserting. A payload that changes from session s1 to s2 thus leaves one
  // row with s2, and a record that changes to another kind leaves none. The inner SELECT names the
  // extracted value s so that the NULL test can use it.
  std::string s = R"sql(
CREATE INDEX idx_canvas_edges_reach ON canvas_edges(project_id, from_node_id, to_node_id);
DELETE FROM asset_colors WHERE NOT EXISTS (SELECT 1 FROM assets WHERE id = asset_colors.asset_id);
CREATE TABLE generation_record_sessions (
  analysis_id TEXT PRIMARY KEY,
  session_id NOT NULL
);
INSERT INTO generation_record_sessions (analysis_id, session_id)
  SELECT id, s FROM (SELECT id, CASE WHEN json_valid(payload)
    THEN json_extract(payload, '$.session_id') END AS s
    FROM analyses WHERE kind = 'generation_meta' AND id IS NOT NULL) WHERE s IS NOT NULL;
CREATE INDEX idx_generation_record_sessions_session ON generation_record_sessions(session_id);
CREATE TRIGGER generation_record_sessions_insert AFTER INSERT ON analyses
WHEN NEW.kind = 'generation_meta' AND NEW.id IS NOT NULL BEGIN
  INSERT OR REPLACE INTO generation_record_sessions (analysis_id, session_id)
    SELECT NEW.id, s FROM (SELECT CASE WHEN json_valid(NEW.payload)
      THEN json_extract(NEW.payload, '$.session_id') END AS s) WHERE s IS NOT NULL;
END;
CREATE TRIGGER generation_record_sessions_update AFTER UPDATE OF id, kind, payload ON analyses
BEGIN
  DELETE FROM generation_record_sessions WHERE analysis_id IN (OLD.id, NEW.id);
  INSERT INTO generation_record_sessions (analysis_id, session_id)
    SELECT NEW.id, s FROM (SELECT CASE WHEN json_valid(NEW.payload)
      THEN json_extract(NEW.payload, '$.session_id') END AS s)
    WHERE NEW.kind = 'generation_meta' AND NEW.id IS NOT NULL AND s IS NOT NULL;
END;
CREATE TRIGGER generation_record_sessions_delete AFTER DELETE ON analyses BEGIN
  DELETE FROM generation_record_sessions WHERE analysis_id = OLD.id;
END;
)sql";
  // The texts come without a closing semicolon, so one is added to each before they join the
  // batch. They follow the DELETE of ownerless rows above, and from here on such rows are refused.
  for (const auto& t : colour_owner_triggers()) s += t + ";\n";
  return s;
}

// A generation looks its references up by stored path, and a new card's place is found from the
// canvas's right edge and the cards that feed it: without these indexes each was a
// scan of every asset, of every card of the project or of every edge, so filling one canvas cost
// the square of its cards.
constexpr char kM46[] = R"sql(
CREATE INDEX idx_assets_store_path ON assets(store_path);
CREATE INDEX idx_canvas_edges_to ON canvas_edges(to_node_id);
CREATE INDEX idx_canvas_nodes_right_edge ON canvas_nodes(project_id, x + width)
  WHERE hidden_at IS NULL;
)sql";

// The edge trigger's thread test named the project and a thread range next to the two card ids,
// and the engine walked every card of the project for it on each new edge: it now looks the two
// cards up by id. Same verdicts, same texts.
std::string m47() {
  // The trigger has to go before its namesake can be created. Stored edges are not tested again,
  // since it acts on inserts.
  std::string s = "DROP TRIGGER canvas_edges_validate_insert;\n";
  // The exception and the empty cycle scope repeat step 25 word for word; a difference here would
  // change which edges are accepted. The last argument switches on the unary plus in the thread
  // test.
  s += edge_trigger(
      "\n      AND NOT (NEW.kind = 'input' AND n.id = NEW.from_node_id AND n.kind = 'asset')", "",
      true);
  return s;
}

// Replaces the search row of asset `id` through the row map: the old rows are found by rowid
// instead of by a scan of the unindexed asset_id column, and the new row's rowid is recorded.
std::string fts_recompute_mapped(std::string_view id, std::string_view name) {
  // The order carries the result. The search row is deleted while the map still holds its rowid,
  // then the map row goes. The insert into the map must come directly before the insert into
  // library_fts, because last_insert_rowid() reports the latest insert: if the map row gets 57,
  // the search row is stored under 57. Another insert between the two would break the link. The
  // text ends with a complete statement, so callers append END.
  return fmt::format(
      "DELETE FROM library_fts WHERE rowid IN "
      "(SELECT fts_rowid FROM library_fts_rows WHERE asset_id = {0});\n"
      "  DELETE FROM library_fts_rows WHERE asset_id = {0};\n"
      "  INSERT INTO library_fts_rows (asset_id) VALUES ({0});\n"
      "  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr) "
      "VALUES (last_insert_rowid(), {0}, {1}, '', {2}, {3}, '');\n",
      id, name, caption_text(id), annotation_tokens(id));
}

}  // namespace

// Builds the list in the order the steps must run. The position of a call is its version number,
// so new steps belong at the end; one put in the middle would renumber all that follow, and
// databases already past that number would miss it.
std::vector<Migration> build_migrations() {
  std::vector<Migration> m;
  // This reserves room only. It does not compare the number of steps with kSchemaVersion, so the
  // constant has to be raised by hand with each new step.
  m.reserve(kSchemaVersion);
  // Hook and hook name default to null and are given together by the steps that need C++ code
  // besides their SQL.
  auto add = [&](std::string sql, MigrationHook hook = nullptr, const char* hook_name = nullptr) {
    // The version is the current size plus one: the first call finds an empty list and gets 1, the
    // last finds 46 entries and gets 47.
    m.push_back(Migration{static_cast<int>(m.size()) + 1, std::move(sql), hook, hook_name});
  };
  add(kM1);
  add(kM2);
  add(kM3);
  add(kM4);
  add(kM5);
  add(kM6);
  add(kM7);
  add(kM8);
  add(kM9);
  add(kM10);
  // The name is passed beside the function because a function pointer carries no readable name.
  add(kM11, &merge_near_duplicates, "merge_near_duplicates");
  add(kM12);
  add(kM13);
  add(kM14);
  add(kM15);
  add(kM16);
  // Steps assembled from shared parts are functions, called here once per build of the list; fixed
  // texts are passed as constants and copied into a string.
  add(m17());
  add(kM18);
  add(m19());
  add(kM20, &backfill_reference_counts, "backfill_reference_counts");
  add(m21());
  add(kM22);
  add(kM23);
  add(m24());
  add(m25());
  add(kM26);
  add(m27());
  add(m28());
  add(kM29);
  add(kM30);
  add(kM31);
  add(kM32);
  add(kM33);
  add(kM34);
  add(kM35);
  add(kM36);
  add(kM37);
  add(m38());
  add(kM39);
  add(kM40);
  add(kM41);
  add(kM42);
  add(kM43);
  add(kM44);
  add(m45());
  add(kM46);
  add(m47());
  return m;
}

}  // namespace qv::db

namespace qv::db {

// Returns the rules as separate statements without closing semicolons; m45 adds them. Three
// triggers refuse a change that would leave a colour row without its asset and use the wording of
// SQLite's own foreign key error, so callers see the same message either way. The rename test uses
// IS NOT, which also gives a clear answer for NULL. The delete trigger acts as the cascade; where
// foreign keys are on, the cascade leaves it nothing to do.
std::vector<std::string> colour_owner_triggers() {
  return {
      "CREATE TRIGGER asset_colors_owner_insert BEFORE INSERT ON asset_colors\n"
      "WHEN NOT EXISTS (SELECT 1 FROM assets WHERE id = NEW.asset_id) BEGIN\n"
      "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed');\n"
      "END",
      "CREATE TRIGGER asset_colors_owner_update BEFORE UPDATE OF asset_id ON asset_colors\n"
      "WHEN NOT EXISTS (SELECT 1 FROM assets WHERE id = NEW.asset_id) BEGIN\n"
      "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed');\n"
      "END",
      "CREATE TRIGGER asset_colors_owner_rename BEFORE UPDATE OF id ON assets\n"
      "WHEN OLD.id IS NOT NEW.id AND EXISTS (SELECT 1 FROM asset_colors WHERE asset_id = OLD.id)"
      " BEGIN\n"
      "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed');\n"
      "END",
      "CREATE TRIGGER asset_colors_owner_delete AFTER DELETE ON assets BEGIN\n"
      "  DELETE FROM asset_colors WHERE asset_id = OLD.id;\n"
      "END",
  };
}

// Six triggers under the names used by steps 2 and 19, now working through library_fts_rows.
// CREATE TRIGGER fails on a name already taken, so the earlier ones must be dropped before these
// run, and the map must hold the rowids of the present search rows, or updates would leave old
// rows behind.
std::vector<std::string> search_index_mapped_triggers() {
  std::vector<std::string> out;
  // Analyses refer to an existing asset, so a newly inserted asset has none and just its name is
  // written. The map row comes first because its rowid becomes the rowid of the search row.
  out.push_back(
      "CREATE TRIGGER fts_ai AFTER INSERT ON assets BEGIN\n"
      "  INSERT INTO library_fts_rows (asset_id) VALUES (NEW.id);\n"
      "  INSERT INTO library_fts (rowid, asset_id, name, tags, prompt_body, annotation, ocr) "
      "VALUES (last_insert_rowid(), NEW.id, NEW.name, '', '', '', '');\n"
      "END");
  // The map row is deleted last, since the first statement finds the search row through it.
  out.push_back(
      "CREATE TRIGGER fts_ad AFTER DELETE ON assets BEGIN\n"
      "  DELETE FROM library_fts WHERE rowid IN "
      "(SELECT fts_rowid FROM library_fts_rows WHERE asset_id = OLD.id);\n"
      "  DELETE FROM library_fts_rows WHERE asset_id = OLD.id;\n"
      "END");
  // The helper's text ends with a line feed, so END lands on a line of its own and no semicolon
  // follows it.
  out.push_back("CREATE TRIGGER fts_au AFTER UPDATE OF name ON assets BEGIN\n  " +
                fts_recompute_mapped("NEW.id", "NEW.name") + "END");
  // A new caption or annotation rebuilds the whole search row of its asset, including the texts of
  // its other records.
  out.push_back(
      "CREATE TRIGGER fts_analyses_ai AFTER INSERT ON analyses\n"
      "WHEN NEW.kind IN ('caption', 'annotation') BEGIN\n  " +
      fts_recompute_mapped("NEW.asset_id", name_of_asset("NEW.asset_id")) + "END");
  // The OLD.kind test has the same purpose as in step 19: a record that stops being a caption must
  // take its text out of the search row.
  out.push_back(
      "CREATE TRIGGER fts_analyses_au AFTER UPDATE OF payload, kind ON analyses\n"
      "WHEN NEW.kind IN ('caption', 'annotation') OR OLD.kind IN ('caption', 'annotation')"
      " BEGIN\n  " +
      fts_recompute_mapped("NEW.asset_id", name_of_asset("NEW.asset_id")) + "END");
  // Writes the row again without the deleted record. The name is looked up through OLD.asset_id,
  // as analyses rows carry none.
  out.push_back(
      "CREATE TRIGGER fts_analyses_ad AFTER DELETE ON analyses\n"
      "WHEN OLD.kind IN ('caption', 'annotation') BEGIN\n  " +
      fts_recompute_mapped("OLD.asset_id", name_of_asset("OLD.asset_id")) + "END");
  return out;
}

}  // namespace qv::db
