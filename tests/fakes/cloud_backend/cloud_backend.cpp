/*
 * Plays the cloud over HTTPS for tests: login, token refresh, functions and upload slots. answer()
 * hands /upload/ paths to serve_upload(); it records any other request, then takes the next
 * scripted reply for its path, waiting if that reply is held, or falls back to builtin(), where
 * the login routes, the bearer check and the responders are. Server coroutines and test threads
 * share the state in Impl under one mutex, and a condition variable wakes the wait methods as
 * requests, holds and upload bytes are recorded.
 */
#include "fakes/cloud_backend/cloud_backend.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/loopback_server.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

namespace {

// Collects bits in `acc` and emits a character for every 6, without '=' padding. Old bits shifted
// out of the 32-bit `acc` do no harm, as only the lowest ones are still read. "M" (77) gives 77 >>
// 2 = 19, 'T', and its last two bits give 16, 'Q': "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right to make a last character.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// Two characters per byte: 12 bytes give 24.
std::string random_hex(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The PKCE S256 form of a verifier: its 32 digest bytes become 43 base64url characters.
std::string s256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The third part is a constant and not computed, so only the payload tells two tokens apart.
std::string make_jwt(const std::string& payload_json) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload_json) + "." +
         base64url("signature");
}

struct FakeCloudBackend::Impl {
  explicit Impl(const LoopbackOptions& options) : server(options) {}
  // First, so that it outlives the timers below; serving starts once all else is made.
  LoopbackServer server;

  // Guards the fields below, the upload ones included. It is released before every co_await, since
  // a coroutine that slept with it would block the server and the test.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<ScriptedReply>> scripts;
  std::map<std::string, std::function<ScriptedReply(const RecordedRequest&)>> responders;
  std::vector<RecordedRequest> requests;
  // One timer per waiting request; release_held() empties the list and resets `held` with it.
  std::list<std::shared_ptr<asio::steady_timer>> holds;
  int held = 0;

  std::set<std::string> refresh_tokens;
  std::map<std::string, std::int64_t> access_tokens;  // token -> exp
  std::map<std::string, std::string> email_codes;     // code -> challenge
  std::set<std::string> wechat_codes;
  // Set by the otp route and tied to the next code from issue_email_code().
  std::string last_challenge;
  std::chrono::seconds ttl{3600};
  std::string user_id = "user-1";
  std::string email = "someone@example.com";
  std::vector<std::string> secrets;
  std::string last_access, last_refresh;
  int counter = 0;

  // Under `mu`.
  json issue_tokens() {
    // A zero or negative ttl gives a token that has already expired, which the bearer check
    // answers with 401.
    const std::int64_t exp = now_s() + ttl.count();
    // Tokens issued in the same second share exp and sub; the rising counter keeps their text, and
    // so their key in access_tokens, distinct.
    std::string access = make_jwt(json{{"exp", exp}, {"sub", user_id}, {"n", ++counter}}.dump());
    std::string refresh = "rt-" + random_hex(12);
    access_tokens[access] = exp;
    refresh_tokens.insert(refresh);
    secrets.push_back(access);
    secrets.push_back(refresh);
    last_access = access;
    last_refresh = refresh;
    return json{{"access_token", access},
                {"token_type", "bearer"},
                {"expires_in", ttl.count()},
                {"expires_at", exp},
                {"refresh_token", refresh},
                {"user",
                 {{"id", user_id},
                  {"email", email},
                  {"user_metadata", {{"nickname", "Tester"}, {"avatar_url", nullptr}}}}}};
  }

  static ScriptedReply reply(int status, json body) {
    return ScriptedReply{.status = status, .body = body.dump()};
  }

