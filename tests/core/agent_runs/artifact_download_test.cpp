/*
 * Tests the way of an agent's picture from a run snapshot to a file in the library's cache. The
 * fixture builds a run record that lists artifacts, scripts the fake backend to answer with a
 * download address, and serves the bytes from a local host. The tests then compare error texts,
 * request counts and the cache file, which shows how far each attempt got. The plain tests at the
 * end cover cache paths and the checking of rendered pictures without any transfer.
 */
#include "core/agent_runs/artifact_download.h"

#include <set>
#include <vector>

#include "common/digest.h"
#include "common/pictures.h"
#include "core/agent_runs/agent_run_cloud.h"
#include "core/agent_runs/render_output.h"

namespace qv::core::agent_runs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentArtifactHost;
using test::text_of;

class ArtifactDownload : public AgentRunCloud {
 protected:
  // Puts the artifact list where the download looks for it in the snapshot. The skill matters too:
  // the layout renderer's runs also need a render manifest.
  CloudAgentRunRecord run_with(json artifacts, std::string skill = "quorvelle-unified-agent") {
    CloudAgentRunRecord r;
    r.run_id = "r1";
    r.conversation_id = "conv-1";
    r.skill_id = std::move(skill);
    r.status = "running";
    r.snapshot = {{"run", {{"status", "running"}}}, {"artifacts", std::move(artifacts)}};
    return r;
  }
  // Size and digest are computed from the bytes given, so an untouched entry passes verification
  // and a test can spoil one field at a time.
  static json entry(const std::string& id, const std::string& bytes,
                    const std::string& mime = "image/png") {
    return {{"id", id},
            {"role", "final_result"},
            {"mime", mime},
            {"bytes", bytes.size()},
            {"sha256", test::sha256_hex(bytes)}};
  }
  Result<DownloadedAgentArtifact> download(const CloudAgentRunRecord& r, const std::string& id) {
    return run(download_agent_artifact(lib.root(), *cloud, r, id));
  }
  // Success becomes "<ok>", so a test that expects an error prints a readable mismatch when the
  // download works.
  std::string error_of(const CloudAgentRunRecord& r, const std::string& id) {
    auto d = download(r, id);
    return d ? "<ok>" : text_of(d.error());
  }
  // Scripts `artifact_url` to answer `url`.
  void sign(const std::string& url) { script({test::agent_reply(json{{"url", url}})}); }
  // The folder is the name expected on disk, already escaped; it is not derived from a
  // conversation id here.
  fs::path cache(const std::string& file, const std::string& folder = "conv-1") {
    return lib.root() / "agent-runs" / folder / file;
  }

  AgentArtifactHost host{account.ca_file(), account.key_file()};
  const std::string png = test::photo_bytes(64, 48, 1, test::ImageFormat::Png);
};

