// What core needs to know of each engine whose work it records: declared by the engine's own
// folder, collected by setup and handed down. Core compares no engine names of its own; it asks
// the table what an id means. The ids themselves are stored in jobs, sessions and assets, so an
// engine's declared ids never change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// What an engine is to validation, recovery, the local tasks and the records.
enum class EngineKind { kCodex, kDreamina, kCloud, kOpenAi };

// One entry of the page's job limits.
struct JobEngineTraits {
  std::string_view engine;
  // The id a request names it by; for an engine named per model, the prefix its ids begin with.
  std::string_view provider;
  bool image = false;
  bool video = false;
};

struct ProviderTraits {
  EngineKind kind = EngineKind::kOpenAi;
  // The id a request names it by and the `source` its assets record; for an engine named per
  // model, the prefix every one of its ids begins with.
  std::string_view id;
  bool per_model_ids = false;
  // Further ids a request may name it by.
  std::vector<std::string_view> aliases;
  // The id its jobs and sessions record where that differs from `id`.
  std::string_view recorded_id;
  // The name an agent run's local image task goes by in its outcome codes and folders; empty
  // for an engine that runs no such task.
  std::string_view local_task_name;
  // Wants its image-generation preamble before the prompt of a local edit step.
  bool edit_preamble = false;
  // For an engine named per model: the prefixes of its image models and of its video models
  // that take reference media.
  std::string_view image_model_prefix;
  std::string_view reference_video_prefix;
  // Its entries in the page's job limits, in their order.
  std::vector<JobEngineTraits> job_engines;

  // `provider` is `id` or one of the aliases, or for a per-model engine begins with `id`. An
  // engine without an id names nothing.
  bool names(std::string_view provider) const;
  // `provider` names it as above or is its recorded id.
  bool names_or_records(std::string_view provider) const;
  // `source` is the one its assets record: `id`, or for a per-model engine begins with it.
  bool is_source(std::string_view source) const;
  // The id its jobs record.
  std::string_view job_id() const { return recorded_id.empty() ? id : recorded_id; }
};

// True when `prefix` is not empty and `text` begins with it (an undeclared prefix matches
// nothing).
bool begins_with(std::string_view text, std::string_view prefix);

// The engines of one program, in the order setup declared them.
class ProviderTable {
 public:
  ProviderTable() = default;
  explicit ProviderTable(std::vector<ProviderTraits> providers);

  // The first engine of `kind`; one that names nothing when none was declared.
  const ProviderTraits& of(EngineKind kind) const;
  const std::vector<ProviderTraits>& all() const { return providers_; }

 private:
  std::vector<ProviderTraits> providers_;
};

}  // namespace qv::core