  // The route's own behaviour. Under `mu`.
  ScriptedReply builtin(const RecordedRequest& r) {
    // A body that is not JSON is discarded rather than thrown on; the is_object() checks below
    // then read its fields as empty.
    json body = json::parse(r.body, nullptr, false);
    const auto query_at = r.target.find('?');
    const std::string query = query_at == std::string::npos ? "" : r.target.substr(query_at + 1);
    if (r.path.ends_with("/auth/v1/token")) {
      // The query is compared whole, so an extra parameter leads to "unsupported grant".
      if (query == "grant_type=refresh_token") {
        const std::string token = body.is_object() ? body.value("refresh_token", "") : "";
        // The erase is both check and use: a refresh token works once, and a second try gets 400.
        // The reply carries its successor.
        if (refresh_tokens.erase(token) == 0) {
          return reply(400, {{"error_code", "refresh_token_not_found"},
                             {"msg", "Invalid Refresh Token: Refresh Token Not Found"}});
        }
        return reply(200, issue_tokens());
      }
      if (query == "grant_type=pkce") {
        const std::string code = body.is_object() ? body.value("auth_code", "") : "";
        const std::string verifier = body.is_object() ? body.value("code_verifier", "") : "";
        auto it = email_codes.find(code);
        if (it == email_codes.end()) {
          return reply(404,
                       {{"error_code", "flow_state_not_found"}, {"msg", "invalid flow state"}});
        }
        // Compared before the erase, which invalidates `it`. The code is spent even when the
        // verifier is wrong, so a retry with the right one gets 404.
        const bool matches = s256(verifier) == it->second;
        email_codes.erase(it);
        if (!matches) return reply(400, {{"error_code", "bad_code_verifier"}});
        return reply(200, issue_tokens());
      }
      return reply(400, {{"msg", "unsupported grant"}});
    }
    if (r.path.ends_with("/auth/v1/otp")) {
      if (body.is_object()) last_challenge = body.value("code_challenge", "");
      return reply(200, json::object());
    }
    // Has to come before the general functions branch, which would demand a bearer token from a
    // client that is only now logging in.
    if (r.path.ends_with("/functions/v1/wechat-login")) {
      if (r.method == "GET") {
        const auto at = query.find("state=");
        // Takes everything after "state=" to the end of the query, so state must be the last
        // parameter.
        const std::string state = at == std::string::npos ? "" : query.substr(at + 6);
        return reply(200, {{"qrconnect_url",
                            "https://open.weixin.example/connect/qrconnect?state=" + state}});
      }
      const std::string code = body.is_object() ? body.value("code", "") : "";
      if (wechat_codes.erase(code) == 0) {
        return reply(400, {{"error", {{"message", "微信授权码无效"}}}});
      }
      return reply(200, issue_tokens());
    }
    if (r.path.find("/functions/v1/") != std::string::npos ||
        r.path.find("/rest/v1/") != std::string::npos) {
      auto auth = r.headers.find("authorization");
      const std::string token = auth != r.headers.end() && auth->second.starts_with("Bearer ")
                                    ? auth->second.substr(7)
                                    : "";
      auto it = access_tokens.find(token);
      // Checked before the responders, so a responder on these paths sees only requests with a
      // live token. A scripted reply is chosen in answer() and skips this check.
      if (it == access_tokens.end() || it->second <= now_s()) {
        return reply(401, {{"msg", "Invalid JWT"}});
      }
      // Runs with `mu` held: a responder that calls a backend method which locks it would
      // deadlock. base_url() and upload_url() don't lock.
      if (auto responder = responders.find(r.path); responder != responders.end()) {
        return responder->second(r);
      }
      return reply(200, {{"ok", true}});
    }
    // A public path (a storage host beside the functions) a test answers itself.
    if (auto responder = responders.find(r.path); responder != responders.end()) {
      return responder->second(r);
    }
    return ScriptedReply{.status = 404, .body = "not found", .content_type = "text/plain"};
  }

  std::map<std::string, std::deque<UploadSlotReply>> upload_scripts;
  std::vector<RecordedUpload> uploads;