TEST_F(ArtifactDownload, DownloadsVerifiesCachesAndThenServesTheCache) {
  auto r = run_with({entry("a1", png)});
  sign(host.serve("/obj/a1", png));
  auto d = download(r, "a1");
  ASSERT_TRUE(d) << text_of(d.error());
  EXPECT_EQ(d->path, cache("a1.png").string());
  EXPECT_EQ(test::sha256_hex(test::read_file(cache("a1.png"))), test::sha256_hex(png));
  // Compared as text, so the order of the members counts. Width and height are null although the
  // picture is 64 x 48: without a render manifest no size is reported.
  EXPECT_EQ(write_agent_preview(*d).dump(),
            R"({"runId":"r1","artifactId":"a1","path":")" + cache("a1.png").string() +
                R"(","mime":"image/png","sha256":")" + test::sha256_hex(png) +
                R"(","role":"final_result","index":null,"width":null,"height":null})");
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The storage host must not receive the account's credentials; the signed address alone gives
  // access.
  EXPECT_FALSE(requests[0].authorization || requests[0].apikey);
  EXPECT_EQ(actions().back(), (json{{"action", "artifact_url"}, {"artifactId", "a1"}}));

  // A verified cache file costs no request at all; an upper-case listed digest still matches
  // and is repeated as listed.
  auto upper = r;
  std::string sha = test::sha256_hex(png);
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.snapshot["artifacts"][0]["sha256"] = sha;
  // The count is taken before the call, so an equal count afterwards proves that no address was
  // asked for.
  const auto calls = actions().size();
  d = download(upper, "a1");
  ASSERT_TRUE(d) << text_of(d.error());
  EXPECT_EQ(d->sha256, sha);
  EXPECT_EQ(actions().size(), calls);
  EXPECT_EQ(host.requests().size(), 1u);

  // A cache file of the right size but another content is fetched again and replaced.
  std::string tampered = png;
  // Flips one bit of the last byte. The length stays the same, so the digest is what has to notice
  // the change.
  tampered[tampered.size() - 1] ^= 1;
  test::write_file(cache("a1.png"), tampered);
  // The object is still being served, so a new address is enough; the request count goes from 1 to
  // 2.
  sign(host.base_url() + "/obj/a1");
  ASSERT_TRUE(download(r, "a1"));
  EXPECT_EQ(test::read_file(cache("a1.png")), png);
  EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(ArtifactDownload, SnapshotChecksBeforeAnyRequest) {
  // 80 characters is the longest id accepted; the first case below has 81 and is refused.
  const std::string id80(80, 'a');
  // The edits below go by position: 0 and 1 are the two "dup" entries, 2 is "hidden", and so on up
  // to 7 for "slice".
  json list = {entry("dup", png),       entry("dup", png),   entry("hidden", png),
               entry("gif", png),       entry("zero", png),  entry("huge", png),
               entry("short-sha", png), entry("slice", png), entry(id80, png)};
  list[0]["user_visible"] = false;  // the first of two entries decides
  list[2]["user_visible"] = false;
  list[3]["mime"] = "image/gif";
  list[4]["bytes"] = 0;
  // One byte more than 20 MiB (20 * 1024 * 1024 = 20971520).
  list[5]["bytes"] = 20971521;
  // One digit short of the 64 that a SHA-256 digest has in hex.
  list[6]["sha256"] = std::string(63, 'a');
  list[7]["role"] = "slice_screenshot";
  // Has neither size nor digest, yet the error expected is the one for a missing picture: the role
  // is judged before those fields are.
  list.push_back({{"id", "role-x"}, {"role", "other"}, {"mime", "image/png"}});
  auto r = run_with(list);
  struct Case {
    std::string id;
    std::string error;
  };
  // The messages show which check refused: the form of the id, the lookup, the format, or the size
  // and digest. "short-sha" gets past the first, so a hyphen is allowed in an id where "_" and "."
  // are not.
  const std::vector<Case> cases = {
      {std::string(81, 'a'), "cloud: Agent 图片产物 id 无效"},
      {"a_b", "cloud: Agent 图片产物 id 无效"},
      {"a.b", "cloud: Agent 图片产物 id 无效"},
      {"", "cloud: Agent 图片产物 id 无效"},
      {"dup", "cloud: 图片产物不存在、不可见或已被替换"},
      {"hidden", "cloud: 图片产物不存在、不可见或已被替换"},
      {"role-x", "cloud: 图片产物不存在、不可见或已被替换"},
      {"missing", "cloud: 图片产物不存在、不可见或已被替换"},
      {"gif", "cloud: Agent 图片产物格式无效"},
      {"zero", "cloud: Agent 图片产物校验信息无效"},
      {"huge", "cloud: Agent 图片产物校验信息无效"},
      {"short-sha", "cloud: Agent 图片产物校验信息无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(r, c.id), c.error) << c.id;
  EXPECT_TRUE(actions().empty());

  // 80 characters and a slice screenshot pass the lookup (and then ask for an address).
  script({test::agent_error(404, "gone"), test::agent_error(404, "gone")});
  EXPECT_EQ(error_of(r, id80), "cloud: gone");
  EXPECT_EQ(error_of(r, "slice"), "cloud: gone");

  // A layout render without a render output fails before the cache or the cloud.
  auto layout = run_with({entry("a1", png)}, "quorvelle-html-layout-render");
  // The two lookups above have already asked the backend, so the comparison is with the current
  // count, not with zero.
  const auto calls = actions().size();
  EXPECT_EQ(error_of(layout, "a1"), "cloud: HTML 截图缺少可验证的渲染清单");
  EXPECT_EQ(actions().size(), calls);
}

TEST_F(ArtifactDownload, TransferFailuresNeverWriteTheCache) {
  const std::string body = test::photo_bytes(300, 200, 2, test::ImageFormat::Png);
  auto r = run_with({entry("a1", body)});
  struct Case {
    AgentArtifactHost::Body kind;
    std::string error_prefix;
  };
  // A body of the wrong length, an endless one included, is an integrity failure. A cut connection
  // and a redirect to plain http are transfer failures; their messages go on with a detail after
  // the colon, so prefixes are compared.
  const std::vector<Case> cases = {
      {AgentArtifactHost::Body::kLonger, "cloud: Agent 图片完整性校验失败"},
      {AgentArtifactHost::Body::kShorter, "cloud: Agent 图片完整性校验失败"},
      {AgentArtifactHost::Body::kEndless, "cloud: Agent 图片完整性校验失败"},
      {AgentArtifactHost::Body::kCut, "cloud: 读取 Agent 图片失败: "},
      {AgentArtifactHost::Body::kRedirectToHttp, "cloud: 下载 Agent 图片失败: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own address, "/case0", "/case1" and so on, so one case's body is not
    // served to another.
    sign(host.serve("/case" + std::to_string(n++), body, c.kind));
    const auto error = error_of(r, "a1");
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_FALSE(fs::exists(cache("a1.png")));
  }
  // No request to the http address was made, and no request carried an account header.
  for (const auto& req : host.requests()) {
    EXPECT_FALSE(req.target.ends_with("-plain"));
    EXPECT_FALSE(req.authorization || req.apikey);
  }

  // A wrong digest in the snapshot; an http or missing address; a refusal of the host.
  auto wrong = r;
  // 64 hex digits are well formed, so the snapshot check lets the entry through and the mismatch
  // shows up only once the bytes have arrived.
  wrong.snapshot["artifacts"][0]["sha256"] = std::string(64, 'b');
  sign(host.serve("/exact", body));
  EXPECT_EQ(error_of(wrong, "a1"), "cloud: Agent 图片完整性校验失败");
  // Plain http, a value that is not a string, and https without a host. The unchanged request
  // count below shows that they are refused before the storage host is contacted.
  script({test::agent_reply(json{{"url", "http://127.0.0.1/x"}}),
          test::agent_reply(json{{"url", 5}}), test::agent_reply(json{{"url", "https:///x"}})});
  const auto before = host.requests().size();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(r, "a1"), "cloud: Agent 图片下载地址不安全");
  EXPECT_EQ(host.requests().size(), before);
  // Nothing is served at this path, so the address passes and the host itself answers 404.
  sign(host.base_url() + "/nothing-here");
  EXPECT_EQ(error_of(r, "a1"), "cloud: 下载 Agent 图片失败（HTTP 404）");
  EXPECT_FALSE(fs::exists(cache("a1.png")));

  // The slow body arrives whole.
  sign(host.serve("/slow", body, AgentArtifactHost::Body::kSlow));
  EXPECT_EQ(error_of(r, "a1"), "<ok>");
}

TEST_F(ArtifactDownload, RenderedSizeIsCheckedAlsoOnACacheHit) {
  const std::string jpeg = test::photo_bytes(1024, 768, 3, test::ImageFormat::Jpeg);
  auto r = run_with({entry("shot", jpeg, "image/jpeg")});
  // The manifest claims a height of 767 for a picture of 1024 x 768. The digest still matches, so
  // the one missing pixel row is the sole reason for the refusal.
  r.snapshot["renderManifest"] = {{"outputs",
                                   {{{"artifactId", "shot"},
                                     {"role", "full_page_screenshot"},
                                     {"index", 2},
                                     {"clipDevicePx", {{"width", 1024}, {"height", 767}}}}}}};
  sign(host.serve("/shot", jpeg));
  EXPECT_EQ(error_of(r, "shot"), "cloud: Agent 图片实际格式不匹配");
  EXPECT_FALSE(fs::exists(cache("shot.jpg")));

  // The same file in the cache is not trusted: fetched again, and refused the same way.
  test::write_file(cache("shot.jpg"), jpeg);
  sign(host.base_url() + "/shot");
  EXPECT_EQ(error_of(r, "shot"), "cloud: Agent 图片实际格式不匹配");
  EXPECT_EQ(host.requests().size(), 2u);

  // With the height corrected, the file placed by hand passes. No new address is scripted, which
  // also shows that the refusal above left the cache file where it was.
  r.snapshot["renderManifest"]["outputs"][0]["clipDevicePx"]["height"] = 768;
  auto d = download(r, "shot");
  ASSERT_TRUE(d) << text_of(d.error());
  // The role comes from the manifest; the artifact's own entry says "final_result".
  EXPECT_EQ(d->role, "full_page_screenshot");
  EXPECT_EQ(d->index, 2u);
  EXPECT_EQ(d->width, 1024u);
  EXPECT_EQ(d->height, 768u);
  EXPECT_EQ(host.requests().size(), 2u);  // served from the cache
}

TEST_F(ArtifactDownload, ConversationIdsNameOneSafeFolderEach) {
  // Letters, digits and hyphens stay as they are, so an ordinary UUID remains readable as a folder
  // name.
  EXPECT_EQ(cache_folder_name("0b9a5c1e-7f1d-4c9e-a1b2-3c4d5e6f7a8b"),
            "0b9a5c1e-7f1d-4c9e-a1b2-3c4d5e6f7a8b");
  EXPECT_EQ(cache_folder_name(".."), "%2E%2E");
  EXPECT_EQ(cache_folder_name("../x"), "%2E%2E%2Fx");
  EXPECT_EQ(cache_folder_name("/"), "%2F");
  // An empty id gives an empty name, so its files lie directly under agent-runs.
  EXPECT_EQ(cache_folder_name(""), "");
  EXPECT_EQ(cache_folder_name("a%2F"), "a%252F");  // "%" itself is escaped: injective
  EXPECT_NE(cache_folder_name("a/"), cache_folder_name("a%2F"));

  // A hostile conversation id stays inside agent-runs; two runs of one conversation share it.
  auto r = run_with({entry("a1", png)});
  // Escaped character by character: each "." becomes %2E and each "/" becomes %2F, which leaves a
  // single folder name.
  r.conversation_id = "../../escape";
  sign(host.serve("/a1", png));
  ASSERT_EQ(error_of(r, "a1"), "<ok>");
  EXPECT_TRUE(fs::exists(cache("a1.png", "%2E%2E%2F%2E%2E%2Fescape")));
  // This is where the raw id would lead: from agent-runs two steps up to the library's parent,
  // then "escape".
  EXPECT_FALSE(fs::exists(lib.root().parent_path() / "escape"));
  auto other = r;
  // Another run with the same conversation id: the folder depends on the conversation alone.
  other.run_id = "r2";
  other.snapshot["artifacts"].push_back(entry("a2", png));
  sign(host.serve("/a2", png));
  ASSERT_EQ(error_of(other, "a2"), "<ok>");
  EXPECT_TRUE(fs::exists(cache("a2.png", "%2E%2E%2F%2E%2E%2Fescape")));
}

// The path is public: whatever ids it is handed, the file stays in its conversation's folder,
// and different ids never share a file.
TEST(AgentArtifactCachePath, IdsNeverLeaveTheirFolderNorShareAName) {
  const fs::path root = "/lib";
  const struct {
    std::string conversation, artifact;
  } cases[] = {{"conv-1", "a1"},    {"conv-1", "../x"}, {"conv-1", "a/b"},   {"conv-1", ".."},
               {"conv-1", "/abs"},  {"conv-1", "a.b"},  {"conv-1", "a%2Eb"}, {"..", "a1"},
               {"../conv-1", "a1"}, {"", "a1"},         {"a/b", "../../x"}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const auto path = agent_artifact_cache_path(root, c.conversation, c.artifact, "png");
    SCOPED_TRACE(c.conversation + " | " + c.artifact + " -> " + path.string());
    std::vector<std::string> parts;
    // The comparison is purely textual, so /lib need not exist. A path outside agent-runs would
    // show up as a ".." part, which the checks below reject.
    for (const auto& part : path.lexically_relative(root / "agent-runs")) {
      if (!part.empty()) parts.push_back(part.string());
    }
    // <conversation>/<artifact>.png, one component each (an empty conversation names none)
    const std::size_t depth = c.conversation.empty() ? 1 : 2;
    ASSERT_EQ(parts.size(), depth);
    for (const auto& part : parts) EXPECT_TRUE(part != ".." && part != "." && part != "/");
    if (depth == 2) EXPECT_EQ(parts[0], cache_folder_name(c.conversation));
    EXPECT_EQ(parts.back(), cache_folder_name(c.artifact) + ".png");
    // insert reports false for a path seen before. "a.b" and "a%2Eb" are the close pair: they
    // become "a%2Eb" and "a%252Eb".
    EXPECT_TRUE(seen.insert(path.string()).second);
  }
  EXPECT_EQ(agent_artifact_cache_path(root, "conv-1", "a1b2", "jpg"),
            root / "agent-runs" / "conv-1" / "a1b2.jpg");
  EXPECT_EQ(agent_artifact_cache_path(root, "conv-1", "../x", "png"),
            root / "agent-runs" / "conv-1" / "%2E%2E%2Fx.png");
}

TEST(RenderOutput, SignaturesAndSizes) {
  const std::string png = test::photo_bytes(20, 10, 1, test::ImageFormat::Png);
  const std::string jpeg = test::photo_bytes(20, 10, 1, test::ImageFormat::Jpeg);
  const std::string webp = test::photo_bytes(20, 10, 1, test::ImageFormat::Webp);
  const std::string gif = test::photo_bytes(20, 10, 1, test::ImageFormat::Gif);
  // Without a width and height just the file's format is checked against the type; with them the
  // real size must match too.
  auto check = [](std::string_view mime, const std::string& b, std::optional<std::uint32_t> w,
                  std::optional<std::uint32_t> h) {
    return read_render_output(mime, {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, w,
                              h);
  };
  EXPECT_TRUE(check("image/png", png, 20, 10));
  EXPECT_TRUE(check("image/jpeg", jpeg, std::nullopt, std::nullopt));
  EXPECT_TRUE(check("image/webp", webp, 20, 10));
  EXPECT_FALSE(check("image/webp", webp, 21, 10));
  // The PNG signature is 8 bytes long, so 7 of them are not enough.
  EXPECT_FALSE(check("image/png", png.substr(0, 7), std::nullopt, std::nullopt));
  EXPECT_FALSE(check("image/png", jpeg, std::nullopt, std::nullopt));
  // A real GIF under its correct type is still refused: matching bytes do not help a format that
  // is not accepted.
  EXPECT_FALSE(check("image/gif", gif, std::nullopt, std::nullopt));

  // The first "a" has a negative width and the second is valid, which tells "first entry" apart
  // from "first usable entry". "b" tests the 32-bit limits: its width is the largest value that
  // fits, its index one more than that.
  const json snapshot = {{"renderManifest",
                          {{"outputs",
                            {{{"artifactId", "a"},
                              {"role", "viewport_screenshot"},
                              {"clipDevicePx", {{"width", -1}, {"height", 2}}}},
                             {{"artifactId", "a"},
                              {"role", "viewport_screenshot"},
                              {"clipDevicePx", {{"width", 1}, {"height", 2}}}},
                             {{"artifactId", "b"},
                              {"role", "full_page_screenshot"},
                              {"index", 4294967296},
                              {"clipDevicePx", {{"width", 4294967295}, {"height", 2}}}}}}}}};
  EXPECT_FALSE(parse_render_manifest_outputs(snapshot, "a"));  // the first entry decides
  auto b = parse_render_manifest_outputs(snapshot, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 4294967295u);
  // An index that does not fit is dropped and the output is kept, whereas the bad width of "a"
  // loses the whole output.
  EXPECT_EQ(b->index, std::nullopt);
}

}  // namespace
}  // namespace qv::core::agent_runs
