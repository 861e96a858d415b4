// The Douyin address rules against outside references: the share-text parser against the same
// rules written over Node's URL parser, and the public-address rule against Python's ipaddress
// module. Skipped where node or python3 is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/build_paths.h"
#include "core/replication/douyin_links.h"
#include "platform/process.h"

namespace qv::core::replication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kOracles = fs::path(QV_SOURCE_DIR) / "tests/fixtures/replication_oracles";

// The reference's answer to `request`, or nothing (with the test skipped) without the program.
std::optional<json> ask_oracle(const std::string& program, const fs::path& script,
                               const json& request) {
  if (!platform::find_in_path(program)) return std::nullopt;
  platform::ProcessOptions o;
  o.program = program;
  o.args = {script.string()};
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o, {.timeout = std::chrono::minutes(2), .output_cap = 64 << 20},
                                 request.dump());
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : format_app_error(r.error()));
  if (!r || !r->status.success()) return json::array();
  return json::parse(r->out);
}

json our_share_answer(const std::string& text) {
  auto r = parse_douyin_share_text(text, builtin_douyin_hosts());
  return r ? json{{"link", r->href()}} : json{{"error", r.error().text()}};
}

TEST(DouyinOracles, ShareTextsAgreeWithNodeUrl) {
  const std::string id = "7345678901234567890";
  // Texts whose address parts lean on the URL rules: case, IDNA, tabs and line breaks inside
  // the address, backslashes, dot segments, percent-escapes, trailing dots, empty ports.
  std::vector<std::string> texts = {
      "7.66 复制打开抖音，看看【作品】#美食 https://v.douyin.com/iRNBho5s/。 好看",
      "https://V.DOUYIN.COM/Abc_-9/",
      "https://ｖ.douyin.com/abc/",
      "https://v.douyin.com\\abc\\",
      "https://v.douyin.com/./abc/../abc/",
      "https://v.douyin.com/%61bc/",
      "https://v.douyin.com./abc/",
      "https://v.douyin.com:/abc/",
      "https://v.douyin.com:0443/abc/",
      "https://v.douyin.com:443/abc/",
      "https://:@v.douyin.com/abc/",
      "https://v.douyin.com//abc//",
      "https://v.douyin.com/abc/?x=1#y",
      "https://www.douyin.com/video/" + id + "/",
      "https://www.douyin.com/video/" + id + "%2F",
      "https://www.douyin.com/video/" + id + "/x",
      "https://www.douyin.com/?modal_id=" + id,
      "https://www.douyin.com/?modal_id=" + id + "&modal_id=1",
      "https://www.douyin.com/?a=1&modal_id=%37" + id.substr(1),
      "https://www.douyin.com/?modal_id=" + id.substr(0, 11) + "+",
      "https://www.douyin.com?modal_id=" + id,
      "https://iesdouyin.com/share/video/" + id,
      "https://www.iesdouyin.com/share/video/" + id + "/?from=web",
      "https://douyin.com/video/" + id,
      "https://www.douyin.com/video/" + std::string(24, '9'),
      "https://www.douyin.com/video/" + std::string(25, '9'),
      "https://0x7f.1/video/" + id,
      "https://[::1]/video/" + id,
      "看https://v.douyin.com/abc/！！",
      "https://v.douyin.com/abc/,https://v.douyin.com/abc/",
      "https://v.douyin.com/abc/\u3000https://v.douyin.com/abd/",
      "‘https://v.douyin.com/abc/’",
      "https://v.douyin.com/ab",
      std::string("https://v.douyin.com/abc/") + "\xc2\x85" + "x",
      "HTTPS://v.douyin.com/abc/",
      "https://v.douyin.com/" + std::string(100, 'a') + "/",
      "https://v.douyin.com/" + std::string(101, 'a') + "/",
      "\u00a0\u2028 \t",
  };
  // Compositions of the same parts, drawn with a fixed seed.
  const std::vector<std::string> parts = {"https://v.douyin.com/abc/",
                                          "https://v.douyin.com/x%2Fy/",
                                          "https://www.douyin.com/video/",
                                          id,
                                          "?modal_id=",
                                          "https://www.douyin.com/",
                                          "https://iesdouyin.com/share/video/",
                                          "/",
                                          "\\",
                                          "。",
                                          "，",
                                          " ",
                                          "\t",
                                          "\n",
                                          "（",
                                          "）",
                                          "“",
                                          "”",
                                          "'",
                                          "<",
                                          ":443",
                                          ":8443",
                                          "u@",
                                          "#",
                                          "%",
                                          ".",
                                          "复制打开抖音",
                                          "https://",
                                          "http://",
                                          "V.DOUYIN.COM",
                                          "abc",
                                          "_-"};
  std::mt19937 random(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < n; ++k) text += parts[random() % parts.size()];
    texts.push_back(text);
  }
  auto expected = ask_oracle("node", kOracles / "share_text_oracle.mjs", {{"texts", texts}});
  if (!expected) GTEST_SKIP() << "node is not installed";
  ASSERT_EQ(expected->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(our_share_answer(texts[i]), (*expected)[i]) << texts[i];
  }
}

