/*
 * Checks parse_whatwg_url against the URL class of an installed node rather than against a table
 * of answers. The two comparison tests send their inputs as JSON to a node child running an inline
 * script, then walk the returned array index by index beside the C++ results. Without node those
 * two skip, and only the last three tests, whose answers are written here, still run. An entry
 * added to kInputs or to the pairs must be valid UTF-8, because dump() of nlohmann::json throws on
 * other bytes.
 */
#include "net/whatwg_url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace qv::net {
namespace {

// Texts chosen for the places where a browser's reading differs from a naive one.
const std::vector<std::string> kInputs = {
    "http://127.0.0.1:8188",
    "http://127.0.0.1:8188/",
    "  http://127.0.0.1:8000 \n",
    "ht\ttp://local\nhost:80/",
    "HTTP://LOCALHOST:8188/",
    "http://127.1",
    "http://127.0.0.1:80",
    "http://127.0.0.1:0",
    "http://127.0.0.1:65535",
    "http://127.0.0.1:65536",
    "http://127.0.0.1:08188",
    "http://127.0.0.1:81a",
    "http://127.0.0.1:",
    "http://[0:0:0:0:0:0:0:1]:8188",
    "http://[::1]",
    "http://[::FFFF:127.0.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1::2::3]/",
    "http://[::1",
    "http://0x7f.0.0.1/",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.256/",
    "http://1..2/",
    "http://127.0.0.1./",
    "http://foo.0x/",
    "http://example.com../",
    "https://127.0.0.1:443/",
    "http://0.0.0.0:8188",
    "http://192.168.1.10:8188",
    "http://127.0.0.1:8188/api",
    "http://127.0.0.1:8188//",
    "http://127.0.0.1:8188?",
    "http://127.0.0.1:8188#",
    "http://127.0.0.1:8188/?a=b c'd#f g`",
    "http://user@127.0.0.1:8188",
    "http://:pw@127.0.0.1:8188",
    "http://a@b@127.0.0.1/",
    "http://@127.0.0.1/",
    "http://user@/",
    "http:\\\\127.0.0.1\\x\\..\\y",
    "http:127.0.0.1:8188",
    "http:///127.0.0.1/",
    "http://",
    "http://a b/",
    "http://a%20b/",
    "http://a%41b/",
    "http://a<b/",
    "http://ExAmPle.COM/%7Bx%7D/{y}/^z",
    "http://example.com/a/./b/../c/%2e%2E/d",
    "http://example.com/ä?ä#ä",
    "http://bücher.de/",
    "http://xn--bcher-kva.de/",
    "http://xn--/",
    "http://faß.de/",
    "http://\xe2\x80\x8d.com/",
    "127.0.0.1:8188",
    "localhost:8188",
    "mailto:a b@c",
    "foo://host:12/p?q#f",
    "foo://[::1]:5/",
    "foo://a b/",
    "foo:/a/../b",
    "foo://",
    "file:///tmp/x",
    "file://localhost/tmp",
    "file://host:80/",
    "ws://127.0.0.1:80/",
    "",
    " ",
    "1http://x/",
    "http",
};

// The two sides must first agree on whether an input is a URL at all, and only then on its parts.
// A new entry in kInputs therefore needs no expected value.
TEST(WhatwgUrlTest, AgreesWithNodesUrlClass) {
  auto node = platform::find_in_path("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  // The script waits for the end event before it parses, since stdin may arrive in several chunks.
  // An input that makes URL throw still yields an entry, with ok false, so entry i of the reply
  // belongs to input i.
  const std::string script = R"(
    let data = ''; process.stdin.on('data', c => data += c); process.stdin.on('end', () => {
      const out = JSON.parse(data).map(s => {
        try {
          const u = new URL(s);
          return {ok: true, href: u.href, hostname: u.hostname, port: u.port,
                  pathname: u.pathname, username: u.username, password: u.password};
        } catch (e) { return {ok: false}; }
      });
      process.stdout.write(JSON.stringify(out));
    });)";
  platform::ProcessOptions options;
  options.program = *node;
  options.args = {"-e", script};
  options.stdin_mode = platform::Stdio::Pipe;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  // JSON over stdin carries the tabs, newlines and backslashes of the inputs unchanged, with no
  // quoting of arguments to get wrong.
  auto run = platform::run_process(options, {}, nlohmann::json(kInputs).dump());
  ASSERT_TRUE(run.has_value()) << format_app_error(run.error());
  ASSERT_TRUE(run->status.success()) << run->err;
  const auto expected = nlohmann::json::parse(run->out);
  // Indexing a const json array past its end is undefined behaviour, so the sizes have to match
  // before the loop starts.
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    SCOPED_TRACE("input: " + kInputs[i]);
    const auto& want = expected[i];
    auto got = parse_whatwg_url(kInputs[i]);
    // A disagreement here ends the test, because the fields compared below exist only when both
    // sides accepted the input.
    ASSERT_EQ(got.has_value(), want["ok"].get<bool>());
    if (!got) continue;
    EXPECT_EQ(got->href(), want["href"].get<std::string>());
    // Node shows the bracketed IPv6 host as hostname as well.
    EXPECT_EQ(got->host.value_or(""), want["hostname"].get<std::string>());
    // Node gives the port as text and leaves it empty for the scheme's default. Port 80 on http
    // must therefore be an absent value here, while port 0 is present and compares as "0", and
    // 08188 compares as "8188".
    EXPECT_EQ(got->port ? std::to_string(*got->port) : "", want["port"].get<std::string>());
    EXPECT_EQ(got->pathname(), want["pathname"].get<std::string>());
    EXPECT_EQ(got->username, want["username"].get<std::string>());
    EXPECT_EQ(got->password, want["password"].get<std::string>());
  }
}