  // One upload to a slot, its body read piece by piece so that large bodies are never held.
  asio::awaitable<After> serve_upload(LoopbackConnection& conn, LoopbackConnection::Head& head) {
    // Takes over the parsed head and reads on into a buffer supplied by the loop below.
    http::request_parser<http::buffer_body> p{std::move(head)};
    const auto& req = p.get();
    RecordedUpload record;
    record.method = std::string(req.method_string());
    record.path = std::string(req.target()).substr(0, req.target().find('?'));
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Stored in lower case, so lookups need only one spelling. If a header repeats, its last
      // value stays.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.headers[name] = std::string(f.value());
    }
    UploadSlotReply chosen;
    // Upload hosts are not the account's: a client that sends its credentials there is wrong.
    if (record.headers.contains("authorization") || record.headers.contains("apikey")) {
      chosen = UploadSlotReply{.status = 403, .body = "account header sent to an upload host"};
    }
    std::size_t at = 0;
    {
      std::lock_guard lock(mu);
      // Scripts are keyed by the bare name: "/upload/r1-in-2" looks up "r1-in-2".
      auto it = upload_scripts.find(record.path.substr(std::string_view("/upload/").size()));
      // The 403 marks the refusal above; such an upload leaves the scripted replies queued for the
      // next one.
      if (chosen.status != 403 && it != upload_scripts.end() && !it->second.empty()) {
        chosen = it->second.front();
        it->second.pop_front();
      }
      // An index, not a reference: other uploads may grow the vector while this one waits. Entries
      // are never removed, so the index stays good.
      at = uploads.size();
      uploads.push_back(record);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<char> piece(64 * 1024);
    std::uint64_t received = 0;
    std::string kept;
    beast::error_code ec;
    asio::steady_timer pause(server.executor());
    while (!p.is_done()) {
      // The buffer is offered afresh each round. After the read, size holds the room left over:
      // 65536 - 61440 left = 4096 bytes received.
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      ec = co_await conn.read(p);
      // Only says that the piece is full; the next round supplies room again.
      if (ec == http::error::need_buffer) ec = {};
      // The record stays, with the bytes counted so far and not marked complete.
      if (ec) co_return After::kDrop;
      const std::size_t n = piece.size() - p.get().body().size;
      EVP_DigestUpdate(sha.get(), piece.data(), n);
      received += n;
      // Small bodies are kept whole. Once the count passes the limit the copy is dropped for good,
      // as `received` only grows; digest and count go on.
      if (received <= RecordedUpload::kKeptBody) {
        kept.append(piece.data(), n);
      } else {
        kept.clear();
      }
      {
        std::lock_guard lock(mu);
        uploads[at].bytes = received;
      }
      // After each piece, so wait_for_upload_bytes() can catch an upload midway.
      cv.notify_all();
      // Tested once per piece, so the cut can fall late: with full 64 KiB pieces, cut_after =
      // 100000 passes at 65536 and cuts at 131072.
      if (chosen.cut_after && received >= *chosen.cut_after) co_return conn.cut();
      if (chosen.read_delay.count() > 0) {
        pause.expires_after(chosen.read_delay);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // A body small enough to come with the head never enters the loop: cut it here all the same.
    if (chosen.cut_after && received >= *chosen.cut_after) co_return conn.cut();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 15]);
    }
    {
      // The record is completed before the reply goes out, so a client that has its answer finds
      // the upload in uploads() with digest and body.
      std::lock_guard lock(mu);
      uploads[at].sha256 = hex;
      uploads[at].complete = true;
      uploads[at].body = std::move(kept);
    }
    cv.notify_all();
    http::response<http::string_body> res{static_cast<http::status>(chosen.status), req.version()};
    for (const auto& [name, value] : chosen.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = chosen.body;
    res.prepare_payload();
    co_return co_await conn.reply(res);
  }

  asio::awaitable<After> answer(LoopbackConnection& conn, LoopbackConnection::Head& head) {
    // Decided on the head alone, before read_rest() would bring the whole body into memory.
    if (head.get().target().starts_with("/upload/")) co_return co_await serve_upload(conn, head);
    auto whole = co_await conn.read_rest(head);
    if (!whole) co_return After::kDrop;
    http::request<http::string_body>& req = *whole;
    beast::error_code ec;
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    ScriptedReply chosen;
    bool scripted = false;
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(mu);
      // Recorded before any hold, so wait_for_requests() also counts requests still waiting.
      requests.push_back(r);
      // Each scripted reply serves one request; once the queue is empty the path goes back to
      // builtin().
      if (auto it = scripts.find(r.path); it != scripts.end() && !it->second.empty()) {
        chosen = it->second.front();
        it->second.pop_front();
        scripted = true;
      }
      if (scripted && chosen.hold) {
        // Never expires by itself: only the cancel in release_held() ends the wait.
        hold = std::make_shared<asio::steady_timer>(server.executor(),
                                                    asio::steady_timer::time_point::max());
        holds.push_back(hold);
        ++held;
      }
    }
    cv.notify_all();
    if (hold) {
      // The cancel arrives as an error code in `ec`, which is ignored, instead of an exception
      // that would end the coroutine.
      co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    {
      std::lock_guard lock(mu);
      // Worked out after the hold, so a held request is judged by the tokens and codes valid at
      // its release, not at its arrival.
      if (!scripted || chosen.builtin) chosen = builtin(r);
    }
    if (chosen.cut) {
      // Promises 100 bytes but sends one, so the client has a good status line and then a body
      // that breaks off.
      static constexpr std::string_view kCut =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
      co_await conn.write_raw(kCut);
      co_return conn.cut();
    }
    http::response<http::string_body> res{static_cast<http::status>(chosen.status), req.version()};
    res.set(http::field::content_type, chosen.content_type);
    // Comes after the content type, so a scripted header of that name replaces it.
    for (const auto& [name, value] : chosen.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = chosen.body;
    res.prepare_payload();
    co_return co_await conn.reply(res);
  }
};

FakeCloudBackend::FakeCloudBackend(const std::filesystem::path& cert_file,
                                   const std::filesystem::path& key_file)
    : impl_(std::make_unique<Impl>(LoopbackOptions{.cert_file = cert_file, .key_file = key_file})) {
  // Started only once Impl is complete. The handler keeps a plain pointer to it, which is why the
  // destructor stops the server before impl_ goes away.
  impl_->server.start(
      [impl = impl_.get()](LoopbackConnection& conn, LoopbackConnection::Head& head) {
        return impl->answer(conn, head);
      });
}

FakeCloudBackend::~FakeCloudBackend() { impl_->server.stop(); }

std::string FakeCloudBackend::base_url() const { return impl_->server.base_url(); }

void FakeCloudBackend::respond(const std::string& path,
                               std::function<ScriptedReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(impl_->mu);
  // One responder per exact path, without the query; a later one replaces it. Scripted replies for
  // the path go first.
  impl_->responders[path] = std::move(responder);
}

void FakeCloudBackend::script(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[path];
  // Added behind replies still queued from earlier calls.
  for (auto& r : replies) q.push_back(std::move(r));
}

void FakeCloudBackend::release_held() {
  std::list<std::shared_ptr<asio::steady_timer>> holds;
  {
    std::lock_guard lock(impl_->mu);
    // Takes the present holds out under the lock; a request held after this waits for the next
    // release.
    holds.swap(impl_->holds);
    impl_->held = 0;
  }
  // Timers are not safe to use from several threads, so the cancel runs on the executor they
  // belong to. The moved list keeps them alive until then.
  asio::post(impl_->server.executor(), [holds = std::move(holds)] {
    for (auto& h : holds) h->cancel();
  });
}

int FakeCloudBackend::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

void FakeCloudBackend::add_refresh_token(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_tokens.insert(token);
  impl_->secrets.push_back(token);
}

bool FakeCloudBackend::refresh_token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  return impl_->refresh_tokens.contains(token);
}

