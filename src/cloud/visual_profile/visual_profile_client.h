// The client of the cloud function "visual-profile": create an extraction job from evidence
// cards (and written requirements), poll it until it settles, and ask the service whether it
// takes written requirements. Every failure made here is of kind Cloud.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/cloud_access.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::cloud::visual_profile {

struct CloudJobError {
  std::string message;
  static constexpr auto json_record = json::record(
      {.name = "CloudJobError"}, json::field("message", &CloudJobError::message, json::kDefault));
};

struct VisualProfileJobResponse {
  std::string status;
  std::optional<std::uint32_t> input_schema_version;
  std::optional<std::string> job_id;
  // Null counts as absent.
  std::optional<nlohmann::json> draft;
  std::optional<CloudJobError> error;

  using R = VisualProfileJobResponse;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileJobResponse"}, json::field("status", &R::status),
                   json::field("input_schema_version", &R::input_schema_version, json::kDefault),
                   json::field("job_id", &R::job_id, json::kDefault),
                   json::field("draft", &R::draft, json::kDefault),
                   json::field("error", &R::error, json::kDefault));
};

// Reads a 2xx body strictly (one value, a key twice refused); the decoder's message on failure.
std::expected<VisualProfileJobResponse, std::string> read_job_response(std::string_view body);

struct VisualProfileClientOptions {
  std::chrono::milliseconds poll_interval{5000};
  // The wait after the n-th transient failure in a row is min(base × 2^min(n, 3), cap).
  std::chrono::milliseconds backoff_base{5000};
  std::chrono::milliseconds backoff_cap{40000};
  // A job still unsettled after this much waiting is given up.
  std::chrono::milliseconds max_wait{std::chrono::minutes(30)};
};

struct VisualProfileClient {
  std::shared_ptr<net::CloudAccess> access;
  VisualProfileClientOptions options;
  // Stands in for the timer wait in tests; the runtime's steady timer when empty.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  boost::asio::awaitable<void> wait(std::chrono::milliseconds d) const;
};

// The wait after `failures` transient poll failures in a row.
std::chrono::milliseconds backoff_after(const VisualProfileClientOptions& options,
                                        std::uint32_t failures);

std::string job_failure_text(std::string_view status, const std::optional<CloudJobError>& error);

boost::asio::awaitable<Result<VisualProfileJobResponse>> call_visual_profile_function(
    const VisualProfileClient& client, std::string url, const nlohmann::json& body,
    std::string context);

boost::asio::awaitable<Result<void>> query_visual_profile_capabilities(
    const VisualProfileClient& client);

// The succeeded job's draft as compact JSON text. `cards` is a JSON array of card objects;
// blank requirements are not sent.
boost::asio::awaitable<Result<std::string>> extract_cloud_draft(
    const VisualProfileClient& client, nlohmann::json cards,
    std::optional<std::string> requirements);

}  // namespace qv::cloud::visual_profile
