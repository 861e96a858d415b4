#include "core/folder_classification/folder_records.h"

#include <array>
#include <string>

#include "support/digest.h"
#include "support/paths_text.h"

namespace qv::core::folder_classification {

std::filesystem::path folder_records_dir(const local_classification::LocalClassifier& classifier) {
  return classifier.model_dir().parent_path() / "folder-records";
}

std::filesystem::path folder_record_path(const std::filesystem::path& folder,
                                         const std::filesystem::path& base) {
  return base / digest::sha256_hex(text::path_text(folder));
}

}  // namespace qv::core::folder_classification
