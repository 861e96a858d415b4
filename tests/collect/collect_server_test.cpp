// The collect server over real sockets: a real library, the loopback picture host behind a
// resolver that maps public-looking names to it, and a WebSocket client in the test.
#include "collect/ws_server/collect_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "collect/ws_server/collect_save.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "fakes/image_host/image_host.h"
#include "support/files.h"

namespace qv::collect {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Collects what the server reports, for the test to inspect later. The server calls it from its
// runtime while the test thread reads, so both sides take the mutex, and the readers return copies
// that stay valid after the lock is released.
class RecordingHost final : public CollectHost {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    // The payload is kept as dumped text, so a null payload is stored as the four letters null and
    // can be compared as a plain string.
    events_.emplace_back(std::string(event), payload.dump());
  }
  void schedule_auto_name(const core::assets::Asset& asset) override {
    std::lock_guard lock(mu_);
    named_.push_back(asset.id);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> named() const {
    std::lock_guard lock(mu_);
    return named_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> named_;
};

// The client with the test's name table: img.example.test is public and reaches the fake host;
// evil.example.test has one loopback address among public ones.
std::shared_ptr<CollectDownloadClient> test_client(unsigned short fake_port) {
  // Starts from a copy of the default client, so whatever is not replaced below behaves as in
  // production. The replaced parts are the proxy choice, name lookup and the address finally
  // connected to.
  auto client = std::make_shared<CollectDownloadClient>(default_collect_download_client());
  client->uses_proxy = [](std::string_view) { return false; };
  client->resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "img.example.test") return std::vector<std::string>{"203.0.113.5"};
    // One public and one loopback address: a check that looked at the first address alone would
    // let this name through.
    if (host == "evil.example.test") return std::vector<std::string>{"203.0.113.9", "127.0.0.1"};
    return fail(AppError::other("could not resolve host " + host));
  };
  client->test_connect_to = [fake_port](const std::string& address,
                                        std::uint16_t) -> std::optional<std::string> {
    if (address == "203.0.113.5" || address == "203.0.113.9") {
      return fmt::format("127.0.0.1:{}", fake_port);
    }
    return std::nullopt;
  };
  return client;
}

// Gives each test its own library, picture host and running server. Tests reach the server through
// connect(), and may change state_.active_project while it runs because the server's copy of the
// state shares that object through the pointer.
class CollectServerTest : public ::testing::Test {
 protected:
  // Fills the state completely before the server is spawned, then blocks until the server reports
  // its port. A failed start reports no port, which becomes 0 and fails the assertion before the
  // test body runs.
  void SetUp() override {
    state_.host = host_;
    state_.paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    state_.db = lib_.shared();
    state_.client = test_client(images_.port());
    state_.extension = std::make_shared<ExtensionStatus>();
    state_.active_project = std::make_shared<core::projects::ActiveProjectState>();
    std::promise<std::optional<std::uint16_t>> started;
    auto started_future = started.get_future();
    CollectServerOptions options;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number
    // comes back through on_started.
    options.port = 0;
    // A promise can be moved but not copied. Holding it through a shared_ptr keeps the callback
    // copyable and keeps the promise alive for as long as the callback exists.
    options.on_started = [p = std::make_shared<decltype(started)>(std::move(started))](
                             std::optional<std::uint16_t> port) { p->set_value(port); };
    // Must come before the spawn, since the options are handed over there. The virtual call
    // reaches a derived fixture because SetUp runs after construction has finished.
    tune(options);
    rt_.spawn(start_collect_ws_server(rt_, state_, options));
    port_ = started_future.get().value_or(0);
    ASSERT_NE(port_, 0);
  }
  // Stops the runtime while the library, the picture host and the state still exist.
  void TearDown() override { rt_.shutdown(); }
  virtual void tune(CollectServerOptions&) {}

