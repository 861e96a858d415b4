#include "core/folder_classification/folder_records.h"

#include <sodium.h>

#include <array>
#include <string>

#include "support/paths_text.h"

namespace qv::core::folder_classification {

std::filesystem::path folder_records_dir(const local_classification::LocalClassifier& classifier) {
  return classifier.model_dir().parent_path() / "folder-records";
}

std::filesystem::path folder_record_path(const std::filesystem::path& folder,
                                         const std::filesystem::path& base) {
  const std::string text = text::path_text(folder);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return base / hex;
}

}  // namespace qv::core::folder_classification
