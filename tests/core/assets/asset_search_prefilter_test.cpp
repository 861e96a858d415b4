// The narrowed search must answer exactly what the plain statement answers: same assets, same
// order, same failure. Random libraries and random queries, with writes in between.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/assets/asset_search.h"
#include "core/assets/library_test_util.h"
#include "db/query_support.h"

namespace qv::core::assets {
namespace {

using qv::test::TestLibrary;

// Ids in order, or the error text.
std::string answer(Result<std::vector<Asset>> r) {
  if (!r) return "error: " + format_app_error(r.error());
  std::string out;
  for (const auto& a : *r) out += a.id + ",";
  return out;
}

std::string run(db::DbConn& conn, const SearchStatement& st, const ProjectFilter& f,
                std::int64_t limit) {
  auto prepared = conn.prepare(st.sql);
  if (!prepared) return "error: " + format_app_error(prepared.error());
  int idx = 0;
  for (const auto& p : st.patterns) prepared->bind(++idx, p);
  prepared->bind(++idx, f.project_id);
  prepared->bind(++idx, std::int64_t{f.hide_project_assets ? 1 : 0});
  prepared->bind(++idx, limit);
  return answer(read_asset_rows(*prepared));
}

const std::vector<std::string> kWords = {
    "Sunset", "sunset", "SUNSET", "harbor", "Cat", "cat", "caterpillar", "海边日落", "日落",
    "金色",   "静谧",   "猫",     "100%",   "a_b", "axb", "back\\slash", "50%_a\\b", "o'neil",
    "quokka", "Ärger",  "ärger",  "x",      "—",   "-",   "--x",         "tag1",     "tag10"};

class Data {
 public:
  explicit Data(std::uint64_t seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return rng() % n; }
  const std::string& word() { return kWords[pick(kWords.size())]; }
  std::string phrase() {
    std::string s = word();
    for (std::size_t i = pick(3); i > 0; --i) s += (pick(2) ? " " : "") + word();
    return s;
  }
  // A SQL literal of a phrase; sometimes with a NUL byte inside.
  std::string lit(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    q += "'";
    if (pick(25) == 0) q = "(" + q + " || char(0) || " + lit(word()) + ")";
    return q;
  }
  std::string section() {
    switch (pick(8)) {
      case 0:
        return fmt::format(R"({{"title":"{}"}})", word() == "cat" ? "cat" : "title");
      case 1:
        return fmt::format(R"({{"title":"t","body":{}}})", pick(1000));
      case 2:
        return "null";
      case 3:
        return "[1,2]";
      default:
        return fmt::format(R"({{"title":"t","body":"{}"}})", json_text(phrase()));
    }
  }
  static std::string json_text(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out;
  }
  std::string caption_payload() {
    std::string sections;
    for (std::size_t i = pick(4); i > 0; --i) sections += (sections.empty() ? "" : ",") + section();
    return fmt::format(R"({{"text":"{}","sections":[{}]}})", json_text(phrase()), sections);
  }
  std::mt19937_64 rng;
};

void populate(TestLibrary& lib, Data& d, int assets) {
  std::string sql = "BEGIN;";
  for (int f = 0; f < 4; ++f) {
    sql += fmt::format("INSERT INTO folders (id, name) VALUES ('F{}', {});", f, d.lit(d.phrase()));
  }
  for (int t = 0; t < 12; ++t) {
    sql += fmt::format("INSERT INTO tags (id, name) VALUES ('T{0}', {1} || ' {0}');", t,
                       d.lit(d.phrase()));
  }
  for (int p = 0; p < 3; ++p) {
    sql += fmt::format(
        "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
        "('J{0}', {1}, '/w{0}', 'k{0}', 0);",
        p, d.lit(d.phrase()));
  }
  for (int i = 0; i < assets; ++i) {
    // Few distinct times: the order of ties is part of what must agree.
    sql += fmt::format(
        "INSERT INTO assets (id, name, source_url, folder_id, created_at, library_hidden) VALUES "
        "('A{}', {}, {}, {}, {}, {});",
        i, d.lit(d.phrase()), d.pick(3) ? "NULL" : d.lit("https://x.example/" + d.word()),
        d.pick(4) ? fmt::format("'F{}'", d.pick(4)) : "NULL", d.pick(6), d.pick(12) == 0);
    for (std::size_t k = d.pick(3); k > 0; --k) {
      sql +=
          fmt::format("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES ('A{}', 'T{}');",
                      i, d.pick(12));
    }
    if (d.pick(3) == 0) {
      sql += fmt::format(
          "INSERT INTO prompts (id, body) VALUES ('P{0}', {1});"
          "INSERT INTO asset_prompts (asset_id, prompt_id) VALUES ('A{0}', 'P{0}');",
          i, d.lit(d.phrase()));
    }
    for (std::size_t k = d.pick(3); k > 0; --k) {
      sql += fmt::format(
          "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('C{}-{}', 'A{}', {}, {});", i,
          k, i, d.pick(5) ? "'caption'" : "'annotation'", d.lit(d.caption_payload()));
    }
    if (d.pick(4) == 0) {
      sql += fmt::format(
          "INSERT OR IGNORE INTO project_assets (project_id, asset_id, created_at) VALUES "
          "('J{}', 'A{}', 0);",
          d.pick(3), i);
    }
  }
  sql += "COMMIT;";
  lib.exec(sql);
}

// A random query: words of the data, pieces of them, other cases, negatives, metacharacters.
std::string random_query(Data& d) {
  std::string q;
  for (std::size_t n = 1 + d.pick(3); n > 0; --n) {
    std::string term = d.word();
    if (d.pick(3) == 0 && term.size() > 1) {
      // A byte range may cut a character in two; the search must still agree.
      const std::size_t from = d.pick(term.size()), len = 1 + d.pick(term.size() - from);
      term = term.substr(from, len);
    }
    if (d.pick(4) == 0) {
      for (char& c : term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (d.pick(4) == 0) term = "-" + term;
    if (!q.empty()) q += d.pick(4) == 0 ? "\u3000" : " ";
    q += term;
  }
  return q;
}

// A write that changes what some asset's fields say.
std::string random_write(Data& d) {
  const std::string a = fmt::format("'A{}'", d.pick(200));
  switch (d.pick(11)) {
    case 10:
      // A new row under the same id: the asset's rowid changes.
      return fmt::format(
          "INSERT OR REPLACE INTO assets (id, name, source_url, created_at) VALUES ({}, {}, {}, "
          "2)",
          a, d.lit(d.phrase()), d.lit(d.word()));
    case 0:
      return fmt::format("UPDATE assets SET name = {} WHERE id = {}", d.lit(d.phrase()), a);
    case 1:
      return fmt::format("UPDATE OR IGNORE tags SET name = {} WHERE id = 'T{}'", d.lit(d.phrase()),
                         d.pick(12));
    case 2:
      return fmt::format("UPDATE folders SET name = {} WHERE id = 'F{}'", d.lit(d.phrase()),
                         d.pick(4));
    case 3:
      return fmt::format("UPDATE projects SET name = {} WHERE id = 'J{}'", d.lit(d.phrase()),
                         d.pick(3));
    case 4:
      return fmt::format("DELETE FROM assets WHERE id = {}", a);
    case 5:
      return fmt::format("UPDATE analyses SET payload = {} WHERE asset_id = {}",
                         d.lit(d.caption_payload()), a);
    case 6:
      return fmt::format("DELETE FROM asset_tags WHERE asset_id = {}", a);
    case 7:
      return fmt::format(
          "UPDATE assets SET source_url = {}, folder_id = (SELECT id FROM folders WHERE id = "
          "'F{}') WHERE id = {}",
          d.lit(d.word()), d.pick(4), a);
    case 8:
      if (d.pick(2)) return fmt::format("DELETE FROM folders WHERE id = 'F{}'", d.pick(4));
      return fmt::format("INSERT OR IGNORE INTO folders (id, name) VALUES ('F{}', {})", d.pick(4),
                         d.lit(d.phrase()));
    default:
      return fmt::format(
          "INSERT OR IGNORE INTO assets (id, name, created_at) VALUES ('B{}', {}, 3)", d.pick(1000),
          d.lit(d.phrase()));
  }
}

// Returns whether the search found something.
bool expect_same(TestLibrary& lib, const std::string& q, const ProjectFilter& f,
                 std::int64_t limit) {
  const auto plain = build_search_statement(q);
  if (plain.empty()) return false;
  std::string want;
  {
    auto conn = lib.db().lock();
    want = run(conn, plain, f, limit);
  }
  const std::string got = answer(search_assets_blocking(lib.db(), q, f, limit));
  EXPECT_EQ(got, want) << "query [" << q << "] project " << f.project_id.value_or("-") << " hide "
                       << f.hide_project_assets << " limit " << limit;
  // The form that looks up each asset's text holds whatever the text table holds.
  {
    auto conn = lib.db().lock();
    EXPECT_EQ(run(conn, build_per_asset_search_statement(q), f, limit), want)
        << "per asset: query [" << q << "] limit " << limit;
  }
  return got != want || (!got.empty() && !got.starts_with("error: "));
}

// Every row of the search text, as the triggers left it.
std::string search_text_rows(TestLibrary& lib) {
  auto conn = lib.db().lock();
  auto rows = conn.query_all(
      "SELECT quote(asset_id), risky, hex(body) FROM asset_search_text ORDER BY asset_id",
      [](const db::Statement& s) {
        return s.get_text(0) + " " + s.get_text(1) + " " + s.get_text(2) + "\n";
      });
  EXPECT_TRUE(rows.has_value());
  std::string out;
  for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r;
  return out;
}

TEST(SearchPrefilter, RandomQueriesAnswerAsThePlainStatement) {
  int found = 0;
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    TestLibrary lib;
    Data d(seed);
    populate(lib, d, 200);
    for (int round = 0; round < 400; ++round) {
      const ProjectFilter filters[] = {
          {}, {std::nullopt, true}, {std::string("J1"), false}, {std::string("J0"), true}};
      const std::string q = random_query(d);
      found += expect_same(lib, q, filters[d.pick(4)], d.pick(3) == 0 ? 3 : -1);
      if (::testing::Test::HasFailure()) return;
      if (round % 4 == 3) lib.exec(random_write(d));
    }
    // What the triggers kept through the writes is what a build from scratch makes.
    const std::string kept = search_text_rows(lib);
    lib.exec("DROP TABLE asset_search_text");
    ASSERT_TRUE(db::install_query_support(lib.db()));
    EXPECT_EQ(kept, search_text_rows(lib)) << "seed " << seed;
  }
  // The queries are not all misses: the comparison covers real result lists.
  EXPECT_GT(found, 300);
}

TEST(SearchPrefilter, WritesFromAnotherConnectionAreSeen) {
  TestLibrary lib;
  Data d(5);
  populate(lib, d, 50);
  expect_same(lib, "quokka", {}, -1);
  {
    auto other = db::open_database(lib.paths().db_path).value();
    auto conn = other.lock();
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO assets (id, name, created_at) VALUES ('Z1', 'a quokka here', 9);"
        "UPDATE tags SET name = 'quokka tag' WHERE id = 'T1'"));
  }
  const auto found = answer(search_assets_blocking(lib.db(), "quokka", {}, -1));
  EXPECT_NE(found.find("Z1,"), std::string::npos) << found;
  expect_same(lib, "quokka", {}, -1);
  expect_same(lib, "quokka -tag", {}, -1);
}

TEST(SearchPrefilter, MalformedCaptionFailsTheSameWay) {
  TestLibrary lib;
  lib.exec(
      "INSERT INTO assets (id, name, created_at) VALUES ('A1', 'first', 3), ('A2', 'second', 2),"
      " ('A3', 'third cat', 1);"
      "INSERT INTO analyses (id, asset_id, kind, payload) VALUES "
      "('c1', 'A2', 'caption', 'not json'),"
      "('c2', 'A1', 'caption', '{\"sections\":[\"plain {\"\"body\"\":\"\"cat\"\"}\"]}'),"
      "('c3', 'A3', 'caption', '{\"sections\":[\"{\\\"body\\\":\\\"dog\\\"}\"]}'),"
      "('n4', 'A1', 'annotation', 'not json either')");
  // "first" matches A1 by name before the caption is read; "cat" and "dog" reach the bad
  // payloads, and the order of the scan decides which error comes first.
  // Patterns of up to 40,000 bytes, and one past the engine's limit of 50,000.
  const std::string wide(10000, '%'), huge(30000, '%');
  for (const std::string& q :
       {std::string("first"), std::string("cat"), std::string("dog"), std::string("zzz"),
        std::string("third -dog"), std::string("first -zzz"), std::string("second"), wide, huge}) {
    for (std::int64_t limit : {-1, 1}) expect_same(lib, q, {}, limit);
  }
  EXPECT_EQ(answer(search_assets_blocking(lib.db(), "first", {}, 1)), "A1,");
  EXPECT_TRUE(answer(search_assets_blocking(lib.db(), "zzz", {}, -1)).starts_with("error: "));
}

TEST(SearchPrefilter, KeepsThePlainStatementsScanOrder) {
  TestLibrary lib;
  auto plan = [&](const SearchStatement& st) {
    auto conn = lib.db().lock();
    auto rows = conn.query_all("EXPLAIN QUERY PLAN " + st.sql,
                               [](const db::Statement& s) { return s.get_text(3); });
    std::string out;
    for (const auto& r : rows.value()) {
      if (r.find(" a ") != std::string::npos || r.ends_with(" a")) out += r + "\n";
    }
    return out;
  };
  for (const char* q : {"cat", "cat dog -bird", "猫 -x"}) {
    const auto want = plan(build_search_statement(q));
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(plan(build_prefiltered_search_statement(q)), want) << q;
    EXPECT_EQ(plan(build_prefiltered_search_statement(q, true)), want) << q;
    EXPECT_EQ(plan(build_per_asset_search_statement(q)), want) << q;
  }
}

// Rows of search text removed by hand (or never made) must not hide their assets, whether or not
// the counts still agree; what the check says follows the file.
TEST(SearchPrefilter, AssetsWithoutTheirTextAreStillSearched) {
  TestLibrary lib;
  Data d(31);
  populate(lib, d, 150);
  auto covered = [&] {
    auto conn = lib.db().lock();
    return db::search_text_covers_every_asset(conn).value();
  };
  EXPECT_TRUE(covered());
  lib.exec("INSERT INTO assets (id, name, created_at) VALUES (NULL, 'quokka without id', 4)");
  EXPECT_TRUE(covered());
  // A row for no asset is refused, so rows cannot be made up for the missing ones.
  EXPECT_EQ(qv::test::exec_error(lib.db(), "INSERT INTO asset_search_text VALUES ('ghost', 0, '')"),
            "db: search text row without its asset");
  EXPECT_EQ(qv::test::exec_error(
                lib.db(), "UPDATE asset_search_text SET asset_id = 'ghost' WHERE asset_id = 'A1'"),
            "db: search text row without its asset");
  const char* damages[] = {
      "DELETE FROM asset_search_text WHERE asset_id IN ('A3', 'A40', 'A77')",
      // as many rows as assets again, three of them for no asset
      "DROP TRIGGER asset_search_text_guard_i; INSERT INTO asset_search_text VALUES ('ghost1', 0, "
      "''), ('ghost2', 1, 'x'), ('ghost3', 0, '')",
      "DROP TRIGGER asset_search_text_assets_i; INSERT INTO assets (id, name, created_at) VALUES "
      "('N1', 'quokka cat', 5); DELETE FROM asset_search_text WHERE asset_id = 'ghost1'",
  };
  for (const char* damage : damages) {
    lib.exec(damage);
    EXPECT_FALSE(covered()) << damage;
    for (int round = 0; round < 60; ++round) {
      expect_same(lib, random_query(d), {}, d.pick(3) == 0 ? 3 : -1);
      if (::testing::Test::HasFailure()) return;
    }
    for (const char* q : {"quokka", "cat", "quokka -cat"}) expect_same(lib, q, {}, -1);
  }
  // Opening the file again makes every row anew.
  ASSERT_TRUE(db::install_query_support(lib.db()));
  EXPECT_TRUE(covered());
  expect_same(lib, "quokka", {}, -1);
}

// The verdict on the search text is kept between searches; whatever changes the file (a write on
// this connection, on another one, a schema change, a rollback) must be seen by the next search.
TEST(SearchPrefilter, TheKeptVerdictFollowsEveryChangeOfTheFile) {
  TestLibrary lib;
  Data d(41);
  populate(lib, d, 80);
  auto other_db = db::open_database(lib.paths().db_path).value();
  const auto on_other = [&](const std::string& sql) {
    auto conn = other_db.lock();
    ASSERT_TRUE(conn.execute_batch(sql));
  };
  const auto covered = [&] {
    auto conn = lib.db().lock();
    return db::search_text_covers_every_asset(conn).value();
  };
  const auto all_agree = [&] {
    for (const char* q : {"cat", "sunset", "quokka", "日落 -cat"}) expect_same(lib, q, {}, -1);
  };
  struct Step {
    const char* label;
    std::function<void()> change;
    bool covered;
  };
  const Step steps[] = {
      {"rows removed on another connection",
       [&] { on_other("DELETE FROM asset_search_text WHERE asset_id IN ('A3', 'A9')"); }, false},
      {"rebuilt here",
       [&] {
         lib.exec("DROP TABLE asset_search_text");
         ASSERT_TRUE(db::install_query_support(lib.db()));
       },
       true},
      {"a row removed here",
       [&] { lib.exec("DELETE FROM asset_search_text WHERE asset_id = 'A5'"); }, false},
      {"rebuilt on another connection",
       [&] {
         on_other("DROP TABLE asset_search_text");
         ASSERT_TRUE(db::install_query_support(other_db));
       },
       true},
      {"a trigger dropped on another connection",
       [&] { on_other("DROP TRIGGER asset_search_text_assets_d"); }, false},
      {"rebuilt here again", [&] { ASSERT_TRUE(db::install_query_support(lib.db())); }, true},
      {"a trigger dropped here and rolled back",
       [&] { lib.exec("BEGIN; DROP TRIGGER asset_search_text_tags_d; ROLLBACK"); }, true},
  };
  EXPECT_TRUE(covered());
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(covered(), step.covered) << step.label;
    all_agree();
  }

