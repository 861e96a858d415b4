#include "comfy/comfy_http.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "core/comfy/readiness.h"
#include "net/http_request.h"
#include "net/whatwg_url.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::comfy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

AppError no_connection(std::string_view why) {
  return other_error(std::string(kNoConnectionPrefix) + std::string(why));
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string path;  // path and query
  std::string host_header;
};

Result<Target> target_of(std::string_view url_text) {
  auto url = net::parse_whatwg_url(url_text);
  if (!url || url->scheme != "http" || !url->host || url->host->empty()) {
    return fail(no_connection("invalid URL " + std::string(url_text)));
  }
  Target t;
  t.host = *url->host;
  if (t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::to_string(url->port.value_or(80));
  t.path = url->pathname() + (url->query ? "?" + *url->query : "");
  t.host_header = *url->host + (url->port ? ":" + t.port : "");
  return t;
}

}  // namespace

Result<ComfyHttpReply> ComfyHttpClient::send(const ComfyHttpRequest& request) const {
  return collect(request, nullptr);
}

Result<std::optional<ComfyHttpReply>> ComfyHttpClient::send_if_reachable(
    const ComfyHttpRequest& request) const {
  bool unreachable = false;
  auto reply = collect(request, &unreachable);
  if (unreachable) return std::optional<ComfyHttpReply>();
  if (!reply) return fail(std::move(reply.error()));
  return std::optional<ComfyHttpReply>(std::move(*reply));
}

Result<ComfyHttpReply> ComfyHttpClient::collect(const ComfyHttpRequest& request,
                                                bool* unreachable) const {
  std::string body;
  auto reply = QV_TRY(exchange(
      request,
      [&](std::string_view chunk) -> Result<void> {
        if (body.size() + chunk.size() > limits_.max_body)
          return fail(other_error(kUnreadableReplyText));
        body.append(chunk);
        return {};
      },
      unreachable));
  reply.body = std::move(body);
  return reply;
}

Result<ComfyHttpReply> ComfyHttpClient::send_streamed(
    const ComfyHttpRequest& request,
    const std::function<Result<void>(std::string_view chunk)>& on_chunk) const {
  return exchange(request, on_chunk, nullptr);
}

Result<ComfyHttpReply> ComfyHttpClient::exchange(
    const ComfyHttpRequest& request,
    const std::function<Result<void>(std::string_view chunk)>& on_chunk, bool* unreachable) const {
  const auto target = QV_TRY(target_of(request.url));
  asio::io_context io;
  beast::tcp_stream stream(io);
  const auto deadline = std::chrono::steady_clock::now() + limits_.request;
  beast::error_code failure;
  std::optional<AppError> sink_error;
  bool head_read = false;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  beast::flat_buffer buffer;
  std::array<char, 64 * 1024> piece;
  http::request<http::string_body> req{http::string_to_verb(request.method), target.path, 11};
  req.set(http::field::host, target.host_header);
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  if (!request.body.empty() || request.method == "POST") {
    if (!request.content_type.empty()) req.set(http::field::content_type, request.content_type);
    req.body() = request.body;
    req.prepare_payload();
  }

  // Reads the body piece by piece into `piece`, handing each to the sink.
  std::function<void()> read_more = [&] {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::async_read_some(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return void(failure = ec);
      const std::size_t got = piece.size() - parser.get().body().size;
      if (got > 0) {
        if (auto r = on_chunk(std::string_view(piece.data(), got)); !r) {
          sink_error = r.error();
          return;
        }
      }
      if (!parser.is_done()) read_more();
    });
  };
  tcp::resolver resolver(io);
  bool connected = false;
  resolver.async_resolve(target.host, target.port, [&](beast::error_code ec, auto endpoints) {
    if (ec) return void(failure = ec);
    stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + limits_.connect));
    stream.async_connect(endpoints, [&](beast::error_code ec, const auto&) {
      if (ec) return void(failure = ec);
      connected = true;
      stream.expires_at(deadline);
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
          if (ec) return void(failure = ec);
          head_read = true;
          if (!parser.is_done()) read_more();
        });
      });
    });
  });
  io.run();
  if (unreachable) *unreachable = !connected;
  if (!head_read) {
    const auto text =
        failure == beast::error::timeout ? std::string("operation timed out") : failure.message();
    return fail(no_connection(text));
  }
  if (sink_error) return fail(std::move(*sink_error));
  if (failure) return fail(other_error(kUnreadableReplyText));
  return ComfyHttpReply{.status = parser.get().result_int(), .body = {}};
}

Result<ComfyHttpClient> build_comfy_http_client(ComfyHttpLimits limits) {
  return ComfyHttpClient(limits);
}

std::string comfy_reason_phrase(unsigned status) {
  return std::string(net::reason_phrase(static_cast<long>(status)));
}

Result<nlohmann::json> send_comfy_request(const ComfyHttpClient& client,
                                          const ComfyHttpRequest& request) {
  const auto reply = QV_TRY(client.send(request));
  auto value = json::parse_json(reply.body);
  if (!value) return fail(other_error(kUnreadableReplyText));
  if (reply.status < 200 || reply.status > 299) {
    const auto text = json::write_compact(*value).value_or(std::string());
    return fail(other_error("ComfyUI 请求失败（" + std::to_string(reply.status) + " " +
                            comfy_reason_phrase(reply.status) + "）：" +
                            std::string(text::truncate_scalars(text, 1500))));
  }
  return std::move(*value);
}

Result<void> check_h3_workflow_nodes(const ComfyHttpClient& client, std::string_view endpoint) {
  const auto catalogue =
      QV_TRY(send_comfy_request(client, {.url = std::string(endpoint) + "/object_info"}));
  return core::comfy::check_h3_catalogue(catalogue);
}

}  // namespace qv::comfy
