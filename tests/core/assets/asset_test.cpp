/*
 * Checks the asset record on its two routes: through the database and through JSON. The database
 * tests store a record and read it back by id, or feed hand-written SELECTs to the row mapper. The
 * JSON tests write records as text or as a JSON value, compare the exact output, and parse text
 * back into a record. make_asset supplies the common sample, and each database test builds its own
 * TestLibrary.
 */
#include "core/assets/asset.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/assets/library_test_util.h"

namespace qv::core::assets {
namespace {

using qv::test::TestLibrary;
using testing::make_asset;

TEST(AssetRecord, InsertAndGetRoundTripWithTableDefaultsLeftAlone) {
  TestLibrary lib;
  Asset a = make_asset("01AAA", "sunset");
  a.reference_count = 5;  // never written
  a.rating = std::nullopt;
  a.source = std::nullopt;
  a.library_hidden = true;
  ASSERT_TRUE(insert_asset(lib.db(), a));

  auto got = get_asset(lib.db(), "01AAA");
  ASSERT_TRUE(got && *got);
  // The 5 set above comes back as 0 because the insert leaves reference_count to the table, while
  // library_hidden is written and survives.
  EXPECT_EQ((*got)->reference_count, 0);
  EXPECT_TRUE((*got)->library_hidden);
  // The sample carries a rating and a source, so clearing them shows that an empty optional is
  // stored as NULL and not swapped for a default. The SQL count below confirms it without going
  // through the row reader.
  EXPECT_EQ((*got)->rating, std::nullopt);
  EXPECT_EQ((*got)->source, std::nullopt);
  // With the one unwritten field brought into line, a single comparison covers the rest of the
  // record.
  a.reference_count = 0;
  EXPECT_EQ(**got, a);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE rating IS NULL AND source IS NULL"), 1);

  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // a row was found. An unknown id is a success holding nothing.
  auto missing = get_asset(lib.db(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A second insert under the same id must fail as a database error, neither replacing the row nor
  // being passed over.
  auto again = insert_asset(lib.db(), a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppError::Kind::Db);
}

TEST(AssetRecord, RowReaderGoesByColumnNameAndStorageClass) {
  TestLibrary lib;
  ASSERT_TRUE(insert_asset(lib.db(), make_asset("01AAA", "x")));
  // The duration is given as the integer 12 and must read as the double 12.0. name_manual is a
  // column outside the record, so it must not show up in the JSON below.
  lib.exec("UPDATE assets SET duration = 12, library_hidden = 1, name_manual = 1");

  // The connection is held until the test ends, so the writes through lib are done first.
  auto conn = lib.db().lock();
  auto map_one = [&](const std::string& sql) -> Result<Asset> {
    auto st = QV_TRY(conn.prepare(sql));
    // The statement must stand on a row before it is mapped. EXPECT is used because ASSERT returns
    // without a value and cannot compile in a lambda that returns a Result.
    EXPECT_TRUE(*st.step());
    return map_asset_row(st);
  };
  auto plain = map_one("SELECT " + std::string(kAssetColumns) + " FROM assets");
  ASSERT_TRUE(plain) << format_app_error(plain.error());
  EXPECT_EQ(plain->duration, 12.0);
  EXPECT_TRUE(plain->library_hidden);
  EXPECT_EQ(*serialize_asset(*plain),
            R"({"id":"01AAA","name":"x","ext":"png","origin_path":null,)"
            R"("store_path":"/lib/images/01AAA.png","thumb_path":"/lib/thumbnails/01/01AAA.jpg",)"
            R"("size":1234,"width":64,"height":48,"duration":12.0,"phash":null,"colors":null,)"
            R"("rating":0,"source":"imported","source_url":null,"folder_id":null,)"
            R"("created_at":1700000000,"file_mtime":null,"generation_session_id":null,)"
            R"("reference_count":0,"library_hidden":true})");

  // Reversed order, extra columns in between and upper-case names map to the same record.
  auto shuffled = map_one(
      "SELECT library_hidden AS LIBRARY_HIDDEN, 'zz' AS caption, reference_count, "
      "generation_session_id, file_mtime, created_at, folder_id, source_url, source, rating, "
      "colors, phash, duration, height, width, size, thumb_path, store_path, origin_path, ext, "
      "name, id FROM assets");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*shuffled, *plain);

  // Each altered column is put in front of a.*, so its name occurs twice in the row. The reader
  // takes the first match, which is why the errors say index 0. Types are not coerced: 1.5 is no
  // width, and even 1.0 is refused for library_hidden.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT id, name FROM assets", "db: Invalid column name: ext"},
      {"SELECT NULL AS id, a.* FROM assets a",
       "db: Invalid column type Null at index: 0, name: id"},
      {"SELECT 5 AS name, a.* FROM assets a",
       "db: Invalid column type Integer at index: 0, name: name"},
      {"SELECT 'x' AS size, a.* FROM assets a",
       "db: Invalid column type Text at index: 0, name: size"},
      {"SELECT 1.5 AS width, a.* FROM assets a",
       "db: Invalid column type Real at index: 0, name: width"},
      {"SELECT 'a' AS duration, a.* FROM assets a",
       "db: Invalid column type Text at index: 0, name: duration"},
      {"SELECT NULL AS reference_count, a.* FROM assets a",
       "db: Invalid column type Null at index: 0, name: reference_count"},
      {"SELECT 1.0 AS library_hidden, a.* FROM assets a",
       "db: Invalid column type Real at index: 0, name: library_hidden"},
      // Text that is not UTF-8 would only fail later, when the reply is written.
      {"SELECT CAST(x'ff' AS TEXT) AS name, a.* FROM assets a",
       "db: Conversion error from type Text at index: 0, invalid utf-8"},
  };
  for (const auto& c : cases) {
    auto r = map_one(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(format_app_error(r.error()), c.error) << c.sql;
  }
}

TEST(AssetRecord, DurationThatIsAbsentOrNotFiniteIsNullInBothForms) {
  // JSON has no notation for infinity or NaN, so both must come out as null, just like a missing
  // value.
  for (std::optional<double> d :
       {std::optional<double>{}, std::optional<double>{std::numeric_limits<double>::infinity()},
        std::optional<double>{std::nan("")}}) {
    Asset a = make_asset("01B", "b");
    a.duration = d;
    auto text = serialize_asset(a);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("duration":null)"), std::string::npos);
    auto value = assets_to_json_value({a});
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)[0]["duration"].is_null());
  }
  Asset a = make_asset("01B", "b");
  auto value = *assets_to_json_value({a});
  // The sample's duration is 0.0, which must stay a floating-point number and become neither null
  // nor the integer 0.
  EXPECT_TRUE(value[0]["duration"].is_number_float());
  // The value form lists the members alphabetically, the direct form in field order.
  EXPECT_EQ(value[0].begin().key(), "colors");
  // These are the same members the direct form writes, from id to library_hidden, so adding a
  // field to the record changes this number.
  EXPECT_EQ(value[0].size(), 21u);
}

TEST(AssetRecord, WithCaptionAndFolderForms) {
  AssetWithCaption bare;
  bare.asset = make_asset("01C", "c");
  // Caption members without a value are written as null, not left out, and follow the asset's own
  // members in the same object.
  auto text = *serialize_asset_with_caption(bare);
  EXPECT_TRUE(text.ends_with(
      R"("library_hidden":false,"caption":null,"sections":null,"dimensions":null,"parse_status":null})"));

  AssetWithCaption full = bare;
  full.caption = "cap";
  // Unlike those members, a section's id is left out altogether when it is empty: the first
  // section has no id key, the second ends with an1.
  full.sections = std::vector<CaptionSection>{{"构图", "居中", std::nullopt}, {"标注", "a", "an1"}};
  // The map sorts its keys, so composition is written before mood although mood is given first.
  full.dimensions = std::map<std::string, std::string>{{"mood", "静"}, {"composition", "居中"}};
  full.parse_status = "structured";
  text = *serialize_asset_with_caption(full);
  EXPECT_TRUE(text.ends_with(
      R"("caption":"cap","sections":[{"title":"构图","body":"居中"},{"title":"标注","body":"a","id":"an1"}],)"
      R"("dimensions":{"composition":"居中","mood":"静"},"parse_status":"structured"})"))
      << text;

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["turn"] = 1;
  write_asset_list_field(doc, "ref_assets", {bare, full});
  EXPECT_EQ(doc["ref_assets"].size(), 2u);

  EXPECT_EQ(*serialize_folder_list({{"f1", "Inbox", std::nullopt, "folder", std::nullopt}}),
            R"([{"id":"f1","name":"Inbox","parent_id":null,"kind":"folder","smart_query":null}])");

  // The byte 0xff cannot occur in UTF-8, so the writer must report a failure instead of producing
  // text.
  Asset bad = make_asset("01D", "\xff");
  EXPECT_FALSE(serialize_asset(bad));
}

TEST(AssetRecord, JsonReadBack) {
  // Only id and name are given here. The unknown member is ignored and the other fields keep the
  // defaults of a fresh Asset.
  auto minimal = read_asset_json(R"({"id":"a","name":"n","extra":[1]})");
  ASSERT_TRUE(minimal);
  Asset expected;
  expected.id = "a";
  expected.name = "n";
  EXPECT_EQ(*minimal, expected);

  Asset full = make_asset("01E", "e");
  // The JSON route does carry reference_count, unlike the insert, so 3 must survive the round
  // trip.
  full.reference_count = 3;
  full.library_hidden = true;
  auto back = read_asset_json(*serialize_asset(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // A missing name is an error, and so is a repeated key: neither n nor m is picked.
  EXPECT_FALSE(read_asset_json(R"({"id":"a"})"));
  EXPECT_FALSE(read_asset_json(R"({"id":"a","name":"n","name":"m"})"));
}

}  // namespace
}  // namespace qv::core::assets
