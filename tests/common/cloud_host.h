// qv-test-host against the fake cloud backend: the configuration file that points the host at
// the fake and trusts its CA, and a sign-in by e-mail link handed over as a deep link.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/test_host.h"
#include "fakes/cloud_backend/cloud_backend.h"

namespace qv::test {

// Writes `dir`/cloud.json: `fake` as backend and account service, `ca_file` trusted; its path.
std::filesystem::path write_cloud_config(const std::filesystem::path& dir,
                                         const FakeCloudBackend& fake,
                                         const std::filesystem::path& ca_file);

// Signs `host` in by the e-mail link of the fake's last /otp request; fails the test unless
// "cloud://auth-changed" reports the signed-in user.
void sign_in_by_email(TestHost& host, HostEvents& events, FakeCloudBackend& fake);

// The Qiv judge's answer over `criteria` (the request's label criteria): `probability` to the
// label named `name` (none such: "no_match") and the rest of the weight to "no_match".
nlohmann::json qiv_judge_answer(const nlohmann::json& criteria, const std::string& name,
                                double probability, const std::string& classification_id);

}  // namespace qv::test
