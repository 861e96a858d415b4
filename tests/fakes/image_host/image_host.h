// A loopback picture host for the collect downloads: pictures, redirect chains (to itself under
// a public-looking name, or to a private address), declared and real oversized bodies, cut and
// slow bodies, HTML, SVG under several types, and the headers of every request it received.
//
// Paths: /file/<name>         a served file (serve()), with its content type
//        /redirect/<n>/<name> n redirects (302 Found) through /redirect/<n-1>/<name> under
//                             `public_base`, then /file/<name>
//        /redirect-to?<url>   one 302 to <url> as it is
//        /declared-huge       Content-Length 52428801, the first 8 bytes, then a cut
//        /cut                 Content-Length 100000, 10 bytes, then the connection is cut
//        /status/<code>       that status, empty body
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/loopback_server.h"

namespace qv::test {

class ImageHost {
 public:
  ImageHost();
  ~ImageHost();

  // The base the redirects name ("http://img.example.test" by default): the client under test
  // resolves it to a public address that the test maps to this host's port.
  void set_public_base(std::string base);
  void serve(const std::string& name, std::string content_type, std::string body);

  unsigned short port() const { return server_.port(); }
  // The headers of each request received, in arrival order, names as sent.
  std::vector<std::vector<std::pair<std::string, std::string>>> requests() const;
  std::vector<std::string> paths() const;

 private:
  boost::asio::awaitable<After> handle(LoopbackConnection& c, LoopbackConnection::Head& head);

  mutable std::mutex mu_;
  std::string public_base_ = "http://img.example.test";
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<std::vector<std::pair<std::string, std::string>>> requests_;
  std::vector<std::string> paths_;
  LoopbackServer server_;
};

}  // namespace qv::test
