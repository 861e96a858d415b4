/*
 * Builds both kinds of POST from one common request setup, sends them through one function and
 * turns the client's result into a reply or a failure tagged with its stage. Each entry point adds
 * only its own payload, so address, key, redirects and limits are the same for both. The status is
 * passed on without being judged here.
 */
#include "providers/openai/openai_http.h"

#include <limits>

#include "net/http_request.h"

namespace qv::providers::openai {

namespace {

net::HttpRequest request_of(const PostOptions& options) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = options.url;
  r.header("Authorization", "Bearer " + options.bearer_key, true);
  r.https_only = !options.allow_http;
  // The key goes with every hop the same host answers: never over plain http.
  r.redirects = net::Redirects::kToHttps;
  r.keep_post_on_redirect = true;
  r.timeout = options.timeout;
  // The whole-exchange limit bounds connecting and stalls alike.
  r.connect_timeout = std::chrono::milliseconds(0);
  r.stall_timeout = std::chrono::seconds(0);
  r.max_body_bytes = std::numeric_limits<std::size_t>::max();
  r.own_connection = true;
  return r;
}

// Blocks until the exchange ends. A refused connection leaves the status at 0 and gives kSend; a
// body that breaks off after a 200 gives kRead.
PostResult perform(net::HttpRequest request) {
  auto reply = net::send_http_request_blocking(std::move(request));
  if (reply) return PostReply{reply->status, std::move(reply->body)};
  auto& e = reply.error();
  // A status line came: the reply began and its body broke off.
  const auto stage = e.reached == net::HttpReached::kNothing ? PostFailure::Stage::kBuild
                     : e.status != 0                         ? PostFailure::Stage::kRead
                                                             : PostFailure::Stage::kSend;
  return std::unexpected(PostFailure{stage, std::move(e.detail)});
}

}  // namespace

PostResult post_json(const PostOptions& options, std::string_view json_body) {
  auto r = request_of(options);
  r.json_body(std::string(json_body));
  return perform(std::move(r));
}

PostResult post_form(const PostOptions& options, const std::vector<FormPart>& parts) {
  auto r = request_of(options);
  for (const auto& p : parts) {
    // A text part has neither file name nor content type; both then go to the client as empty
    // strings.
    r.multipart.push_back({.name = p.name,
                           .data = p.data,
                           .file = {},
                           .filename = p.file_name.value_or(""),
                           .content_type = p.content_type.value_or("")});
  }
  return perform(std::move(r));
}

}  // namespace qv::providers::openai
