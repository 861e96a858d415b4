/*
 * Answers each request by its target: stored files, redirect chains, bare statuses, and bodies
 * that break off early. The handler runs as a coroutine on the server's thread while a test calls
 * the setters and getters from its own, so one mutex guards the tables and the log. Each request
 * is logged before it is answered, unknown targets included.
 */
#include "fakes/image_host/image_host.h"

#include <fmt/format.h>

namespace qv::test {

namespace http = boost::beast::http;

// The handler uses the tables through `this`. `server_` is the last member, so they are all built
// before it can start.
ImageHost::ImageHost() : server_(LoopbackOptions{}) {
  server_.start(
      [this](LoopbackConnection& c, LoopbackConnection::Head& head) { return handle(c, head); });
}

ImageHost::~ImageHost() { server_.stop(); }

void ImageHost::set_public_base(std::string base) {
  std::lock_guard lock(mu_);
  public_base_ = std::move(base);
}

void ImageHost::serve(const std::string& name, std::string content_type, std::string body) {
  std::lock_guard lock(mu_);
  files_[name] = {std::move(content_type), std::move(body)};
}

std::vector<std::vector<std::pair<std::string, std::string>>> ImageHost::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ImageHost::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

boost::asio::awaitable<After> ImageHost::handle(LoopbackConnection& c,
                                                LoopbackConnection::Head& head) {
  const auto& req = head.get();
  const std::string target(req.target());
  std::string base;
  std::pair<std::string, std::string> file;
  bool found = false;
  {
    // The lock ends with this block, before the first co_await: a coroutine suspended with it held
    // would block the test and other requests. So the base and the file are copied out.
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req)
      headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    requests_.push_back(std::move(headers));
    paths_.push_back(target);
    base = public_base_;
    if (target.starts_with("/file/")) {
      // "/file/a.png?x=1" has its '?' at 11, so 5 characters are taken: "a.png". Without a query,
      // npos - 6 is still far past the end and the whole rest is the name.
      const std::string name = target.substr(6, target.find('?') - 6);
      if (auto it = files_.find(name); it != files_.end()) {
        file = it->second;
        found = true;
      }
    }
  }
  // An empty content type or location leaves that header out. prepare_payload() sets
  // Content-Length from the body, so it must come after the body is filled.
  auto reply = [&](http::status status, std::string content_type, std::string body,
                   std::string location = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    if (!content_type.empty()) res->set(http::field::content_type, content_type);
    if (!location.empty()) res->set(http::field::location, location);
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(false);
    return res;
  };
  if (target.starts_with("/file/")) {
    auto res = found ? reply(http::status::ok, file.first, file.second)
                     : reply(http::status::not_found, "text/plain", "missing");
    co_return co_await c.reply(*res);
  }
  if (target.starts_with("/redirect/")) {
    const std::string rest = target.substr(10);
    const auto slash = rest.find('/');
    const int n = std::stoi(rest.substr(0, slash));
    const std::string name = rest.substr(slash + 1, rest.find('?') - slash - 1);
    // "/redirect/2/a.png" leads to "/redirect/1/a.png" and that to "/file/a.png", two redirects in
    // all. A query is dropped on the way.
    const std::string next = n <= 1 ? fmt::format("{}/file/{}", base, name)
                                    : fmt::format("{}/redirect/{}/{}", base, n - 1, name);
    auto res = reply(http::status::found, "", "", next);
    co_return co_await c.reply(*res);
  }
  if (target.starts_with("/redirect-to?")) {
    auto res = reply(http::status::found, "", "", target.substr(13));
    co_return co_await c.reply(*res);
  }
  if (target == "/declared-huge") {
    // Written raw because prepare_payload() would announce the real length, and here the header
    // must promise more than is sent.
    co_await c.write_raw(
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 52428801\r\n\r\n"
        "\x89PNG\r\n\x1a\n");
    co_return c.cut();
  }
  if (target == "/cut") {
    co_await c.write_raw(
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: "
        "100000\r\n\r\n\x89PNG\r\n\x1a\n12");
    co_return c.cut();
  }
  if (target.starts_with("/status/")) {
    const int code = std::stoi(target.substr(8));
    auto res = reply(static_cast<http::status>(code), "text/plain", "");
    co_return co_await c.reply(*res);
  }
  auto res = reply(http::status::not_found, "text/plain", "missing");
  co_return co_await c.reply(*res);
}

}  // namespace qv::test
