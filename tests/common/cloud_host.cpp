/*
 * Connects a test host to the fake cloud backend and signs it in, and builds the judge's reply for
 * label tests. The sign-in follows the real order: the login request makes the fake record a
 * state, which must come back in the deep link together with a code the fake issues.
 */
#include "common/cloud_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace qv::test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path write_cloud_config(const fs::path& dir, const FakeCloudBackend& fake,
                            const fs::path& ca_file) {
  const fs::path file = dir / "cloud.json";
  // The stream is a temporary, so the file is closed, and its text written out, before the path is
  // returned.
  std::ofstream(file, std::ios::binary) << json{
      {"supabase_url", fake.base_url()},
      {"supabase_publishable_key", "pk-host"},
      {"account_api_url", fake.base_url() + "/api/account"},
      {"extra_ca_file", ca_file.string()}}.dump();
  return file;
}

void sign_in_by_email(TestHost& host, HostEvents& events, FakeCloudBackend& fake) {
  EXPECT_EQ(host.invoke_text("cloud_start_email_login", {{"email", "a@b.example"}}), "null");
  const auto otp = fake.requests_to("/auth/v1/otp");
  ASSERT_FALSE(otp.empty());
  const std::string& target = otp.back().target;
  // The state sits percent-encoded inside the redirect address; 11 is the length of "%3Fstate%3D".
  // It is taken up to the end of the target.
  const std::string state = target.substr(target.find("%3Fstate%3D") + 11);
  const std::string link =
      "quorvelle://auth/callback?code=" + fake.issue_email_code() + "&state=" + state;
  EXPECT_EQ(host.post("__deep_link", link).first, 204);
  // Reading stops with this event as the last one seen, which is why back() below is the right
  // one.
  ASSERT_TRUE(events.read_until([](const std::vector<json>& seen) {
    return !seen.empty() && seen.back()["event"] == "cloud://auth-changed";
  }));
  const json& changed = events.events().back()["payload"];
  EXPECT_EQ(changed["logged_in"], true) << changed;
  EXPECT_EQ(changed["user_id"], "user-1") << changed;
}

nlohmann::json qiv_judge_answer(const nlohmann::json& criteria, const std::string& name,
                                double probability, const std::string& classification_id) {
  nlohmann::json probabilities = nlohmann::json::object();
  std::string choice = "no_match";
  for (const auto& [key, criterion] : criteria.items()) {
    if (key == "no_match") continue;
    const bool chosen = criterion["name"] == name;
    probabilities[key] = chosen ? probability : 0.0;
    if (chosen) choice = key;
  }
  // With probability 0.7 and a matching name, that label gets 0.7, the other labels 0 and
  // "no_match" 0.3. Without a match "no_match" gets the full 1.0.
  probabilities["no_match"] = 1.0 - (choice == "no_match" ? 0.0 : probability);
  return {{"answers",
           {{"labels",
             {{"type", "choice"},
              {"confidence", 0.8},
              {"probabilities", probabilities},
              {"choice", choice}}}}},
          {"classification_id", classification_id}};
}

}  // namespace qv::test
