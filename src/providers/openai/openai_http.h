// The two POSTs the images API needs (a JSON body, a multipart form), on the shared HTTP
// client: blocking, redirects followed over https only (a POST stays a POST), the proxy from the
// standard variables, no limit on the reply's size. Meant for the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::providers::openai {

struct PostOptions {
  std::string url;
  // Sent as "Authorization: Bearer <key>"; never logged.
  std::string bearer_key;
  // Limit of the whole exchange, upload and download included.
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  // Plain http for the first request; redirects are always https only.
  bool allow_http = false;
};

struct FormPart {
  std::string name;
  std::string data;
  // A file part has a file name and a content type; a text part has neither.
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct PostReply {
  long status = 0;
  std::string body;
};

// Where an exchange failed, so that the caller can say which step it was.
struct PostFailure {
  enum class Stage {
    kBuild,  // the request could not be put together
    kSend,   // no reply: connection, TLS, time-out before the status line
    kRead,   // the reply began but its body could not be read whole
  };
  Stage stage;
  std::string text;
};

using PostResult = std::expected<PostReply, PostFailure>;

PostResult post_json(const PostOptions& options, std::string_view json_body);
PostResult post_form(const PostOptions& options, const std::vector<FormPart>& parts);

}  // namespace qv::providers::openai
