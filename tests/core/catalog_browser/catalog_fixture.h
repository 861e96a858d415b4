// The catalog and collection bodies driven by name with the commands' JSON arguments, over a
// real library: the same cases as the command tests, without the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/assets/asset.h"
#include "core/catalog_browser/catalog_queries.h"
#include "core/material_catalog/collections.h"
#include "core/material_catalog/material_catalog.h"
#include "support/json_write.h"

namespace qv::core::catalog_browser::testing {

// Defaults describe a visible imported png that belongs to no session or folder, so a case names
// only the fields it cares about. Designated initializers must follow the declaration order here.
struct AssetSpec {
  std::string id;
  std::int64_t created_at = 1700000000;
  std::string name = "picture";
  std::optional<std::string> session = std::nullopt;
  bool hidden = false;
  std::optional<std::string> folder_id = std::nullopt;
  std::optional<std::string> colors = std::nullopt;
  std::optional<std::string> source = "imported";
  std::optional<std::string> source_url = std::nullopt;
  std::optional<std::string> ext = "png";
};

// On failure value is null and text holds the message, so a case can compare text in both
// outcomes.
struct CallResult {
  bool ok = false;
  std::string text;  // the error's display text, or the reply's JSON text
  nlohmann::json value;
};

// Stands in for the command layer: call() picks a body by name, reads its arguments from JSON and
// folds the typed result into a CallResult. ok() and rejected() wrap it with the expected outcome,
// and the remaining helpers seed or inspect the same library.
class CatalogFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  template <class T>
  static CallResult reply(Result<T> r) {
    if (!r) return {false, format_app_error(r.error()), nullptr};
    // The text is written from the writer's output rather than from v, because nlohmann::json
    // sorts object keys and would not show the written order.
    Json v = Json(json::write_json(*r));
    return {true, *json::write_compact(json::write_json(*r)), v};
  }
  static CallResult refused() { return {false, "invalid arguments", nullptr}; }

  static std::optional<std::string> opt_text(const Json& a, const char* key) {
    // An absent key and an explicit null both mean no value. The contains test must come first,
    // since operator[] on a const object needs the key to exist.
    if (!a.contains(key) || a[key].is_null()) return std::nullopt;
    return a[key].get<std::string>();
  }

  CallResult call(const std::string& name, Json a = Json::object()) {
    auto& db = lib_.db();
    // A missing filter and one that fails to parse both end as nullopt, so the callers below
    // answer refused() and the parser's own message is not passed on.
    auto filter = [&]() -> std::optional<CatalogFilter> {
      if (!a.contains("filter")) return std::nullopt;
      auto f = parse_catalog_filter(a["filter"]);
      return f ? std::optional<CatalogFilter>(*f) : std::nullopt;
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
      // Only whole JSON numbers count: 1.5 or "5" gives nullopt and the call is refused, while a
      // negative number goes through to the body.
      if (!a.contains(key) || !a[key].is_number_integer()) return std::nullopt;
      return a[key].get<std::int64_t>();
    };
    if (name == "catalog_overview") {
      auto f = filter();
      if (!f) return refused();
      return reply(count_catalog(db, *f, opt_text(a, "contextProject")));
    }
    if (name == "catalog_page" || name == "catalog_ids") {
      auto f = filter();
      auto offset = integer("offset");
      auto limit = integer("limit");
      if (!f || !offset || !limit) return refused();
      if (name == "catalog_page") return reply(page_catalog_assets(db, *f, *offset, *limit));
      return reply(page_catalog_ids(db, *f, *offset, *limit));
    }
    if (name == "catalog_prepare_colors") {
      auto f = filter();
      if (!f) return refused();
      return reply(prepare_catalog_colors(db, *f, opt_text(a, "after")));
    }
    if (name == "material_catalog") {
      return reply(material_catalog::list_catalog_tags(db, opt_text(a, "projectId")));
    }
    if (name == "material_catalog_assets") {
      if (!a.contains("kind") || !a["kind"].is_string()) return refused();
      return reply(material_catalog::list_catalog_assets(
          db, a["kind"].get<std::string>(), opt_text(a, "id"), opt_text(a, "projectId")));
    }
    // The reads above have already returned; only the edits below reach the change counter at the
    // end.
    CallResult r;
    if (name == "save_collection_node") {
      if (!a.contains("name") || !a["name"].is_string()) return refused();
      r = reply(material_catalog::save_collection(
          db, opt_text(a, "id"), a["name"].get<std::string>(), opt_text(a, "parentId")));
    } else if (name == "delete_collection_node") {
      // The arguments of this edit and the next are read without a refused() path: a missing key
      // reads as null and get throws, so a case has to supply them.
      auto done = material_catalog::delete_collection(db, a["id"].get<std::string>());
      r = done ? CallResult{true, "null", nullptr}
               : CallResult{false, format_app_error(done.error()), nullptr};
    } else if (name == "set_collection_members") {
      auto done = material_catalog::set_collection_membership(
          db, a["id"].get<std::string>(), a["assetIds"].get<std::vector<std::string>>(),
          a["added"].get<bool>());
      r = done ? CallResult{true, "null", nullptr}
               : CallResult{false, format_app_error(done.error()), nullptr};
    } else {
      // The failure is recorded here because the empty result has ok false, which would otherwise
      // let rejected() pass on a misspelled name.
      ADD_FAILURE() << "no such body " << name;
      return {};
    }
    // Counts successful edits only, so a case can use changed() to see that a rejected edit did
    // not register as a change.
    if (r.ok) ++changes_;
    return r;
  }
  Json ok(const std::string& name, Json a = Json::object()) {
    auto r = call(name, std::move(a));
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    // EXPECT does not stop the case, so after a failure the caller goes on with a null value.
    return r.value;
  }
  std::string rejected(const std::string& name, Json a = Json::object()) {
    auto r = call(name, std::move(a));
    EXPECT_FALSE(r.ok) << name;
    return r.text;
  }
  std::int64_t changed() const { return changes_; }
  void exec(const std::string& sql) { lib_.exec(sql); }
  std::int64_t count(const std::string& sql) { return lib_.count(sql); }
  void add_asset(const AssetSpec& seed) {
    assets::Asset a = test::sample_asset(seed.id, seed.name);
    a.ext = seed.ext;
    a.source = seed.source;
    a.source_url = seed.source_url;
    a.folder_id = seed.folder_id;
    a.colors = seed.colors;
    a.created_at = seed.created_at;
    a.generation_session_id = seed.session;
    a.library_hidden = seed.hidden;
    auto r = assets::insert_asset(lib_.db(), a);
    // ASSERT returns from this helper only, which is why it is void; the calling test continues
    // after a failed insert.
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  void add_project(const std::string& id, const std::string& name) {
    lib_.add_project({.id = id, .name = name, .created_at = 1, .with_canvas = false});
  }
  void add_member(const std::string& project, const std::string& asset) {
    lib_.add_member(project, asset);
  }
  // Keeps the order of the array, so the result can be used to check sorting as well as
  // membership.
  static std::vector<std::string> ids(const Json& array) {
    std::vector<std::string> out;
    for (const auto& v : array) out.push_back(v["id"]);
    return out;
  }

  test::TestLibrary lib_;
  // Initialised from lib_, so lib_ has to stay declared above it: members are constructed in
  // declaration order.
  const test::ScratchDir& dir_ = lib_.dir();
  std::int64_t changes_ = 0;
};

}  // namespace qv::core::catalog_browser::testing
