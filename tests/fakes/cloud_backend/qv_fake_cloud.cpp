// qv-fake-cloud FOLDER: the fake hosted backend as a program of its own, for page tests that
// drive the test host from outside. It makes a certificate in FOLDER, starts the fake and a
// private session bus with an unlocked keyring (where the host keeps the refresh token), prints
// one line {"url", "ca", "bus"}, then answers one line per command read on standard input:
//   email-link   the callback link of the last mailed login (a code issued now, its state)
//   wechat-link  the callback link of the last QR code (a code issued now, its state)
//   secrets      every token and code handed out so far, as a JSON array
//   script PATH REPLIES  the next answers of the function at PATH: a JSON array of
//                {"status", "body" (a JSON value, sent as its text), "hold"}; answers "ok"
//   release      sends every held answer; answers "ok"
//   artifact PATH FILE MIME  serves FILE at PATH of a second https host (same CA); answers the
//                job artifact that names it: {"url", "mime", "bytes", "sha256"}
//   requests PATH  the bodies received by PATH so far, as a JSON array of texts
//   judge [NAME]  from now on the Qiv judge picks the label NAME (absent, or no such label: the
//                first label asked about) at 0.9, and discovery cannot tell; answers "ok"
// It ends when its standard input closes. Never shipped.
#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/cloud_host.h"
#include "common/secret_service.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/cloud_backend/layer_route.h"
#include "fakes/https_server.h"

namespace {

namespace fs = std::filesystem;

// The value of `key` in the query of the last request to `path`, decoded; empty when none.
std::string last_query_value(const qv::test::FakeCloudBackend& fake, const std::string& path,
                             const std::string& key) {
  auto sent = fake.requests_to(path);
  if (sent.empty()) return {};
  auto url = boost::urls::parse_origin_form(sent.back().target);
  if (!url) return {};
  auto it = url->params().find(key);
  return it == url->params().end() ? std::string() : std::string((*it).value);
}

std::string state_of(const std::string& link) {
  const auto at = link.find("state=");
  return at == std::string::npos ? std::string() : link.substr(at + 6);
}

// The scripted answers of one `script` command; a malformed list is an empty one.
std::vector<qv::test::ScriptedReply> replies_of(const std::string& text) {
  std::vector<qv::test::ScriptedReply> out;
  const auto list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    if (!r.is_object()) continue;
    const auto body = r.value("body", nlohmann::json::object());
    qv::test::ScriptedReply reply;
    reply.status = r.value("status", 200);
    reply.body = body.is_string() ? body.get<std::string>() : body.dump();
    reply.hold = r.value("hold", false);
    out.push_back(std::move(reply));
  }
  return out;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qv-fake-cloud FOLDER\n";
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  qv::test::make_self_signed_certificate(dir / "cert.pem", dir / "cert.key");
  if (!fs::exists(dir / "cert.pem")) return 1;
  qv::test::SecretServiceSession secrets(dir / "keyring");
  if (secrets.bus_address().empty()) return 1;
  qv::test::FakeCloudBackend fake(dir / "cert.pem", dir / "cert.key");
  qv::test::FakeHttpsServer artifacts(dir / "cert.pem", dir / "cert.key");
  qv::test::LayerJobsRoute layer_jobs(fake);

  std::cout << nlohmann::json{{"url", fake.base_url()},
                              {"ca", (dir / "cert.pem").string()},
                              {"bus", secrets.bus_address()}}
                   .dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, path;
    words >> command >> path;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "email-link") {
      const std::string redirect = last_query_value(fake, "/auth/v1/otp", "redirect_to");
      std::cout << "quorvelle://auth/callback?code=" << fake.issue_email_code()
                << "&state=" << state_of(redirect) << std::endl;
    } else if (command == "wechat-link") {
      const std::string state = last_query_value(fake, "/functions/v1/wechat-login", "state");
      std::cout << "quorvelle://wechat/callback?code=" << fake.issue_wechat_code()
                << "&state=" << state << std::endl;
    } else if (command == "secrets") {
      std::cout << nlohmann::json(fake.secrets()).dump() << std::endl;
    } else if (command == "script") {
      fake.script(path, replies_of(rest));
      std::cout << "ok" << std::endl;
    } else if (command == "release") {
      fake.release_held();
      std::cout << "ok" << std::endl;
    } else if (command == "artifact") {
      const auto cut = rest.find(' ');
      const std::string file = rest.substr(0, cut);
      const std::string mime = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
      std::cout << qv::test::serve_artifact(artifacts, path, read_all(file), mime).dump()
                << std::endl;
    } else if (command == "layer-job") {
      // "layer-job RUNNING [PACKAGE]": how new layer jobs run and what they deliver.
      const auto package = nlohmann::json::parse(rest, nullptr, false);
      layer_jobs.set_layer_job(std::stoi(path),
                               package.is_discarded() ? std::nullopt : std::optional(package));
      std::cout << "ok" << std::endl;
    } else if (command == "layer-counts") {
      std::cout << nlohmann::json{{"jobs", layer_jobs.layer_jobs()},
                                  {"creations", layer_jobs.layer_creations()}}
                       .dump()
                << std::endl;
    } else if (command == "requests") {
      auto bodies = nlohmann::json::array();
      for (const auto& r : fake.requests_to(path)) bodies.push_back(r.body);
      std::cout << bodies.dump() << std::endl;
    } else if (command == "judge") {
      const std::string wanted = path;
      auto judged = std::make_shared<int>(0);
      fake.respond(qv::test::CloudAccount::function_path("qiv-proxy"),
                   [wanted, judged](const qv::test::RecordedRequest& r) {
                     const auto body = nlohmann::json::parse(r.body, nullptr, false);
                     if (!body.is_object() || body.value("action", "") != "judge") {
                       return qv::test::ScriptedReply{.body = R"({"status":"undetermined"})"};
                     }
                     const auto& criteria = body["request"]["questions"]["labels"]["criteria"];
                     std::string name = criteria.contains("label_0")
                                            ? criteria["label_0"].value("name", "")
                                            : std::string();
                     for (const auto& [key, c] : criteria.items()) {
                       if (key != "no_match" && c.value("name", "") == wanted) name = wanted;
                     }
                     return qv::test::ScriptedReply{
                         .body = qv::test::qiv_judge_answer(criteria, name, 0.9,
                                                            "cls-" + std::to_string(++*judged))
                                     .dump()};
                   });
      std::cout << "ok" << std::endl;
    } else {
      std::cout << nlohmann::json("unknown command").dump() << std::endl;
    }
  }
  return 0;
}