  struct Client {
    // Declared before the stream that is built on it, so it is also destroyed after it.
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
  };
  // Connects and upgrades; the response status when the upgrade is refused.
  std::unique_ptr<Client> connect(std::optional<std::string> origin = std::nullopt,
                                  std::optional<std::string> host = std::nullopt,
                                  unsigned* refused_status = nullptr) {
    // A failed TCP connect throws, while a refused upgrade returns null. Callers can therefore use
    // null as the sign that the server answered but did not accept.
    auto c = std::make_unique<Client>();
    c->ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    // The decorator edits the upgrade request, so it has to be set before the handshake. Without
    // an origin the header is left out entirely, as a client that is no browser would do.
    c->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    // The host argument becomes the Host header only; the TCP connection above has already gone to
    // 127.0.0.1. That is how a test can claim a foreign host name and still reach the server.
    c->ws.handshake(res, host.value_or(fmt::format("127.0.0.1:{}", port_)), "/ws", ec);
    // Written before the error check so that the caller gets the status in both cases, 101 on
    // success and for instance 403 on refusal.
    if (refused_status) *refused_status = res.result_int();
    if (ec) return nullptr;
    // Zero lifts the client's own limit on message size, leaving the server's limits as the ones
    // under test.
    c->ws.read_message_max(0);
    return c;
  }
  // Expects exactly one reply to the message. An unread earlier reply would be returned here in
  // place of the right one, so callers read every answer before the next round trip.
  static std::string round_trip(Client& c, const std::string& text) {
    c.ws.text(true);
    c.ws.write(boost::asio::buffer(text));
    return read_text(c);
  }
  static std::string read_text(Client& c) {
    // The read completes on a whole message, however many frames carried it.
    beast::flat_buffer b;
    c.ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  // The address carries no port; test_connect_to supplies the fake host's port. The Host header
  // the picture host sees is therefore the bare name.
  std::string image_url(const std::string& path) const { return "http://img.example.test" + path; }

  test::TestLibrary lib_;
  test::ImageHost images_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  CollectState state_;
  // Declared after the library, picture host and state, so it is destroyed before them.
  Runtime rt_{2, 2};
  std::uint16_t port_ = 0;
};

// A plain HTTP exchange with the server; the status.
unsigned plain_request(std::uint16_t port, http::verb verb, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  // Gives the POST a Content-Length of 0, so the server does not have to guess whether a body
  // follows.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, b, res, ec);
  // Zero is no HTTP status, so a connection that ends without a readable answer cannot match an
  // expected code.
  return ec ? 0 : res.result_int();
}

TEST_F(CollectServerTest, UpgradeIsRefusedToWebPagesAndForeignHosts) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool accepted;
  };
  const std::string self = fmt::format("127.0.0.1:{}", port_);
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"chrome-extension://abcdefghijklmnop", std::nullopt, true},
      {"moz-extension://0f1e2d3c", std::nullopt, true},
      {std::nullopt, fmt::format("localhost:{}", port_), true},
      {"https://evil.example", std::nullopt, false},
      {"http://127.0.0.1:8000", std::nullopt, false},
      {"null", std::nullopt, false},
      {"file://", std::nullopt, false},
      {"chrome-extension:", std::nullopt, false},
      {std::nullopt, fmt::format("rebind.example:{}", port_), false},
      {std::nullopt, "127.0.0.1:1", false},
      {std::nullopt, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    unsigned status = 0;
    auto client = connect(c.origin, c.host, &status);
    EXPECT_EQ(client != nullptr, c.accepted)
        << c.origin.value_or("-") << " " << c.host.value_or("-");
    EXPECT_EQ(status, c.accepted ? 101u : 403u);
    // A ping shows that an accepted upgrade leads to a working connection and not just to a 101.
    if (client) EXPECT_EQ(round_trip(*client, R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
  }
  // Requests that are no upgrade open no connection loop.
  EXPECT_EQ(plain_request(port_, http::verb::get, "/ws"), 426u);
  // The path is right but the method is not, which gives 405 where the GET above gives 426.
  EXPECT_EQ(plain_request(port_, http::verb::post, "/ws"), 405u);
  EXPECT_EQ(plain_request(port_, http::verb::get, "/other"), 404u);
}

TEST_F(CollectServerTest, SavesAnAddressAfterRedirectsWithTheBrowserHeaders) {
  const std::string png = test::photo_bytes(64, 48, 7);
  images_.serve("a.png", "image/png", png);
  lib_.add_project("P1");
  // The project is set before the save, because the asset is expected to be filed under the
  // project active at that moment.
  state_.active_project->replace("P1");
  auto c = connect("chrome-extension://x");
  ASSERT_TRUE(c);
  const auto reply = nlohmann::json::parse(
      round_trip(*c, nlohmann::json{{"type", "save"},
                                    {"url", image_url("/redirect/4/a.png?sig=1")},
                                    {"page_url", "https://page.example/post?id=3"}}
                         .dump()));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["asset_id"];
  EXPECT_EQ(lib_.text("SELECT source FROM assets WHERE id='" + id + "'"), "extension");
  // The page the picture was found on is recorded as its source, in preference to the image
  // address or any step of the redirect chain.
  EXPECT_EQ(lib_.text("SELECT source_url FROM assets WHERE id='" + id + "'"),
            "https://page.example/post?id=3");
  // A downloaded picture has no file of the user's behind it, so the origin path stays NULL.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets WHERE origin_path IS NULL AND id='" + id + "'"),
            1);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM project_assets WHERE project_id='P1' AND asset_id='" +
                       id + "'"),
            1);
  // Exactly one automatic naming is requested. The list is read right after the reply, so the test
  // relies on the request being made before the server answers.
  EXPECT_EQ(host_->named(), std::vector<std::string>{id});

  // Five requests, each with User-Agent, Accept and Referer in that order.
  const auto requests = images_.requests();
  // Four redirects plus the final picture make five requests.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& headers : requests) {
    // Collects the three names in the order they arrived and skips the others. Comparing the whole
    // list then catches a header that is missing, repeated or out of order.
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
      if (name == "User-Agent" || name == "Accept" || name == "Referer") names.push_back(name);
      if (name == "User-Agent") {
        EXPECT_EQ(value, kCollectUserAgent);
        // The length is pinned apart from the constant, so a change to the constant itself is
        // noticed too.
        EXPECT_EQ(value.size(), 121u);
      }
      if (name == "Host") EXPECT_EQ(value, "img.example.test");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Referer"}));
  }
  const auto events = host_->events();
  // Other events may lie between, so the first and the last are checked and the count has only a
  // lower bound.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().first, kExtensionConnectedEvent);
  EXPECT_EQ(events.back(),
            (std::pair<std::string, std::string>{"library://assets-changed", "null"}));
}

