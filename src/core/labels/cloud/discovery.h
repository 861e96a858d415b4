// Cloud label discovery: for a picture the judge kept no label for, the cloud picks labels of the
// complete list or proposes one new label; the judgement is then written under the revision the
// judge worked with. Two transports: "qiv-proxy" with action "discover" when the judgement
// carries a hand-off, else an instruction with the thumbnail through the cloud understanding
// provider.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/labels/cloud/discovery_reply.h"
#include "core/labels/cloud/qiv_proxy.h"
#include "core/labels/label_json.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::labels::cloud {

// The cloud image understanding as discovery uses it: one instruction and one picture file in,
// the model's answer text out. Setup adapts the understanding service; dropping the call
// abandons the job.
class CloudUnderstandProvider {
 public:
  virtual ~CloudUnderstandProvider() = default;
  virtual boost::asio::awaitable<Result<std::string>> understand(std::string prompt,
                                                                 std::filesystem::path image) = 0;
};

// What a judgement hands discovery for the "qiv-proxy" transport.
struct DiscoveryHandoff {
  QivProxyConnection connection;
  std::string classification_id;
  std::string image;  // the judged picture's JPEG
};

// One picture's judgement, completed by discovery and then applied.
struct QivJudgement {
  std::string asset_id;
  std::string observation;
  std::vector<std::string> label_names;
  std::vector<std::string> label_ids;           // kept labels, highest probability first
  std::vector<std::string> snapshot_label_ids;  // the run's labels: what was judged
  std::vector<LabelPrediction> predictions;
  std::optional<DiscoveryHandoff> discovery;
  std::int64_t expected_revision = 0;
  bool record_observation = true;
  bool needs_discovery = false;
};

// The 25-line instruction, byte for byte, each line ended by a line feed.
std::string_view discovery_instruction();
inline constexpr std::size_t kMaxInstructionUnits = 20'000;

// Every label, enabled or not, in list order: compact {"definition","enabled","id","name"}.
std::string discovery_label_entries(const std::vector<Label>& labels);
// The instruction + "\n当前完整词表（JSON）：" + the entries.
std::string discovery_prompt(const std::vector<Label>& labels);

// The shared pieces a discovery works with. `understand` may be null; `stop` is the
// classifier's flag, only read.
struct DiscoveryContext {
  const std::atomic<bool>* stop = nullptr;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<CloudUnderstandProvider> understand;
};

// Discovers when the judgement needs it, then applies it with the Qiv classifier id. None when
// written, else the text that says why nothing was. Runs its database work on the blocking pool
// of the runtime whose task awaits it.
boost::asio::awaitable<std::optional<std::string>> cloud_discover_labels(QivJudgement judgement,
                                                                         DiscoveryContext context);

// The same, owning its inputs, with the asset's id.
boost::asio::awaitable<std::pair<std::string, std::optional<std::string>>> cloud_discovery_task(
    QivJudgement judgement, DiscoveryContext context);

}  // namespace qv::core::labels::cloud
