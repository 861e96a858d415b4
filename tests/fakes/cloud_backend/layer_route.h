// The layer jobs of the fake backend, kept by idempotency key the way the hosted service keeps
// them, so that a client that lost everything (a restarted program) finds its jobs again:
// - "generate-proxy": "layer_quote", layer creations ("image_layer_decompose",
//   "image_layer_edit"; a key seen before answers its job and creates nothing), "get_by_key"
//   (404 for an unknown key) and "cancel". A job walks through "queued" and "running" polls to
//   "succeeded" with its layer package, served on the backend's own origin at
//   layer_package_path() to requests without account headers (others get 403).
// - "understand-proxy" creations of text recognition jobs, and the hosted table
//   "/rest/v1/understand_jobs" they are looked up in (every raw query string is kept).
// Other "generate-proxy" bodies get the function's default answer. Scripted replies
// (FakeCloudBackend::script) still come first.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/cloud_backend/cloud_backend.h"

namespace qv::test {

std::string layer_package_path();
std::string understand_jobs_path();

class LayerJobsRoute {
 public:
  explicit LayerJobsRoute(FakeCloudBackend& backend);

  // Layer jobs created from now on answer `running` polls with "running" before they succeed
  // with `package` (a layer package; the default has one picture layer).
  void set_layer_job(int running, std::optional<nlohmann::json> package = std::nullopt);
  // Layer jobs made (distinct keys), and creations received (resent ones included).
  std::size_t layer_jobs() const;
  std::size_t layer_creations() const;

  // Text jobs: the row of `key` settles with `text` (the recognised JSON text).
  void finish_text_job(const std::string& key, const std::string& text);
  std::size_t text_creations() const;
  std::vector<std::string> table_queries() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::test