TEST_F(CollectServerTest, RedirectsThatMustNotBeFollowedEndTheSave) {
  images_.serve("a.png", "image/png", test::photo_bytes(16, 16, 1));
  // Connects without an Origin and uses this one connection for every save below, which also shows
  // that a refused save does not end it.
  auto c = connect();
  ASSERT_TRUE(c);
  auto save = [&](const std::string& url, const std::string& page = "about:blank") {
    return round_trip(*c,
                      nlohmann::json{{"type", "save"}, {"url", url}, {"page_url", page}}.dump());
  };
  const std::string five = image_url("/redirect/5/a.png");
  // The JSON library writes object keys in sorted order, so error comes before ok and the replies
  // can be compared as text.
  const auto refused = [](const std::string& text) {
    return nlohmann::json{{"error", text}, {"ok", false}}.dump();
  };
  // One redirect more than the four followed in the test above. The last 302 is then treated as
  // the answer, and the message names the address first asked for, not the step that stopped.
  EXPECT_EQ(save(five), refused("media: download " + five + " status 302 Found"));
  // The target is a real, listening address with the picture behind it. The save therefore fails
  // because the redirect is not followed, not because nothing would have answered.
  const std::string to_private =
      image_url(fmt::format("/redirect-to?http://127.0.0.1:{}/file/a.png", images_.port()));
  EXPECT_EQ(save(to_private), refused("media: download " + to_private + " status 302 Found"));
  // A public name that resolves to loopback among its addresses is never contacted.
  const auto before = images_.paths().size();
  EXPECT_EQ(save("http://evil.example.test/file/a.png"),
            R"({"error":"media: unsafe or invalid download url","ok":false})");
  EXPECT_EQ(save(fmt::format("http://127.0.0.1:{}/file/a.png", images_.port())),
            R"({"error":"media: unsafe or invalid download url","ok":false})");
  // An unchanged request count proves that the two addresses were turned down before any contact
  // with the picture host.
  EXPECT_EQ(images_.paths().size(), before);
  // An about: page sends no Referer and leaves the image address as the source.
  const auto reply = nlohmann::json::parse(save(image_url("/file/a.png")));
  ASSERT_EQ(reply["ok"], true);
  const auto requests = images_.requests();
  // The last recorded request belongs to the save just made; the earlier ones come from the
  // redirect chain.
  for (const auto& [name, value] : requests.back()) EXPECT_NE(name, "Referer");
  EXPECT_EQ(lib_.text("SELECT source_url FROM assets WHERE id='" +
                      reply["asset_id"].get<std::string>() + "'"),
            image_url("/file/a.png"));
}

