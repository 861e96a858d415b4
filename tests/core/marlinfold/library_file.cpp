/*
 * Runs programs as child processes for the tests and seeds library databases for them. Every
 * program goes through run_to_end, which keeps the two streams in files, waits, and hands back the
 * text with the exit code. A LibraryFile opens its file on construction and migrates it to the
 * wanted version; the seeding methods then insert rows through that one connection. They need it
 * open, so after close() a test must call reopen() before it seeds or queries again.
 */
#include "library_file.h"

#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/db_queries.h"
#include "db/migrations.h"
#include "platform/process.h"

namespace qv::test {
namespace fs = std::filesystem;

namespace {

// Runs `program` to its end with both streams kept in files of a scratch folder.
ToolRun run_to_end(const std::string& program, const std::vector<std::string>& args) {
  ScratchDir streams;
  platform::ProcessOptions o;
  o.program = program;
  o.args = args;
  // Files instead of pipes: nobody reads while the child runs, and a child that filled a pipe
  // would block while this function waits for it.
  o.stdout_mode = platform::Stdio::File;
  o.stderr_mode = platform::Stdio::File;
  o.stdout_file = streams / "out";
  o.stderr_file = streams / "err";
  ToolRun run;
  auto child = platform::ChildProcess::spawn(o);
  if (!child) {
    // The function returns a value, so the fatal ASSERT macros cannot be used here. The failure is
    // recorded and the caller gets the default exit code -1, which does not match the 0, 1 or 2
    // the tests expect.
    ADD_FAILURE() << "cannot start " << program << ": " << format_app_error(child.error());
    return run;
  }
  auto status = child->wait();
  if (!status) {
    ADD_FAILURE() << format_app_error(status.error());
    return run;
  }
  // A child ended by a signal gets the negative signal number, so SIGKILL reads as -9 and cannot
  // be mistaken for a code the program chose.
  run.exit_code = status->signal == 0 ? status->code : -status->signal;
  run.out = read_file(streams / "out");
  run.err = read_file(streams / "err");
  return run;
}

}  // namespace

ToolRun run_marlinfold(const std::vector<std::string>& args) {
  return run_to_end(QV_MARLINFOLD_BIN, args);
}

bool have_sqlite_tools() { return have_program("sqlite3") && have_program("sqldiff"); }

std::string run_program_output(const std::string& program, const std::vector<std::string>& args) {
  const ToolRun run = run_to_end(program, args);
  // A failed exit is recorded without stopping the test; what was printed until then is still
  // returned.
  EXPECT_EQ(run.exit_code, 0) << program << ": " << run.err;
  return run.out;
}

std::int64_t user_version_of(const fs::path& path) {
  auto db = db::open_database_read_only(path);
  if (!db) {
    ADD_FAILURE() << format_app_error(db.error());
    return -1;
  }
  return test::count(*db, "PRAGMA user_version");
}

// The order matters: the folder must exist before SQLite can create the file in it, and path_ must
// be set before reopen() reads it.
LibraryFile::LibraryFile(int version, const std::string& folder) {
  fs::create_directories(dir_ / folder);
  path_ = dir_ / folder / "library.db";
  reopen();
  // Takes the real migration steps up to `version`, so a library at 20 has the tables of that
  // schema and not those of the current one.
  auto migrated = db::migrate_database_to(*db_, version);
  EXPECT_TRUE(migrated.has_value()) << format_app_error(migrated.error());
}

void LibraryFile::reopen() {
  auto db = db::open_database(path_);
  ASSERT_TRUE(db.has_value()) << format_app_error(db.error());
  // The new connection is already open when the assignment drops an earlier one.
  db_ = std::make_unique<db::Database>(std::move(*db));
}

void LibraryFile::exec(const std::string& sql) { test::exec(*db_, sql); }
std::int64_t LibraryFile::count(const std::string& sql) { return test::count(*db_, sql); }
std::string LibraryFile::text(const std::string& sql) { return test::text(*db_, sql); }

// ?3 is used twice, so path and key are the same text: project("p") gives the name "p" and
// "/work/p" for both.
void LibraryFile::project(const std::string& id, const std::string& name) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO projects (id,name,workspace_path,workspace_key,created_at) VALUES "
      "(?1,?2,?3,?3,100)",
      id, name.empty() ? id : name, "/work/" + id);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

// With OR IGNORE an existing row wins: to give an asset its own store path or time, seed it before
// any meta() call that names it. Without a path, asset "a" is stored at /lib/images/a.png, the
// form that references in payloads have to use.
void LibraryFile::asset(const std::string& id, const std::string& store_path,
                        std::int64_t created_at) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT OR IGNORE INTO assets (id,name,store_path,width,height,created_at) VALUES "
      "(?1,?2,?3,640,480,?4)",
      id, "name-" + id, store_path.empty() ? "/lib/images/" + id + ".png" : store_path, created_at);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

void LibraryFile::meta(const std::string& analysis_id, const std::string& asset_id,
                       const std::string& payload, std::optional<std::int64_t> created_at) {
  // asset() takes the database lock itself, so it runs before this method takes its own.
  asset(asset_id);
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES "
      "(?1,?2,'generation_meta',?3,?4)",
      analysis_id, asset_id, payload, created_at);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

void LibraryFile::job(const std::string& id, const std::string& payload, std::int64_t created_at) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO task_queue (id,kind,payload,status,created_at) VALUES "
      "(?1,'generation',?2,'done',?3)",
      id, payload, created_at);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

void LibraryFile::agent_run(const std::string& run_id, const std::string& prompt,
                            const std::string& reference_ids, std::optional<std::string> project_id,
                            std::optional<std::string> final_asset_id, const std::string& snapshot,
                            std::int64_t created_at) {
  auto conn = db_->lock();
  // The numbers follow the argument list below and not the C++ parameters: snapshot is ?5 and the
  // final asset ?6, the other way round than in the signature. ?7 fills both time columns.
  auto r = conn.execute(
      "INSERT INTO cloud_agent_runs (run_id,conversation_id,skill_id,status,intent_prompt,"
      "reference_asset_ids,project_id,snapshot_json,final_asset_id,created_at,updated_at) "
      "VALUES (?1,'conv','skill','completed',?2,?3,?4,?5,?6,?7,?7)",
      run_id, prompt, reference_ids, project_id, snapshot, final_asset_id, created_at);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

}  // namespace qv::test
