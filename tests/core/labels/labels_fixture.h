// A real migrated library (its triggers keep the pending queue) with helpers that seed assets,
// labels, assignments and analyses as the stores write them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/test_library.h"
#include "support/clock.h"

namespace qv::core::labels::testing {

struct PictureSeed {
  std::string id;
  std::string ext = "png";
  std::int64_t created_at = 1;
  bool thumb = true;  // a real thumbnail file under thumbnails/
  bool hidden = false;
};

class LabelsTest : public ::testing::Test {
 protected:
  // The seeded preset labels are removed so that listings show only what a test made.
  LabelsTest() : lib_(db::LibraryEnv{.clock = &clock_}) { exec("DELETE FROM tags"); }

  db::Database& db() { return lib_.db(); }
  void exec(const std::string& sql) { lib_.exec(sql); }
  std::int64_t count(const std::string& sql) { return lib_.count(sql); }
  std::string text(const std::string& sql) { return lib_.text(sql); }
  std::int64_t revision() {
    return count("SELECT revision FROM local_classification_state WHERE id=1");
  }

  std::filesystem::path add_picture(const PictureSeed& s);
  // A tag row as the stores write it (enabled, no description).
  void add_tag(const std::string& id, const std::string& name, const std::string& source = "manual",
               bool enabled = true);
  void tag(const std::string& asset, const std::string& tag, const std::string& origin);
  void reject(const std::string& asset, const std::string& tag);
  // The asset becomes a video-replication source.
  void replication_source(const std::string& asset);

  SettableClock clock_{1'750'000'000};
  test::TestLibrary lib_;
};

}  // namespace qv::core::labels::testing
