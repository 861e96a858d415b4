// The OpenAI images API stand-in (tests/fakes/openai/openai_server) started for a test on a free
// loopback port: the test sets each path's answer, holds replies back until it lets them go,
// and reads the requests the server recorded, multipart parts parsed by Python's email parser.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/child_output.h"

namespace qv::test {

class FakeOpenAi {
 public:
  // Keeps its files in `dir`.
  explicit FakeOpenAi(const std::filesystem::path& dir);

  // "http://127.0.0.1:<port>"
  const std::string& base_url() const { return base_url_; }

  // Answers POST `path` (e.g. "/v1/images/generations") with `status` and `body`; with `held`,
  // the reply waits until release().
  void answer(const std::string& path, int status, const std::string& body, bool held = false);
  void release();

  // The requests received so far, in order.
  std::vector<nlohmann::json> requests() const;
  // Waits (bounded) until at least `n` requests came.
  bool wait_for_requests(std::size_t n) const;

 private:
  void write_answers();

  std::filesystem::path answers_file_;
  std::filesystem::path record_file_;
  std::filesystem::path release_file_;
  nlohmann::json answers_ = nlohmann::json::object();
  std::unique_ptr<ChildOutput> server_;
  std::string base_url_;
};

// A reply body of the images API: {"data": [{"b64_json": <base64 of each picture>}]}.
std::string images_reply(const std::vector<std::string>& pictures);

}  // namespace qv::test