std::string address_text(int family, const void* bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, out, sizeof out);
  return out;
}

// Where Python's is_global and the rule part ways, the rule holds: each network is listed with
// the rule's answer for every address in it. (Python versions differ among themselves here.)
struct Difference {
  const char* network;
  bool rule_says_public;
};
constexpr Difference kDifferences[] = {
    // Python counts 192.0.0.8-192.0.0.255 (bar 192.0.0.170/31), newer versions also 192.0.0.9
    // and 192.0.0.10, as global: the rule refuses the whole /24.
    {"192.0.0.0/24", false},
    // Multicast, and the rest up to 255.255.255.255: global for some Python versions.
    {"224.0.0.0/3", false},
    // IPv6 outside 2000::/3 that Python does not list (IPv4-compatible, NAT64 64:ff9b::/96,
    // multicast, unassigned space) is global there; only global unicast counts for the rule.
    {"::/3", false},
    {"4000::/2", false},
    {"8000::/1", false},
    // Newer Python counts some blocks of 2001::/23 (2001:1::1, 2001:3::/32, 2001:20::/28 ...)
    // as global: the rule refuses the whole /23.
    {"2001::/23", false},
    // The documentation block 3fff::/20 that newer Python refuses lies in 2000::/3: public.
    {"3fff::/20", true},
};

