/*
 * Runs the fake images server as a child process and talks to it through files in the test's
 * directory. Answers go out as one JSON file, rewritten whole at each change; requests come back
 * as one JSON document per line; a release file lets held replies go. The server's first
 * announcement on its output gives the port.
 */
#include "fakes/openai/fake_openai.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/build_paths.h"
#include "common/generation_host.h"
#include "support/base64.h"
#include "support/files.h"

namespace qv::test {

namespace fs = std::filesystem;

FakeOpenAi::FakeOpenAi(const fs::path& dir)
    : answers_file_(dir / "openai-answers.json"),
      record_file_(dir / "openai-requests.jsonl"),
      release_file_(dir / "openai-release") {
  // The answers file exists, as an empty object, before the server is started with its path.
  write_answers();
  server_ = std::make_unique<ChildOutput>(
      fs::path(QV_SOURCE_DIR) / "tests/fakes/openai/openai_server",
      std::vector<std::string>{answers_file_.string(), record_file_.string()});
  auto line =
      server_->wait_for_line([](const std::string& l) { return l.starts_with("listening "); });
  if (!line) {
    ADD_FAILURE() << "the fake OpenAI server did not start: " << server_->output();
    return;
  }
  base_url_ = "http://127.0.0.1:" + line->substr(std::string("listening ").size());
}

void FakeOpenAi::write_answers() {
  // Written aside and renamed over the old file, so a reader finds either the old answers or the
  // new ones, not half a file.
  const fs::path tmp = answers_file_.string() + ".tmp";
  std::ofstream(tmp) << answers_.dump();
  fs::rename(tmp, answers_file_);
}

void FakeOpenAi::answer(const std::string& path, int status, const std::string& body, bool held) {
  nlohmann::json a = {{"status", status}, {"body", body}};
  if (held) a["hold"] = release_file_.string();
  answers_[path] = std::move(a);
  write_answers();
}

void FakeOpenAi::release() { std::ofstream(release_file_) << "go"; }

std::vector<nlohmann::json> FakeOpenAi::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_file_);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions: a bad line comes back as discarded.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));  // a line still being written waits
  }
  return out;
}

bool FakeOpenAi::wait_for_requests(std::size_t n) const {
  return eventually([&] { return requests().size() >= n; });
}

std::string images_reply(const std::vector<std::string>& pictures) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& p : pictures) data.push_back({{"b64_json", b64::encode(p)}});
  return nlohmann::json{{"data", data}}.dump();
}

}  // namespace qv::test
