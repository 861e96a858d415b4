// libFuzzer target for the replication record store's reader, fed the raw bytes of a record.json
// (outside input: record folders travel with the library). Any bytes give a record or a refusal,
// never a crash or an escaping exception, through the reader, the public view and the case list
// that reads every field of every record; a record read is written back by the store's writer and
// read again unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/replication/cases.h"
#include "core/replication/records.h"
#include "core/replication/store.h"
#include "media/probe.h"
#include "support/json_parse.h"
#include "support/json_write.h"

// The store's import probes videos; nothing here imports, so the media libraries stay out.
namespace qv::media {
Result<ProbeMeta> probe_media(const std::filesystem::path&) {
  return fail(AppError::other("not in the fuzz target"));
}
bool is_video_extension(std::string_view) { return false; }
}  // namespace qv::media

namespace {
namespace fs = std::filesystem;
namespace rep = qv::core::replication;

constexpr char kId[] = "0123456789abcdef0123456789abcdef";

// A folder of this process's own, made for each input and removed after it (libFuzzer ends
// without running exit handlers).
const fs::path& root() {
  static const fs::path path =
      fs::temp_directory_path() / ("qv-replication-fuzz-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::create_directories(root() / kId);
  {
    std::ofstream out(root() / kId / "record.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  rep::ReplicationShared shared;
  const auto record = rep::read_replication_record(root(), kId);
  if (record) {
    const auto view = rep::mark_interrupted_jobs(shared, *record);
    if (view.is_object() && (view.contains("path") || view.contains("hash"))) __builtin_trap();
    if (view.is_object() && rep::read_record<rep::RecordHead>(*record).state == "queued" &&
        rep::read_record<rep::RecordHead>(view).state != "interrupted") {
      __builtin_trap();
    }
    // A value the writer refuses (a non-finite number) is never stored.
    if (const auto text = qv::json::write_pretty(*record)) {
      if (!text->empty() && text->back() == '\n') __builtin_trap();
      const auto again = qv::json::parse_json(*text);
      if (!again || *again != *record) __builtin_trap();
    }
  }
  const auto project = record ? rep::read_record<rep::RecordHead>(*record).project_id : "p";
  (void)rep::load_project_records(root(), project);
  const auto cases = rep::list_replication_cases(root(), shared, project);
  if (cases && !cases->is_object() && !cases->is_array()) __builtin_trap();
  (void)rep::load_replication_case(root(), kId, project);
  (void)rep::load_reference_record(root(), kId, project);
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