// Relative references against a base, as a browser follows a Location header.
TEST(WhatwgUrlTest, ResolvesAgainstABaseAsNodesUrlClassDoes) {
  auto node = platform::find_in_path("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  // Most rows share a base with a path, a query and a fragment, which shows what survives: rel/x
  // replaces start and gives the path /dir/rel/x, ../../../up stops at the root and gives /up, and
  // the empty text keeps the query but drops the fragment. https:same has the base's scheme and so
  // is relative, whereas http:other-scheme has another one and names a host.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"https://a.example/dir/start?x=1#f", "//b.example/p"},
      {"https://a.example/dir/start?x=1#f", "/abs?q"},
      {"https://a.example/dir/start?x=1#f", "rel/x"},
      {"https://a.example/dir/start?x=1#f", "../../../up"},
      {"https://a.example/dir/start?x=1#f", "?only"},
      {"https://a.example/dir/start?x=1#f", "#frag"},
      {"https://a.example/dir/start?x=1#f", ""},
      {"https://a.example/dir/start?x=1#f", "  \\\\c.example\\p\t "},
      {"https://a.example/dir/start?x=1#f", "https:same"},
      {"https://a.example/dir/start?x=1#f", "HTTPS://D.EXAMPLE/k"},
      {"https://a.example/dir/start?x=1#f", "http:other-scheme"},
      {"https://a.example/dir/start?x=1#f", "javascript:alert(1)"},
      {"https://a.example/dir/start?x=1#f", "mailto:x@y"},
      {"https://a.example/dir/start?x=1#f", "https://"},
      {"https://u:p@a.example:8443/d/s", "next"},
      {"https://u@a.example/d/s", "/root"},
      {"http://a.example", "x y"},
  };
  // A std::pair becomes a two-element JSON array with the base first, while the URL constructor
  // wants the reference first and the base second.
  const std::string script = R"(
    let data = ''; process.stdin.on('data', c => data += c); process.stdin.on('end', () => {
      const out = JSON.parse(data).map(([base, s]) => {
        try { return {ok: true, href: new URL(s, base).href}; } catch (e) { return {ok: false}; }
      });
      process.stdout.write(JSON.stringify(out));
    });)";
  platform::ProcessOptions options;
  options.program = *node;
  options.args = {"-e", script};
  options.stdin_mode = platform::Stdio::Pipe;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  auto run = platform::run_process(options, {}, nlohmann::json(pairs).dump());
  ASSERT_TRUE(run.has_value()) << format_app_error(run.error());
  ASSERT_TRUE(run->status.success()) << run->err;
  const auto expected = nlohmann::json::parse(run->out);
  ASSERT_EQ(expected.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE("base: " + pairs[i].first + " input: " + pairs[i].second);
    // The base goes through the same parser without a base of its own. It must succeed, as *base
    // is read on the next step.
    const auto base = parse_whatwg_url(pairs[i].first);
    ASSERT_TRUE(base.has_value());
    const auto got = parse_whatwg_url(pairs[i].second, *base);
    ASSERT_EQ(got.has_value(), expected[i]["ok"].get<bool>());
    // When both sides refuse, as for the row that ends after its two slashes with no host, there
    // is no href to compare.
    if (got) EXPECT_EQ(got->href(), expected[i]["href"].get<std::string>());
  }
}

// A mailto URL has neither a host nor a path made of segments, so /x has nothing to resolve
// against. The base itself must parse, or the refusal would say nothing about resolving.
TEST(WhatwgUrlTest, ResolvesNothingAgainstABaseWithoutAHost) {
  const auto base = parse_whatwg_url("mailto:a@b");
  ASSERT_TRUE(base.has_value());
  EXPECT_FALSE(parse_whatwg_url("/x", *base).has_value());
}

// An empty query or fragment is a value that is present and empty; an absent one has no value.
// Folding the two together would lose the bare ? or # when href() writes the URL out, so each
// input must come back exactly as it went in.
TEST(WhatwgUrlTest, KeepsEmptyQueryAndFragmentApartFromAbsentOnes) {
  const struct {
    const char* input;
    bool query;
    bool fragment;
  } cases[] = {
      {"http://h/", false, false},
      {"http://h/?", true, false},
      {"http://h/#", false, true},
      {"http://h/?#", true, true},
  };
  for (const auto& c : cases) {
    auto url = parse_whatwg_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->query.has_value(), c.query) << c.input;
    EXPECT_EQ(url->fragment.has_value(), c.fragment) << c.input;
    EXPECT_EQ(url->href(), c.input);
  }
}

// The first text holds the raw byte 0xFF, which occurs nowhere in UTF-8. The second is plain
// ASCII, but its host percent-decodes to that same byte, so checking only the input text would let
// it through.
TEST(WhatwgUrlTest, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(parse_whatwg_url("http://h/\xff"));
  EXPECT_FALSE(parse_whatwg_url("http://%ff/"));
}

}  // namespace
}  // namespace qv::net
