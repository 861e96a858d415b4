#include "core/local_classification/local_classifier.h"

namespace qv::core::local_classification {

std::shared_ptr<LocalClassifier> new_local_classifier(std::filesystem::path model_dir) {
  return std::make_shared<LocalClassifier>(std::move(model_dir), std::make_shared<StatusCell>());
}

Result<ClassifierStatus> read_local_classification_status(LocalClassifier& classifier,
                                                          db::Database& db) {
  ClassifierStatus status = classifier.status().copy();
  auto conn = db.lock();
  status.enabled =
      QV_TRY(conn.query_value<bool>("SELECT enabled FROM local_classification_state WHERE id=1"));
  return status;
}

}  // namespace qv::core::local_classification
