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
//   agent-state RUN JSON  what `get` of the "agent-run" function answers for RUN from now on
//   agent-on ACTION RUN JSON  once ACTION arrives for RUN, its state becomes JSON (queued per
//                action and run); answers "ok"
//   agent-url ARTIFACT URL  the signed address `artifact_url` hands out for ARTIFACT
// The "agent-run" function otherwise plays a small service: `create` answers "agent-run-N" with
// upload slots, a new run is "queued", `artifact_received` marks the artifact downloaded, and
// `local_task_prepare` hands out an upload slot; every other action answers {}.
// It ends when its standard input closes. Never shipped.
#include <boost/url/parse.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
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

// The agent runs the fake "agent-run" function knows: their `get` answers and what actions do.
struct AgentRuns {
  std::mutex mu;
  int created = 0;
  std::string last;
  std::map<std::string, nlohmann::json> state;
  std::map<std::pair<std::string, std::string>, std::deque<nlohmann::json>> on;
  std::map<std::string, std::string> urls;

  // The run an approval or clarification id belongs to (those actions name no run).
  std::string owner_of(const std::string& list, const std::string& id) {
    for (const auto& [run, s] : state) {
      for (const auto& e : s.value(list, nlohmann::json::array())) {
        if (e.is_object() && e.value("id", "") == id) return run;
      }
    }
    return last;
  }

  nlohmann::json answer(const nlohmann::json& body, const std::string& upload_base) {
    std::lock_guard lock(mu);
    const std::string action = body.value("action", "");
    if (action == "create") {
      const std::string run = "agent-run-" + std::to_string(++created);
      last = run;
      state[run] = {{"run", {{"status", "queued"}, {"id", run}}},
                    {"events", nlohmann::json::array()},
                    {"approvals", nlohmann::json::array()},
                    {"clarifications", nlohmann::json::array()},
                    {"artifacts", nlohmann::json::array()}};
      auto slots = nlohmann::json::array();
      for (int n = 1; n <= body.value("inputCount", 0); ++n) {
        slots.push_back(
            {{"ordinal", n}, {"uploadUrl", upload_base + run + "-in-" + std::to_string(n)}});
      }
      return {{"runId", run},
              {"conversationId", "conv-" + run},
              {"agentRuntime", "vantrel"},
              {"uploadUrl", upload_base + run + "-manifest"},
              {"inputUploads", std::move(slots)}};
    }
    std::string run = body.value("runId", "");
    if (action == "approve" || action == "reject")
      run = owner_of("approvals", body.value("approvalId", ""));
    if (action == "answer_clarification") {
      run = owner_of("clarifications", body.value("clarificationId", ""));
    }
    if (action == "artifact_url") {
      const auto it = urls.find(body.value("artifactId", ""));
      return {{"url", it == urls.end() ? std::string() : it->second}};
    }
    if (action == "artifact_received") {
      for (auto& [_, s] : state) {
        for (auto& a : s["artifacts"]) {
          if (a.is_object() && a.value("id", "") == body.value("artifactId", "")) {
            a["downloaded_at"] = "2026-01-01T00:00:00Z";
          }
        }
      }
      return nlohmann::json::object();
    }
    if (auto next = on.find({action, run}); next != on.end() && !next->second.empty()) {
      state[run] = std::move(next->second.front());
      next->second.pop_front();
    }
    if (action == "get") return state.contains(run) ? state[run] : nlohmann::json::object();
    if (action == "local_task_prepare") {
      return {{"uploadUrl", upload_base + "local-" + body.value("callId", "")}};
    }
    return nlohmann::json::object();
  }
};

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
  auto agent = std::make_shared<AgentRuns>();
  fake.respond(qv::test::CloudAccount::function_path("agent-run"),
               [agent, upload_base = fake.upload_url("")](const qv::test::RecordedRequest& r) {
                 const auto body = nlohmann::json::parse(r.body, nullptr, false);
                 if (!body.is_object()) return qv::test::ScriptedReply{.status = 400, .body = "{}"};
                 return qv::test::ScriptedReply{.body = agent->answer(body, upload_base).dump()};
               });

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
    } else if (command == "agent-state" || command == "agent-on" || command == "agent-url") {
      std::lock_guard lock(agent->mu);
      if (command == "agent-url") {
        agent->urls[path] = rest;
      } else if (command == "agent-state") {
        agent->state[path] = nlohmann::json::parse(rest, nullptr, false);
      } else {
        const auto cut = rest.find(' ');
        agent->on[{path, rest.substr(0, cut)}].push_back(
            nlohmann::json::parse(rest.substr(cut + 1), nullptr, false));
      }
      std::cout << "ok" << std::endl;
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