TEST_F(CollectServerTest, DownloadChecksSizeTypeAndFormat) {
  // Calls the downloader directly, without a server round trip, so that the picked extension and
  // the exact error text can be seen.
  const CollectDownloadClient& client = *state_.client;
  // Exactly at the limit, which must still pass. Behind the PNG signature there are only zero
  // bytes: the download step recognises the format but does not decode the picture.
  std::string exact(kMaxCollectDownloadBytes, '\0');
  exact.replace(0, 8, "\x89PNG\r\n\x1a\n");
  images_.serve("exact.png", "image/png", exact);
  // For SVG the declared type decides: letter case and the charset parameter are ignored and the
  // body is not examined. The next entry is the reverse, real SVG text under text/plain, and is
  // refused.
  images_.serve("upper.svg", "IMAGE/SVG+XML; charset=utf-8", "not even svg");
  images_.serve("plain.svg", "text/plain", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // The explicit length of 12 keeps the leading NUL bytes, at which a plain literal would end. The
  // literal is split because the f of ftyp would otherwise be read as another digit of the hex
  // escape.
  images_.serve("a.avif", "image/avif",
                std::string("\0\0\0\x1c"
                            "ftypavif",
                            12));
  // Eight bytes are counted out because the fourth is a NUL.
  images_.serve("a.tiff", "image/tiff", std::string("II\x2A\0rest", 8));
  images_.serve("page.html", "text/html", "<html></html>");
  struct Case {
    std::string path;
    std::string expected;  // the extension, or the error text
  };
  // A 403 ends with the status text, while 299 still counts as success and fails later because its
  // body is no picture. AVIF is recognised but refused by name, unlike the HTML page, which is not
  // recognised at all.
  const Case cases[] = {
      {"/file/exact.png", "png"},
      {"/file/upper.svg", "svg"},
      {"/file/a.tiff", "tiff"},
      {"/file/plain.svg", "media: download is not a supported image"},
      {"/file/a.avif", "media: unsupported downloaded image format: Avif"},
      {"/file/page.html", "media: download is not a supported image"},
      {"/declared-huge", "media: download exceeds 50 MiB limit"},
      {"/status/403", "media: download " + image_url("/status/403") + " status 403 Forbidden"},
      {"/status/299", "media: download is not a supported image"},
  };
  for (const auto& c : cases) {
    auto got = download_collected_image(client, image_url(c.path), std::nullopt);
    EXPECT_EQ(got ? got->extension : format_app_error(got.error()), c.expected) << c.path;
    // Guards against a body at the limit being accepted but shortened.
    if (got && c.path == "/file/exact.png") EXPECT_EQ(got->bytes.size(), kMaxCollectDownloadBytes);
  }
  // The body ends before its declared end, which must be an error and not a short picture. Only
  // the start of the message is compared, as the rest describes the transport failure.
  auto cut = download_collected_image(client, image_url("/cut"), std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(format_app_error(cut.error()).starts_with("media: read body: "))
      << format_app_error(cut.error());
}

TEST_F(CollectServerTest, TheSamePictureTwiceKeepsTheStoredAssetAndItsOrigin) {
  images_.serve("cat.png", "image/png", test::photo_bytes(40, 30, 9));
  auto c = connect();
  ASSERT_TRUE(c);
  // Sends the page under source_url, where other tests use page_url; both end up as the asset's
  // source.
  auto save = [&](const std::string& page) {
    return nlohmann::json::parse(round_trip(
        *c,
        nlohmann::json{{"type", "save"}, {"url", image_url("/file/cat.png")}, {"source_url", page}}
            .dump()));
  };
  const std::string id = save("https://first.example/")["asset_id"];
  // As if it had come from the user's own folder.
  lib_.exec(
      "UPDATE assets SET source='import', source_url=NULL, "
      "origin_path='/home/me/pictures/cat.png' WHERE id='" +
      id + "'");
  // The same bytes lead back to the stored asset. Its source and page are replaced by those of the
  // second save, while the origin path, which a download cannot supply, is kept.
  EXPECT_EQ(save("https://second.example/")["asset_id"], id);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 1);
  // In SQL a NULL operand makes the whole concatenation NULL, so the match also shows that all
  // three columns are filled.
  EXPECT_EQ(lib_.text("SELECT source || ' ' || source_url || ' ' || origin_path FROM assets"),
            "extension https://second.example/ /home/me/pictures/cat.png");
}

TEST_F(CollectServerTest, BlobGoesToTheProjectActiveWhenItsMetadataArrived) {
  lib_.add_project("P1");
  lib_.add_project("P2");
  state_.active_project->replace("P1");
  auto c = connect();
  ASSERT_TRUE(c);
  c->ws.text(true);
  // The metadata gets no reply of its own: the next text read below is the answer to the ping.
  c->ws.write(boost::asio::buffer(std::string(
      R"({"type":"save_blob","requested_url":"https://x.example/a.png?token=1","page_url":"https://x.example/","file_name":"dir/My*Pic.png","content_type":"image/png"})")));
  // Messages on one connection are answered in order, so the pong proves that the metadata was
  // handled while P1 was active. Without this wait the switch to P2 could overtake it. The ping
  // also shows that a message in between does not discard the waiting metadata.
  EXPECT_EQ(round_trip(*c, R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
  state_.active_project->replace("P2");
  const std::string png = test::photo_bytes(32, 32, 3);
  // The stream keeps its last message type, so it has to be switched from text before the picture
  // is sent.
  c->ws.binary(true);
  c->ws.write(boost::asio::buffer(png));
  const auto reply = nlohmann::json::parse(read_text(*c));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["asset_id"];
  // The directory, the asterisk and the extension are removed from dir/My*Pic.png.
  EXPECT_EQ(reply["name"], "MyPic");
  EXPECT_EQ(lib_.text("SELECT project_id FROM project_assets WHERE asset_id='" + id + "'"), "P1");
  EXPECT_EQ(lib_.text("SELECT source || ' ' || source_url FROM assets WHERE id='" + id + "'"),
            "extension https://x.example/");
}

TEST_F(CollectServerTest, FramesAndMessagesOverTheSocketLimitsEndTheConnection) {
  // A binary message of 50 MiB + 1 in fragments within the limits is refused by the protocol.
  {
    auto c = connect();
    ASSERT_TRUE(c);
    c->ws.text(true);
    c->ws.write(boost::asio::buffer(
        std::string(R"({"type":"save_blob","url":"https://x.example/a.png"})")));
    c->ws.binary(true);
    c->ws.auto_fragment(true);
    // Splits the message into pieces of at most 1 MiB, far below the frame limit, so the size
    // check on the finished payload is what answers.
    c->ws.write_buffer_bytes(1 << 20);
    c->ws.write(boost::asio::buffer(std::string(kMaxCollectBlobBytes + 1, 'x')));
    EXPECT_EQ(read_text(*c), R"({"error":"binary payload exceeds 50 MiB limit","ok":false})");
    // Being too large for the protocol costs the message, not the connection, in contrast to the
    // two socket limits below.
    EXPECT_EQ(round_trip(*c, R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
  }
  // One fragment over 16 MiB.
  {
    auto c = connect();
    ASSERT_TRUE(c);
    c->ws.binary(true);
    // Without fragmentation the whole 16 MiB + 1 bytes travel as one frame.
    c->ws.auto_fragment(false);
    beast::error_code ec;
    // The server may end the connection while the client is still writing, so the write may or may
    // not fail. Its result is overwritten, and the read decides the test.
    c->ws.write(boost::asio::buffer(std::string((16 << 20) + 1, 'x')), ec);
    beast::flat_buffer b;
    c->ws.read(b, ec);
    EXPECT_TRUE(ec);
  }
  // A message over 64 MiB in fragments of 8 MiB.
  {
    auto c = connect();
    ASSERT_TRUE(c);
    c->ws.binary(true);
    c->ws.auto_fragment(true);
    // Pieces of 8 MiB stay under the 16 MiB frame limit, so the sum of the pieces is what goes
    // over.
    c->ws.write_buffer_bytes(8 << 20);
    beast::error_code ec;
    c->ws.write(boost::asio::buffer(std::string((64 << 20) + 1, 'x')), ec);
    beast::flat_buffer b;
    c->ws.read(b, ec);
    EXPECT_TRUE(ec);
  }
}

// A server with small bounds, so that a test reaches them with a few megabytes.
class CollectServerBoundsTest : public CollectServerTest {
 protected:
  static constexpr std::size_t kConnections = 3;
  // Room for one message of 5 MiB but not for two, which is what the in-flight test builds on.
  static constexpr std::uint64_t kInFlight = 8u << 20;
  // Called from the base SetUp before the server starts.
  void tune(CollectServerOptions& options) override {
    options.max_connections = kConnections;
    options.max_in_flight_bytes = kInFlight;
  }
};

// An upgrade request by hand: the status and body of the answer.
std::pair<unsigned, std::string> upgrade_answer(std::uint16_t port) {
  // Sends the upgrade as an ordinary HTTP request, because the refusal's body is wanted as well
  // and connect() passes on just the status.
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, b, res, ec);
  return {res.result_int(), res.body()};
}

TEST_F(CollectServerBoundsTest, ConnectionsOverTheBoundAreRefused) {
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < kConnections; ++i) {
    open.push_back(connect());
    ASSERT_TRUE(open.back());
    // The answered ping makes sure this connection is being served before the next one is counted.
    EXPECT_EQ(round_trip(*open.back(), R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
  }
  // The fourth connection gets a proper HTTP answer with a reason, not a silent close.
  EXPECT_EQ(upgrade_answer(port_),
            (std::pair<unsigned, std::string>{503, std::string(kCollectTooManyConnectionsText)}));
  // The open ones are served as before.
  EXPECT_EQ(round_trip(*open.front(), R"({"type":"ping"})"), R"({"ok":true,"pong":true})");

  // A closed connection gives its place back (once the server has seen it end).
  open.back()->ws.close(websocket::close_code::normal);
  open.pop_back();
  std::unique_ptr<Client> again;
  // The server may notice the end later than the client does. Until then connect() returns null
  // for the refusal, so it is repeated, for 60 seconds at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!again && std::chrono::steady_clock::now() < until) again = connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(round_trip(*again, R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
}

// A client whose one read stays pending while it writes, so that it sees its pongs.
struct PongWatch {
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code ec;
  int pongs = 0;

  // Arms one read, which ends with one message; it has to be called again before the next reply is
  // awaited. The buffer is cleared because a read appends to it. The pong count runs on, since
  // send_part compares against its earlier value.
  void start(websocket::stream<tcp::socket>& ws) {
    buffer.clear();
    done = false;
    // Beast runs this callback only while a read is in progress, hence the pending read. Both
    // handlers hold this object's address, so it must not move while the read is open.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    ws.async_read(buffer, [this](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  }
};

// Writes `bytes` of a binary message (its end when `fin`), then pings and waits for the pong: by
// then the server has read everything written before it.
void send_part(boost::asio::io_context& io, websocket::stream<tcp::socket>& ws, PongWatch& watch,
               std::size_t bytes, bool fin) {
  ws.binary(true);
  // With fin false the message stays open and the server has to keep the bytes so far; a later
  // call continues the same message.
  ws.write_some(fin, boost::asio::buffer(std::string(bytes, 'x')));
  const int want = watch.pongs + 1;
  // A control frame may travel between the fragments of an unfinished message. The target count is
  // taken before it, and the loop after it also stops if the read ends, as no further pong would
  // then be seen.
  ws.ping({});
  io.restart();  // stopped when an earlier read left it without work
  while (watch.pongs < want && !watch.done) io.run_one();
}

// Runs the io_context until the read armed by start() ends, then returns its message. A failed
// read marks the test as failed but still returns what arrived.
std::string reply_of(boost::asio::io_context& io, PongWatch& watch) {
  io.restart();
  while (!watch.done) io.run_one();
  EXPECT_FALSE(watch.ec) << watch.ec.message();
  return beast::buffers_to_string(watch.buffer.data());
}

TEST_F(CollectServerBoundsTest, MessagesOverTheBytesInFlightAreDroppedWithAReply) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  PongWatch wa, wb;
  // Both reads must be pending before the first part is sent, or the pongs would go unseen.
  wa.start(a->ws);
  wb.start(b->ws);
  // The answer to a complete binary message without metadata. Getting it shows that the message
  // was let through to the protocol and not dropped for its size.
  const std::string no_metadata = collect_error_reply("binary payload without save_blob metadata");
  // A holds 5 MiB of an unfinished message; 5 MiB more from B would pass the 8 MiB bound.
  send_part(a->io, a->ws, wa, 5u << 20, false);
  // 5 MiB held for A plus 5 MiB here is 10 MiB, past the bound of 8. The order is certain because
  // send_part for A returned after its pong.
  send_part(b->io, b->ws, wb, 5u << 20, false);
  send_part(b->io, b->ws, wb, 1, true);
  // The busy text in place of the metadata error shows that B's message was dropped before the
  // protocol saw it.
  EXPECT_EQ(reply_of(b->io, wb), collect_error_reply(kCollectBusyText));
  // A's message was kept whole and reaches the protocol.
  send_part(a->io, a->ws, wa, 1, true);
  EXPECT_EQ(reply_of(a->io, wa), no_metadata);
  // A's bytes are free again once its message is done, and B's connection is still open.
  wb.start(b->ws);
  // Fits only if both A's finished message and B's dropped one have been given back, since 5 MiB
  // more on top of either would pass 8 MiB.
  send_part(b->io, b->ws, wb, 5u << 20, true);
  EXPECT_EQ(reply_of(b->io, wb), no_metadata);
}

TEST(CollectServerStart, PortTakenEndsTheServerAlone) {
  boost::asio::io_context io;
  // Binds and listens at once on a port the system picks, and holds it until the test ends, so the
  // server's own bind has to fail.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Runtime rt(1, 1);
  CollectState state;
  state.extension = std::make_shared<ExtensionStatus>();
  std::promise<std::optional<std::uint16_t>> started;
  auto f = started.get_future();
  CollectServerOptions options;
  options.port = taken.local_endpoint().port();
  // Captures the local promise by reference, which is sound because f.get() waits for the call
  // before the function goes on.
  options.on_started = [&](std::optional<std::uint16_t> p) { started.set_value(p); };
  rt.spawn(start_collect_ws_server(rt, state, options));
  // The failed bind is reported as an empty port through the same callback as a success, so a
  // waiting caller is not left hanging.
  EXPECT_EQ(f.get(), std::nullopt);
  rt.shutdown();
}

}  // namespace
}  // namespace qv::collect
