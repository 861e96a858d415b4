/*
 * Reads and writes the preferences as one JSON document. Saving runs each check before it takes
 * the write lock, so refused data leaves the stored file as it was; reading returns the parsed
 * file without checking it again. Only the products list is read through a record type, while
 * persona and rules are looked up by key in the raw document.
 */
#include "core/replication/preferences.h"

#include "core/replication/records.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::core::replication {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr std::size_t kMaxProducts = 200;

// The products list of the document; persona and rules are checked as texts of any document.
struct PreferenceProducts {
  // Stays empty when the member is missing or no array, which the save tells apart from an empty
  // list: {"products": []} passes this check, {} is refused.
  std::optional<std::vector<json>> products;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("PreferenceProducts"), lenient("products", &PreferenceProducts::products));
};
}  // namespace

Result<json> read_replication_preferences(const fs::path& root) {
  const fs::path path = root / "preferences.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return record_document(PreferenceProducts{.products = std::vector<json>()});
  }
  auto bytes = QV_TRY(files::read_file_bytes(path));
  return ::qv::json::parse_json_result(bytes);
}

Result<json> save_replication_preferences(const RecordStore& store, const json& data) {
  QV_TRY(check_text_length(data, "persona", 8000));
  QV_TRY(check_text_length(data, "rules", 16000));
  const auto products = read_record<PreferenceProducts>(data).products;
  if (!products) return fail(AppError::other("产品资料格式无效"));
  if (products->size() > kMaxProducts) return fail(AppError::other("最多保存 200 项产品资料"));
  // An entry needs all three texts, none of them blank; one that is no object has no such key and
  // fails the same way.
  for (const auto& product : *products) {
    QV_TRY(check_text_length(product, "id", 100));
    QV_TRY(check_text_length(product, "name", 100));
    QV_TRY(check_text_length(product, "description", 8000));
  }
  auto text = ::qv::json::write_compact(data);
  if (!text) return fail(AppError::other("json: " + text.error()));
  // Saves share one temporary name, so the lock keeps two of them from writing into the same
  // preferences.tmp.
  std::lock_guard lock(store.shared->write_lock());
  QV_TRY(files::atomic_write_file_via(*store.env, store.root / "preferences.json",
                                      store.root / "preferences.tmp", *text));
  return data;
}

}  // namespace qv::core::replication