TEST(DouyinOracles, PublicAddressesAgreeWithPythonIpaddress) {
  // The cases where the two differ, each with the rule's answer.
  const std::pair<const char*, bool> listed[] = {
      {"192.0.0.9", false},        {"192.0.0.10", false},      {"192.0.0.200", false},
      {"224.0.0.1", false},        {"239.255.255.250", false}, {"::1.2.3.4", false},
      {"64:ff9b::808:808", false}, {"ff02::1", false},         {"100::1", false},
      {"4000::1", false},          {"2001:1::1", false},       {"2001:3::1", false},
      {"2001:20::1", false},       {"3fff::1", true},          {"::ffff:8.8.8.8", true},
  };
  std::vector<std::string> addresses;
  for (const auto& [a, _] : listed) addresses.push_back(a);
  // A table over every range the rule names, and a few that it does not.
  for (const char* a : {"0.0.0.0",
                        "0.255.255.255",
                        "1.0.0.0",
                        "9.255.255.255",
                        "10.0.0.0",
                        "10.255.255.255",
                        "11.0.0.0",
                        "100.63.255.255",
                        "100.64.0.0",
                        "100.127.255.255",
                        "100.128.0.0",
                        "126.255.255.255",
                        "127.0.0.1",
                        "128.0.0.0",
                        "169.253.255.255",
                        "169.254.0.1",
                        "169.255.0.0",
                        "172.15.255.255",
                        "172.16.0.0",
                        "172.31.255.255",
                        "172.32.0.0",
                        "191.255.255.255",
                        "192.0.0.0",
                        "192.0.0.170",
                        "192.0.1.0",
                        "192.0.2.1",
                        "192.0.3.0",
                        "192.88.99.1",
                        "192.167.255.255",
                        "192.168.0.0",
                        "192.169.0.0",
                        "198.17.255.255",
                        "198.18.0.0",
                        "198.19.255.255",
                        "198.20.0.0",
                        "198.51.100.7",
                        "203.0.113.9",
                        "203.0.114.0",
                        "223.255.255.255",
                        "240.0.0.1",
                        "255.255.255.255",
                        "8.8.8.8",
                        "::",
                        "::1",
                        "::ffff:127.0.0.1",
                        "::ffff:10.1.2.3",
                        "::ffff:100.64.0.1",
                        "::ffff:1.1.1.1",
                        "1fff:ffff::1",
                        "2000::",
                        "2001::1",
                        "2001:1ff:ffff::1",
                        "2001:200::1",
                        "2001:db8::1",
                        "2001:db9::1",
                        "2002::1",
                        "2400:cb00::1",
                        "3ffe::1",
                        "fc00::1",
                        "fd12::1",
                        "fe80::1",
                        "ff00::"}) {
    addresses.push_back(a);
  }
  std::mt19937 random(4242);
  auto bytes = [&](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(random());
  };
  // Random addresses, many of them drawn inside the ranges named above.
  const std::vector<std::pair<std::vector<unsigned char>, int>> v6_prefixes = {
      {{}, 0},
      {{0x20}, 3},
      {{0x20, 0x01, 0x00}, 23},
      {{0x20, 0x01, 0x0d, 0xb8}, 32},
      {{0xfc}, 7},
      {{0xfe, 0x80}, 10},
      {{0xff}, 8},
      {{0x3f, 0xff, 0x00}, 20},  // a 20-bit prefix reaches into its third byte
      {{0x00, 0x64, 0xff, 0x9b}, 32}};
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0) {
      in_addr v4{};
      bytes(reinterpret_cast<unsigned char*>(&v4.s_addr), 4);
      auto* b = reinterpret_cast<unsigned char*>(&v4.s_addr);
      static constexpr unsigned char kFirst[] = {0, 10, 100, 127, 169, 172, 192, 198, 203, 224};
      if (i % 4 == 0) b[0] = kFirst[random() % std::size(kFirst)];
      if (i % 8 == 0 && b[0] == 192) b[1] = (random() % 2) ? 0 : 168;
      addresses.push_back(address_text(AF_INET, &v4));
    } else {
      in6_addr v6{};
      bytes(v6.s6_addr, 16);
      const auto& [prefix, bits] = v6_prefixes[random() % v6_prefixes.size()];
      for (int bit = 0; bit < bits; ++bit) {
        const unsigned char mask = 0x80 >> (bit % 8);
        v6.s6_addr[bit / 8] = (v6.s6_addr[bit / 8] & ~mask) | (prefix[bit / 8] & mask);
      }
      if (i % 10 == 1) {  // IPv4-mapped
        std::memset(v6.s6_addr, 0, 10);
        v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
      }
      addresses.push_back(address_text(AF_INET6, &v6));
    }
  }
  json networks = json::array();
  for (const auto& d : kDifferences) networks.push_back(d.network);
  auto expected = ask_oracle("python3", kOracles / "public_ip_oracle.py",
                             {{"addresses", addresses}, {"differences", networks}});
  if (!expected) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(expected->size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool ours = is_public_ip(addresses[i]);
    const bool python = (*expected)[i]["global"].get<bool>();
    const int difference = (*expected)[i]["difference"].get<int>();
    if (i < std::size(listed)) {
      EXPECT_EQ(ours, listed[i].second) << addresses[i] << " (Python says " << python << ")";
      continue;
    }
    if (ours == python) continue;
    ASSERT_GE(difference, 0) << addresses[i] << ": Python says " << python
                             << " outside every listed difference";
    EXPECT_EQ(ours, kDifferences[difference].rule_says_public) << addresses[i];
  }
  // The text must be the address and nothing more.
  for (const char* text :
       {"8.8.8.8 ", "8.8.8", "08.8.8.8", "[2400:cb00::1]", "2400:cb00::1%lo", "example.com", ""}) {
    EXPECT_FALSE(is_public_ip(text)) << text;
  }
  EXPECT_FALSE(is_public_ip(std::string_view("8.8.8.8\0x", 9)));
}

}  // namespace
}  // namespace qv::core::replication