std::string FakeCloudBackend::issue_email_code() {
  std::lock_guard lock(impl_->mu);
  std::string code = "ec-" + random_hex(8);
  // Ties the code to the latest challenge, so call this after the client has posted to the otp
  // route.
  impl_->email_codes[code] = impl_->last_challenge;
  impl_->secrets.push_back(code);
  return code;
}

std::string FakeCloudBackend::issue_wechat_code() {
  std::lock_guard lock(impl_->mu);
  std::string code = "wc-" + random_hex(8);
  impl_->wechat_codes.insert(code);
  impl_->secrets.push_back(code);
  return code;
}

void FakeCloudBackend::set_access_ttl(std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->mu);
  // Affects tokens issued from now on; earlier ones keep their expiry.
  impl_->ttl = ttl;
}

void FakeCloudBackend::set_user(std::string id, std::string email) {
  std::lock_guard lock(impl_->mu);
  impl_->user_id = std::move(id);
  impl_->email = std::move(email);
}

std::vector<std::string> FakeCloudBackend::secrets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->secrets;
}

std::vector<RecordedRequest> FakeCloudBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeCloudBackend::requests_to(const std::string& suffix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    // requests() returned a copy, so moving out of it leaves the log intact.
    if (r.path.ends_with(suffix)) out.push_back(std::move(r));
  }
  return out;
}

bool FakeCloudBackend::wait_for_requests(std::size_t n, std::chrono::seconds bound) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests to all paths except /upload/, which are logged apart. False when the time runs
  // out first.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

bool FakeCloudBackend::wait_for_held(int n, std::chrono::seconds bound) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests waiting now, as a release sets the number back to zero.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->held >= n; });
}

// Counts distinct idempotency keys among bodies without an action, so a retry is not a second job:
// keys a, a, b give 2. Submissions without a key count as one together.
std::size_t FakeCloudBackend::submitted_jobs() const {
  std::set<std::string> keys;
  for (const auto& r : requests_to("/functions/v1/generate-proxy")) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && !body.contains("action"))
      keys.insert(body.value("idempotency_key", ""));
  }
  return keys.size();
}

std::string FakeCloudBackend::last_access_token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_access;
}

std::string FakeCloudBackend::last_refresh_token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_refresh;
}

std::string FakeCloudBackend::upload_url(const std::string& name) const {
  return base_url() + "/upload/" + name;
}

void FakeCloudBackend::script_upload(const std::string& name,
                                     std::vector<UploadSlotReply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->upload_scripts[name];
  // With no reply queued for a name, an upload gets the default UploadSlotReply.
  for (auto& r : replies) q.push_back(std::move(r));
}

std::vector<RecordedUpload> FakeCloudBackend::uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

bool FakeCloudBackend::wait_for_upload_bytes(std::uint64_t bytes,
                                             std::chrono::seconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] {
    // One upload must reach the number alone: two of 40 bytes don't satisfy 60. Uploads that were
    // cut or dropped count as well.
    return std::ranges::any_of(impl_->uploads,
                               [&](const RecordedUpload& u) { return u.bytes >= bytes; });
  });
}

}  // namespace qv::test
