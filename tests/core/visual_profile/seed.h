// Seeding a test library with folders, pictures and caption analyses as the library writes them.
#pragma once

#include <string>

#include "common/test_library.h"

namespace qv::test::visual {

// The text a refusal reaches the page with.
inline std::string error_text(const AppError& e) { return format_app_error(e); }

// Appends the whole piece each time, so n counts pieces and not bytes: repeat("名", 201) is 201
// characters but 603 bytes of UTF-8. Zero or a negative n gives an empty string.
inline std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Builds the statement by joining text, so id, name and kind must not contain a single quote. An
// empty kind is stored as NULL.
inline void folder(TestLibrary& lib, const std::string& id, const std::string& name,
                   const std::string& kind = "folder") {
  lib.exec("INSERT INTO folders (id, name, kind) VALUES ('" + id + "', '" + name + "', " +
           (kind.empty() ? std::string("NULL") : "'" + kind + "'") + ")");
}

// Adds the asset row first and then updates its folder and source. An empty folder_id is bound as
// NULL, and a failed update throws, so a test cannot go on with a half-seeded picture.
inline void picture(TestLibrary& lib, const std::string& id, const std::string& folder_id,
                    const std::string& source = "imported", const std::string& name = "") {
  lib.add_asset_row({.id = id, .name = name.empty() ? "pic-" + id : name});
  auto conn = lib.db().lock();
  auto r = conn.execute("UPDATE assets SET folder_id = ?1, source = ?2 WHERE id = ?3",
                        folder_id.empty() ? std::optional<std::string>() : folder_id, source, id);
  if (!r) throw std::runtime_error(format_app_error(r.error()));
}

// The payload is a bound parameter, so JSON with quotes goes in as given.
inline void caption(TestLibrary& lib, const std::string& id, const std::string& asset_id,
                    const std::string& payload, std::int64_t created_at = 100) {
  auto conn = lib.db().lock();
  auto r = conn.execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, "
      "'caption', ?3, ?4)",
      id, asset_id, payload, created_at);
  if (!r) throw std::runtime_error(format_app_error(r.error()));
}

}  // namespace qv::test::visual
