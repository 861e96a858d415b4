// The classifier as start-up makes it (idle, nothing on disk) and the places of folder records
// kept in the application data, named by the folder's path text without case folding.
#include "core/folder_classification/folder_records.h"

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/local_classification/local_classifier.h"

namespace qv::core::folder_classification {
namespace {
namespace fs = std::filesystem;
namespace lc = local_classification;

TEST(LocalClassifier, StartsIdleAndTouchesNothing) {
  test::ScratchDir data;
  const fs::path model = data / "local-classification" / "qwen35-08b-b10809-v1";
  auto classifier = lc::new_local_classifier(model);
  EXPECT_EQ(classifier->model_dir(), model);
  EXPECT_FALSE(fs::exists(data / "local-classification"));
  EXPECT_EQ(classifier->status().copy(), lc::ClassifierStatus{});
  EXPECT_EQ(classifier->explorer_analyses.load(), 0u);
  EXPECT_FALSE(classifier->stop_requested.load());
  EXPECT_FALSE(classifier->automatic_run.load());
  // One permit, free.
  auto permit = classifier->run_permit().try_acquire();
  EXPECT_TRUE(permit);
  EXPECT_FALSE(classifier->run_permit().try_acquire());
}

TEST(LocalClassifier, StatusReadsBusyFromTheCellAndEnabledFromTheLibrary) {
  test::TestLibrary lib;
  auto classifier = lc::new_local_classifier("model");
  auto idle = lc::read_local_classification_status(*classifier, lib.db());
  ASSERT_TRUE(idle.has_value()) << format_app_error(idle.error());
  EXPECT_FALSE(idle->busy);
  EXPECT_FALSE(idle->enabled);

  classifier->status().with([](lc::ClassifierStatus& s) {
    s.busy = true;
    s.phase = "classifying";
  });
  lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
  auto busy = lc::read_local_classification_status(*classifier, lib.db());
  ASSERT_TRUE(busy.has_value());
  EXPECT_TRUE(busy->busy);
  EXPECT_TRUE(busy->enabled);
  EXPECT_EQ(busy->phase, "classifying");
  // The stored record keeps its own enabled flag; only the reply carries the library's.
  EXPECT_FALSE(classifier->status().copy().enabled);

  lib.exec("DROP TABLE local_classification_state");
  auto broken = lc::read_local_classification_status(*classifier, lib.db());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(format_app_error(broken.error()).starts_with("db: "));
}

TEST(FolderRecords, LiveBesideTheModelFolderNamedByTheExactPathText) {
  auto classifier = lc::new_local_classifier("/data/local-classification/qwen35-08b-b10809-v1");
  const fs::path base = folder_records_dir(*classifier);
  EXPECT_EQ(base, fs::path("/data/local-classification/folder-records"));
  EXPECT_EQ(folder_record_path("/Data/Photos", base),
            base / "5eb856209f08287642517c1f45ab2c25cc4b755e6fbe2d378438784a96b699df");
  // Case is kept: two folders whose names differ only in case get two records.
  EXPECT_EQ(folder_record_path("/data/photos", base),
            base / "8811cb1b7cd4b9a3a2dc1f854ccc4c46aaa81b525362cb9c65c9fb6925fbea68");
}

}  // namespace
}  // namespace qv::core::folder_classification
