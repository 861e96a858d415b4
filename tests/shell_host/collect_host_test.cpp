// The collect server inside qv-test-host, spoken to as the browser extension would
// (python3-websockets), by curl, and seen by ss; a taken port leaves the rest running.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

std::string collect_port_of(const std::string& ws_url) {
  const auto colon = ws_url.rfind(':');
  return ws_url.substr(colon + 1, ws_url.find('/', colon) - colon - 1);
}

TEST(CollectHost, ExtensionProtocolOverTheRealSocket) {
  test::ScratchDir dir;
  test::TestHost host(dir.path(), {{"QUORVELLE_LOG", "info"}}, {"--collect-port", "0"});
  ASSERT_FALSE(host.collect_url().empty()) << host.output();
  EXPECT_TRUE(host.collect_url().starts_with("ws://127.0.0.1:"));
  const fs::path picture = dir.path() / "cat.png";
  test::write_file(picture, test::photo_bytes(48, 32, 5));
  const std::string out = test::run_program(
      // The Debian package is for the system interpreter.
      "/usr/bin/python3", {std::string(QV_SOURCE_DIR) + "/tests/shell_host/collect_extension.py",
                           host.collect_url(), picture.string()});
  // Both checks are needed: a script that died early prints no FAIL, and one that saved the blob
  // may still have failed at another step.
  EXPECT_NE(out.find("ok blob saved"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  const auto asset_at = out.find("asset ");
  ASSERT_NE(asset_at, std::string::npos) << out;
  // The word "asset " is six characters long and the id is taken as the 26 characters after it.
  const std::string id = out.substr(asset_at + 6, 26);
  // IFNULL keeps the row readable, since in SQLite joining a NULL with || makes the whole result
  // NULL.
  EXPECT_EQ(test::run_sqlite(test::library_db(host),
                             "SELECT source || '|' || source_url || '|' || IFNULL(origin_path,'-') "
                             "FROM assets WHERE id='" +
                                 id + "';"),
            "extension|https://pics.example/post|-\n");
  // The log line names the address without its query.
  const auto logged = host.wait_for_line([](const std::string& line) {
    return line.find("collect ws save_blob ok: ") != std::string::npos;
  });
  ASSERT_TRUE(logged) << host.output();
  // Matching the end leaves the start of the line free, while a query kept after a.png would break
  // the match.
  EXPECT_TRUE(logged->ends_with("collect ws save_blob ok: https://pics.example/a.png -> " + id))
      << *logged;

  // Requests without an upgrade open no connection.
  const std::string http = "http://127.0.0.1:" + collect_port_of(host.collect_url()) + "/ws";
  EXPECT_EQ(test::run_program("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", http}),
            "426");
  EXPECT_EQ(test::run_program("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                       "--data", "x", http}),
            "405");
  // Listening on the IPv4 loopback only.
  const std::string port = collect_port_of(host.collect_url());
  const std::string ss = test::run_program("ss", {"-ltnH", "sport = :" + port});
  // The spaces on both sides make the whole address column match, so port 4567 is not found inside
  // 45678.
  EXPECT_NE(ss.find(" 127.0.0.1:" + port + " "), std::string::npos) << ss;
  for (const std::string any : {" 0.0.0.0:", " *:", " [::]:"}) {
    EXPECT_EQ(ss.find(any + port + " "), std::string::npos) << ss;
  }
}

TEST(CollectHost, APortInUseLeavesOneErrorLineAndTheRestRunning) {
  boost::asio::io_context io;
  // The acceptor binds and listens at once and lives to the end of the test, so the port stays
  // taken for as long as the host runs.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  test::ScratchDir dir;
  test::TestHost host(dir.path(), {},
                      {"--collect-port", std::to_string(taken.local_endpoint().port())});
  EXPECT_TRUE(host.collect_url().empty());
  const std::string& out = host.output();
  const auto first = out.find("collect ws server stopped: ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("collect ws server stopped: ", first + 1), std::string::npos);
  // Getting an answer at all shows that commands are still served without the collect server.
  EXPECT_EQ(host.invoke("extension_status", nlohmann::json::object()), false);
  const auto folder = host.invoke("extension_folder_path", nlohmann::json::object());
  EXPECT_TRUE(folder.get<std::string>().ends_with("/extension")) << folder;
}

}  // namespace
}  // namespace qv::shell
