// The hook through which ingest hands every asset it returns to the built-in sample pictures:
// a file that is one of them (named like it and holding its very bytes) gets that sample's name,
// source, generation session and built-in records.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

struct SampleEntry {
  std::string_view file_name;
  std::string_view name;
  std::string_view source;
  std::optional<std::string_view> session_id;
  bool caption = false;  // else a generation record
};

inline constexpr std::size_t kSampleCount = 14;
// The shipped samples in their fixed order; entries 1 and 2 are the sample project's.
const std::array<SampleEntry, kSampleCount>& sample_table();

// The built-in record texts of an entry (by index): a caption payload for entries 1-11, a
// "generation_meta" payload for 12-14, compact JSON.
std::string sample_caption_payload(std::size_t index);
std::string sample_generation_payload(std::size_t index);

// Gives `asset` (changed in place, and its row) the values of the built-in sample whose file
// stem equals the stem of `ingested_path`, and returns whether it did; only when the file's
// bytes are the shipped sample's (its SHA-256, built in from resources/samples), so a user's own
// picture that happens to share a sample's name stays an ordinary import. Takes the database
// lock itself; a database failure is the Db error and keeps what was done before it.
Result<bool> reset_sample_asset(db::Database& db, const std::filesystem::path& ingested_path,
                                Asset& asset);

}  // namespace qv::core::assets
