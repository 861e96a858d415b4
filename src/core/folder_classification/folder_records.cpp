/*
 * Places "folder-records" beside the classifier's model folder; it only computes the path and
 * creates nothing.
 */
#include "core/folder_classification/folder_records.h"

namespace qv::core::folder_classification {

std::filesystem::path folder_records_dir(const local_classification::LocalClassifier& classifier) {
  return classifier.model_dir().parent_path() / "folder-records";
}

}  // namespace qv::core::folder_classification