  // Asked inside a transaction that holds writes of its own, the answer is not kept: the rollback
  // brings back the missing row's absence without any other trace.
  lib.exec("DELETE FROM asset_search_text WHERE asset_id = 'A7'");
  EXPECT_FALSE(covered());
  lib.exec("BEGIN");
  lib.exec(
      "INSERT INTO asset_search_text (asset_id, risky, body) SELECT 'A7', 1, '' WHERE EXISTS "
      "(SELECT 1 FROM assets WHERE id = 'A7')");
  EXPECT_TRUE(covered());
  lib.exec("ROLLBACK");
  EXPECT_FALSE(covered());
  all_agree();
}

// A word that most assets carry, in a library large enough that the search looks each met
// asset's text up and stops at the page, answers as the plain statement.
TEST(SearchPrefilter, ACommonWordFillsThePageAsThePlainStatement) {
  TestLibrary lib;
  Data d(51);
  std::string sql = "BEGIN;";
  for (int i = 0; i < 2500; ++i) {
    sql += fmt::format(
        "INSERT INTO assets (id, name, created_at, library_hidden) VALUES ('A{}', {}, {}, {});", i,
        d.lit((i % 7 ? "common " : "") + d.phrase()), d.pick(50), d.pick(10) == 0);
  }
  sql +=
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('J0', "
      "'common project', '/w0', 'k0', 0);"
      "INSERT INTO project_assets (project_id, asset_id, created_at) SELECT 'J0', id, 0 FROM "
      "assets WHERE rowid % 5 = 0;"
      "COMMIT;";
  lib.exec(sql);
  ASSERT_TRUE(db::install_query_support(lib.db()));
  for (const char* q : {"common", "common cat", "common -cat", "COMMON 日落", "zzz", "sunset"}) {
    for (std::int64_t limit : {0, 1, 20, 500, -1}) {
      for (const ProjectFilter& f :
           {ProjectFilter{}, ProjectFilter{std::nullopt, true}, ProjectFilter{"J0", false}}) {
        expect_same(lib, q, f, limit);
      }
    }
  }
  // No text names the word: only an asset without an id, which has no text, holds it.
  lib.exec("UPDATE assets SET name = replace(name, char(0), ' ') WHERE instr(name, char(0)) > 0");
  lib.exec("INSERT INTO assets (id, name, created_at) VALUES (NULL, 'lonely', 7)");
  expect_same(lib, "lonely", {}, -1);
  EXPECT_NE(answer(search_assets_blocking(lib.db(), "lonely", {}, -1)), "");
  // With rows missing the page still fills as the plain statement fills it.
  lib.exec("DELETE FROM asset_search_text WHERE asset_id IN ('A2499', 'A2498', 'A1')");
  for (std::int64_t limit : {1, 20, -1}) expect_same(lib, "common", {}, limit);
}

// A library last written by a program that dropped or changed the search text's triggers, or
// never had the table, gets it rebuilt in full when it is opened.
TEST(SearchPrefilter, TheTextIsRebuiltWhenItsTriggersOrTableAreNotAsExpected) {
  TestLibrary lib;
  Data d(21);
  populate(lib, d, 60);
  const std::string built = search_text_rows(lib);
  ASSERT_NE(built, "");
  for (const char* damage :
       {"DROP TRIGGER asset_search_text_tags_u; UPDATE tags SET name = 'quokka' WHERE id = 'T1'",
        "DROP TRIGGER asset_search_text_assets_i; CREATE TRIGGER asset_search_text_assets_i "
        "AFTER INSERT ON assets BEGIN SELECT 1; END; INSERT INTO assets (id, name, created_at) "
        "VALUES ('N1', 'quokka too', 1)",
        "DROP TABLE asset_search_text"}) {
    lib.exec(damage);
    ASSERT_TRUE(db::install_query_support(lib.db()));
    expect_same(lib, "quokka", {}, -1);
    const std::string rebuilt = search_text_rows(lib);
    lib.exec("DROP TABLE asset_search_text");
    ASSERT_TRUE(db::install_query_support(lib.db()));
    EXPECT_EQ(rebuilt, search_text_rows(lib)) << damage;
  }
}

}  // namespace
}  // namespace qv::core::assets
