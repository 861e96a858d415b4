// A fake of the hosted backend on https://127.0.0.1:<port> (certificate from
// `make_self_signed_certificate`): the token endpoint (pkce and refresh_token grants with
// JWT-shaped access tokens and rotating refresh tokens), the e-mail OTP start, the "wechat-login"
// function (start and code exchange) and any other cloud function ("generate-proxy",
// "understand-proxy", ...), which answers 200 {"ok":true} to a valid bearer token and 401
// otherwise; tests script the functions' answers. Every route can be scripted per call (status,
// body, headers, a reply held until released), and every request is recorded.
//
// Connections are served concurrently on the fake's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  // Sent only after `release_held()`; never when the fake goes away first.
  bool hold = false;
  // Answer with the built-in behaviour of the route instead of the fields above (after the
  // hold, when held).
  bool builtin = false;
  // Announce the body's length but close the connection after its first byte: a transport
  // failure for the client (with bytes received, so the client does not resend on its own).
  bool cut = false;
};

// The answer of one upload to an upload slot (a path under "/upload/").
struct UploadSlotReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;  // e.g. a Location for a redirect
  // A slow upload host: the body is read in pieces of 64 KiB this far apart.
  std::chrono::milliseconds read_delay{0};
  // A cut upload: the connection is closed once this many body bytes arrived.
  std::optional<std::uint64_t> cut_after;
};

// What arrived at an upload slot: its size and digest, and the body itself while it is small.
struct RecordedUpload {
  static constexpr std::uint64_t kKeptBody = 8 << 20;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t bytes = 0;
  std::string sha256;     // hex, once complete
  bool complete = false;  // the whole announced body arrived
  std::string body;       // once complete, when at most kKeptBody bytes; else empty
};

class FakeCloudBackend {
 public:
  FakeCloudBackend(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  ~FakeCloudBackend();
  FakeCloudBackend(const FakeCloudBackend&) = delete;
  FakeCloudBackend& operator=(const FakeCloudBackend&) = delete;

  std::string base_url() const;

  // Replies for the next calls of `path` (query ignored), one per call, in order; afterwards the
  // route's own behaviour applies again.
  void script(const std::string& path, std::vector<ScriptedReply> replies);
  // A cloud function whose answer to a signed request is computed from the request ("qiv-proxy"
  // answering "judge" and "discover" by body), used when no scripted reply is pending. Under
  // "/rest/v1/" too it answers signed requests only; elsewhere (a storage path) every request.
  // Called under the fake's lock: it must not call back into the fake.
  void respond(const std::string& path,
               std::function<ScriptedReply(const RecordedRequest&)> responder);
  // Sends every reply held so far.
  void release_held();
  // Number of requests currently waiting in a hold.
  int held() const;

  // Registers a refresh token the token endpoint accepts once (it rotates on use).
  void add_refresh_token(const std::string& token);
  // Whether the token endpoint still accepts `token`.
  bool refresh_token_valid(const std::string& token) const;
  // The e-mail login code for the PKCE challenge of the last /otp request; the pkce grant
  // accepts it once with the matching verifier.
  std::string issue_email_code();
  // A WeChat code the "wechat-login" exchange accepts once.
  std::string issue_wechat_code();
  // Lifetime of the access tokens issued from now on (may be negative: already expired).
  void set_access_ttl(std::chrono::seconds ttl);
  // The user the issued tokens belong to.
  void set_user(std::string id, std::string email);

  // Every token and code handed out so far: tests search logs and folders for them.
  std::vector<std::string> secrets() const;
  std::vector<RecordedRequest> requests() const;
  // Requests whose path ends with `suffix` (e.g. "/auth/v1/token").
  std::vector<RecordedRequest> requests_to(const std::string& suffix) const;
  // Waits until at least `n` requests were received or held (generous bound); false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::seconds bound = std::chrono::seconds(30)) const;
  bool wait_for_held(int n, std::chrono::seconds bound = std::chrono::seconds(30)) const;

  // Jobs the "generate-proxy" function was asked to create: the distinct `idempotency_key`s of
  // its submissions (bodies without an `action`), so a resent submission counts once.
  std::size_t submitted_jobs() const;

  // The most recent access token issued.
  std::string last_access_token() const;
  std::string last_refresh_token() const;

  // Upload slots. Without a script an upload is answered 200 with no body; one that carries an
  // account header ("authorization", "apikey") is refused with 403.
  std::string upload_url(const std::string& name) const;
  void script_upload(const std::string& name, std::vector<UploadSlotReply> replies);
  std::vector<RecordedUpload> uploads() const;
  // Waits until some upload has received at least `bytes` body bytes; false on time-out.
  bool wait_for_upload_bytes(std::uint64_t bytes,
                             std::chrono::seconds bound = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A JWT-shaped token (header.payload.signature, base64url without padding) whose payload is
// `payload_json`.
std::string make_jwt(const std::string& payload_json);

}  // namespace qv::test
