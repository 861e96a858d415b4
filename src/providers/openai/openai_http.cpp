#include "providers/openai/openai_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "support/const_text.h"
#include "support/version.h"

namespace qv::codex::openai_api {

namespace {

constexpr auto kUserAgent = "Quorvelle/" + text::ConstText(kVersion);

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

using Handle = std::unique_ptr<CURL, CurlDeleter>;

std::unexpected<PostFailure> failure(PostFailure::Stage stage, std::string text) {
  return std::unexpected(PostFailure{stage, std::move(text)});
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A handle with everything but the body set; the header list must outlive the transfer.
std::expected<Handle, PostFailure> prepare(const PostOptions& options, std::string& body,
                                           std::unique_ptr<curl_slist, SlistDeleter>& headers,
                                           char* error_text) {
  ensure_curl_global();
  Handle handle(curl_easy_init());
  if (!handle) return failure(PostFailure::Stage::kBuild, "curl_easy_init failed");
  CURL* h = handle.get();
  const std::string auth = "Authorization: Bearer " + options.bearer_key;
  for (const char* line : {auth.c_str(), "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (!next) return failure(PostFailure::Stage::kBuild, "out of memory");
    headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.allow_http ? "http,https" : "https");
  // The key goes with every hop the same host answers: never over plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  return handle;
}

// `body` is where the handle writes the reply.
PostResult perform(CURL* h, std::string& body, const char* error_text) {
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return PostReply{status, std::move(body)};
  std::string text = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
  // A status line came: the reply began and its body broke off.
  return failure(status != 0 ? PostFailure::Stage::kRead : PostFailure::Stage::kSend,
                 std::move(text));
}

}  // namespace

PostResult post_json(const PostOptions& options, std::string_view json_body) {
  std::string body;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_text[CURL_ERROR_SIZE] = {0};
  auto handle = prepare(options, body, headers, error_text);
  if (!handle) return std::unexpected(std::move(handle).error());
  curl_slist* next = curl_slist_append(headers.get(), "Content-Type: application/json");
  if (!next) return failure(PostFailure::Stage::kBuild, "out of memory");
  headers.release();
  headers.reset(next);
  CURL* h = handle->get();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.data());
  return perform(h, body, error_text);
}

PostResult post_form(const PostOptions& options, const std::vector<FormPart>& parts) {
  std::string body;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_text[CURL_ERROR_SIZE] = {0};
  auto handle = prepare(options, body, headers, error_text);
  if (!handle) return std::unexpected(std::move(handle).error());
  CURL* h = handle->get();
  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(h));
  if (!form) return failure(PostFailure::Stage::kBuild, "curl_mime_init failed");
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    CURLcode rc = part ? curl_mime_name(part, p.name.c_str()) : CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = curl_mime_data(part, p.data.data(), p.data.size());
    if (rc == CURLE_OK && p.file_name) rc = curl_mime_filename(part, p.file_name->c_str());
    if (rc == CURLE_OK && p.content_type) rc = curl_mime_type(part, p.content_type->c_str());
    if (rc != CURLE_OK) {
      return failure(PostFailure::Stage::kBuild, "part " + p.name + ": " + curl_easy_strerror(rc));
    }
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  return perform(h, body, error_text);
}

}  // namespace qv::codex::openai_api
