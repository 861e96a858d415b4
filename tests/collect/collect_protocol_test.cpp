/*
 * Drives the collect protocol without a socket: the tests hand text and binary frames straight to
 * a session and compare its replies as exact strings. The session reaches the outside through a
 * peer, and the recording peer here logs events, log lines and saves for the tests to inspect. A
 * blob takes two frames, metadata as text and then the bytes, so the session holds state between
 * calls and the order of the frames matters.
 */
#include "collect/ws_server/collect_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::collect {
namespace {

// The arguments of one `save_one` call, copied so they can be checked after the session has
// replied.
struct SaveCall {
  std::string url;
  std::optional<std::string> source_url;
  std::optional<std::string> project_id;
};

// Records what the protocol asks of the outside world; saves succeed unless the address
// contains "fail".
class RecordingPeer final : public CollectPeer {
 public:
  // Kept in the peer and not in the session, so a second session on the same peer would not count
  // as a first connection.
  bool connected = false;
  int text_frames = 0;
  // What the session is told is the active project; tests change it between frames.
  std::optional<std::string> project;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload text
  std::vector<std::string> logs;
  std::vector<SaveCall> saves;
  std::vector<BlobUpload> blobs;
  // Own copies of the bytes, so the checks do not depend on how long `blob.bytes` stays valid.
  std::vector<std::vector<std::uint8_t>> blob_bytes;

  // Returns true for the first text frame and false afterwards: the exchange sets the flag and
  // hands back its old value.
  bool note_text_frame() override {
    ++text_frames;
    return !std::exchange(connected, true);
  }
  std::optional<std::string> active_project_id() override { return project; }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    events.emplace_back(std::string(event), payload.dump());
  }
  void log_info(std::string_view line) override { logs.emplace_back(line); }
  // The number in the id is the count of calls so far, and a failing call is counted too. After
  // one success and one failure the next success would be A3.
  CollectOutcome save_one(const std::string& url, const std::optional<std::string>& source_url,
                          const std::optional<std::string>& project_id) override {
    saves.push_back({url, source_url, project_id});
    if (url.find("fail") != std::string::npos) return {std::nullopt, "media: boom " + url};
    return {CollectSaved{"A" + std::to_string(saves.size()), "名" + std::to_string(saves.size())},
            {}};
  }
  CollectOutcome save_blob(const BlobUpload& blob) override {
    blobs.push_back(blob);
    blob_bytes.emplace_back(blob.bytes.begin(), blob.bytes.end());
    return {CollectSaved{"B1", "blob"}, {}};
  }
  // Adds the comparison result, 1 for a match and 0 otherwise.
  int count(std::string_view event) const {
    int n = 0;
    for (const auto& e : events) n += e.first == event;
    return n;
  }
};

std::span<const std::uint8_t> frame_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares text and not parsed JSON, so key order matters: these fixed replies put `ok` before
// `error`, whereas the replies built from a save's outcome have sorted keys.
TEST(CollectProtocol, FixedRepliesAreSentExactly) {
  RecordingPeer peer;
  CollectSession s(peer);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"ping"})", R"({"ok":true,"pong":true})"},
      {"not json", R"({"ok":false,"error":"bad json"})"},
      {R"({"type":"PING"})", R"({"ok":false,"error":"unknown type"})"},
      {R"(["ping"])", R"({"ok":false,"error":"unknown type"})"},
      {R"("ping")", R"({"ok":false,"error":"unknown type"})"},
      {R"({"type":1})", R"({"ok":false,"error":"unknown type"})"},
      {R"({"type":"save"})", R"({"ok":false,"error":"empty url"})"},
      {R"({"type":"save","url":""})", R"({"ok":false,"error":"empty url"})"},
      {R"({"type":"save","url":7})", R"({"ok":false,"error":"empty url"})"},
      {R"({"type":"save_batch"})", R"({"ok":false,"error":"items must be an array","results":[]})"},
      {R"({"type":"save_batch","items":{}})",
       R"({"ok":false,"error":"items must be an array","results":[]})"},
      {R"({"type":"save_batch","items":[]})", R"({"ok":false,"error":"empty items","results":[]})"},
  };
  // One session takes all twelve frames, so the log below adds up over the whole table: ten lines,
  // the ping and the broken JSON being left out.
  for (const auto& [in, out] : cases) EXPECT_EQ(s.on_text(in), out) << in;
  // An empty or missing address is refused before the peer is asked to save.
  EXPECT_TRUE(peer.saves.empty());
  // Logged with the kind, or an empty one; not JSON and ping are not logged.
  EXPECT_EQ(
      peer.logs,
      (std::vector<std::string>{
          "collect ws recv: kind=PING", "collect ws recv: kind=", "collect ws recv: kind=",
          "collect ws recv: kind=", "collect ws recv: kind=save", "collect ws recv: kind=save",
          "collect ws recv: kind=save", "collect ws recv: kind=save_batch",
          "collect ws recv: kind=save_batch", "collect ws recv: kind=save_batch"}));
}

// The unparsable first frame gives one event and the unknown type none. The ping, the save and the
// batch add one each, making 4, although the save and the batch are themselves refused.
TEST(CollectProtocol, ConnectedIsEmittedOnTheFirstFrameAndOnEveryPingSaveAndBatch) {
  RecordingPeer peer;
  CollectSession s(peer);
  s.on_text("garbage");  // first text frame: connected
  s.on_text(R"({"type":"other"})");
  EXPECT_EQ(peer.count(kExtensionConnectedEvent), 1);
  s.on_text(R"({"type":"ping"})");
  s.on_text(R"({"type":"save","url":""})");
  s.on_text(R"({"type":"save_batch","items":5})");
  EXPECT_EQ(peer.count(kExtensionConnectedEvent), 4);
  EXPECT_EQ(peer.text_frames, 5);
  // Binary frames do not count as text frames.
  s.on_binary(frame_bytes("x"));
  EXPECT_EQ(peer.text_frames, 5);
}

TEST(CollectProtocol, TextOverTheLimitIsRefusedUnparsedAndKeepsAPendingBlob) {
  RecordingPeer peer;
  CollectSession s(peer);
  // Accepted metadata gets no reply of its own; the answer comes after the bytes.
  ASSERT_EQ(s.on_text(R"({"type":"save_blob","url":"https://x.test/a.png"})"), std::nullopt);
  // A ping padded with spaces to exactly 65,536 bytes is parsed; one byte more is not.
  std::string ping = R"({"type":"ping"})";
  // The ping is 15 bytes long, so 65,521 spaces fill it up to the limit.
  std::string at_limit = ping + std::string(kMaxCollectTextBytes - ping.size(), ' ');
  EXPECT_EQ(s.on_text(at_limit), R"({"ok":true,"pong":true})");
  EXPECT_EQ(s.on_text(at_limit + " "), R"({"error":"metadata exceeds 64 KiB limit","ok":false})");
  // The refused frame was not looked at, so the metadata sent before it still waits and the bytes
  // below complete it.
  EXPECT_TRUE(s.blob_pending());
  EXPECT_EQ(s.on_binary(frame_bytes("PIC")), R"({"asset_id":"B1","name":"blob","ok":true})");
}

TEST(CollectProtocol, SaveTakesTheSourceUrlFromSourceUrlElsePageUrl) {
  RecordingPeer peer;
  peer.project = "P1";
  CollectSession s(peer);
  // A `source_url` that is present but null counts as given: the page address is not used and the
  // save gets no source.
  EXPECT_EQ(s.on_text(R"({"type":"save","url":"u1","source_url":null,"page_url":"p"})"),
            R"({"asset_id":"A1","name":"名1","ok":true})");
  s.on_text(R"({"type":"save","url":"u2","page_url":"p"})");
  s.on_text(R"({"type":"save","url":"u3","source_url":"s","page_url":"p"})");
  EXPECT_EQ(s.on_text(R"({"type":"save","url":"fail"})"),
            R"({"error":"media: boom fail","ok":false})");
  ASSERT_EQ(peer.saves.size(), 4u);
  EXPECT_EQ(peer.saves[0].source_url, std::nullopt);
  EXPECT_EQ(peer.saves[1].source_url, "p");
  EXPECT_EQ(peer.saves[2].source_url, "s");
  EXPECT_EQ(peer.saves[0].project_id, "P1");
  // Three of the four saves succeeded; the failed one announces no change.
  EXPECT_EQ(peer.count(kLibraryAssetsChangedEvent), 3);
}

// One item of each kind in one batch: `media_url` beats `url`, a null `media_url` does not fall
// back to `url`, and something that is not an object is answered like an item without an address.
// Results keep the order of the items, and `ok` is false as soon as one of them failed.
TEST(CollectProtocol, BatchRepliesPerItemWithCopiedFieldsAndSortedKeys) {
  RecordingPeer peer;
  CollectSession s(peer);
  const std::string msg = R"({"type":"save_batch","source_url":"S","page_url":"P","items":[
      {"media_url":"m1","url":"ignored","source_id":"s1","index":0,"media_kind":"image"},
      {"media_url":null,"url":"u2","index":1},
      {"url":"u3","source_url":null},
      {"url":"fail-4","source_url":"own"},
      "not an object"]})";
  EXPECT_EQ(
      s.on_text(msg),
      R"({"ok":false,"results":[{"asset_id":"A1","index":0,"media_kind":"image","name":"名1","ok":true,"source_id":"s1"},)"
      R"({"error":"empty media_url","index":1,"ok":false},{"asset_id":"A2","name":"名2","ok":true},)"
      R"({"error":"media: boom fail-4","ok":false},{"error":"empty media_url","ok":false}],"saved":2,"total":5})");
  // Three of five: the two items without an address are answered without asking the peer. The
  // second success is A2 because the failing save comes after it.
  ASSERT_EQ(peer.saves.size(), 3u);
  EXPECT_EQ(peer.saves[0].url, "m1");
  EXPECT_EQ(peer.saves[0].source_url, "S");
  EXPECT_EQ(peer.saves[1].source_url, std::nullopt);  // the item's own null wins
  EXPECT_EQ(peer.saves[2].source_url, "own");
  // Each saved item announces itself.
  std::vector<std::string> changed;
  for (const auto& [name, payload] : peer.events) {
    if (name == kLibraryAssetsChangedEvent) changed.push_back(payload);
  }
  // The failing and the refused items are absent here.
  EXPECT_EQ(changed, (std::vector<std::string>{R"({"asset_id":"A1","name":"名1"})",
                                               R"({"asset_id":"A2","name":"名2"})"}));
  // Without a message source_url, items take the page_url.
  s.on_text(R"({"type":"save_batch","page_url":"P","items":[{"url":"u5"}]})");
  EXPECT_EQ(peer.saves.back().source_url, "P");
}

TEST(CollectProtocol, BatchLimitIsOneHundredItems) {
  // Builds a batch message of `n` items with the addresses u0, u1 and so on.
  auto batch = [](int n) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < n; ++i) items.push_back({{"url", "u" + std::to_string(i)}});
    return nlohmann::json{{"type", "save_batch"}, {"items", items}}.dump();
  };
  RecordingPeer peer;
  CollectSession s(peer);
  // One item too many refuses the whole batch; it is not cut down to the first hundred.
  EXPECT_EQ(s.on_text(batch(101)), R"({"ok":false,"error":"batch limit is 100","results":[]})");
  EXPECT_TRUE(peer.saves.empty());
  // Parsed, because the full text would hold a hundred results and the totals are enough here.
  const auto reply = nlohmann::json::parse(*s.on_text(batch(100)));
  EXPECT_EQ(reply["saved"], 100);
  EXPECT_EQ(reply["total"], 100);
  EXPECT_EQ(reply["ok"], true);
}

// Walks one session through the states of its single blob slot: empty, filled by metadata, emptied
// by the bytes.
TEST(CollectProtocol, BlobSlotFollowsItsTable) {
  RecordingPeer peer;
  peer.project = "P1";
  CollectSession s(peer);
  // Bytes without metadata.
  EXPECT_EQ(s.on_binary(frame_bytes("x")),
            R"({"error":"binary payload without save_blob metadata","ok":false})");
  // Metadata, a second one refused, a ping between, a project switch: the first metadata and
  // its project win.
  EXPECT_EQ(
      s.on_text(
          R"({"type":"save_blob","requested_url":"R1","page_url":"","effective_url":"E1","file_name":"f.png","content_type":"image/png"})"),
      std::nullopt);
  EXPECT_EQ(s.on_text(R"({"type":"save_blob","requested_url":"R2"})"),
            R"({"error":"save_blob metadata already pending","ok":false})");
  EXPECT_EQ(s.on_text(R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
  // The project is fixed when the metadata arrives, so a switch before the bytes does not move the
  // blob to P2.
  peer.project = "P2";
  EXPECT_EQ(s.on_binary(frame_bytes("PIC")), R"({"asset_id":"B1","name":"blob","ok":true})");
  ASSERT_EQ(peer.blobs.size(), 1u);
  EXPECT_EQ(peer.blobs[0].requested_url, "R1");
  EXPECT_EQ(peer.blobs[0].source_url, "E1");  // empty page address: the effective one
  EXPECT_EQ(peer.blobs[0].project_id, "P1");
  EXPECT_EQ(peer.blobs[0].file_name, "f.png");
  EXPECT_EQ(peer.blob_bytes[0], (std::vector<std::uint8_t>{'P', 'I', 'C'}));
  // The bytes used up the metadata, so another blob needs its own.
  EXPECT_FALSE(s.blob_pending());

  // Only url, empty effective_url: url stands for both; the page wins as source when given.
  s.on_text(R"({"type":"save_blob","url":"U","effective_url":"","page_url":"PG"})");
  s.on_binary(frame_bytes("x"));
  EXPECT_EQ(peer.blobs[1].requested_url, "U");
  EXPECT_EQ(peer.blobs[1].effective_url, "U");
  EXPECT_EQ(peer.blobs[1].source_url, "PG");

  // No address at all: refused after the bytes; requested_url present but not a string does not
  // fall back to url.
  s.on_text(R"({"type":"save_blob","requested_url":5,"url":"U"})");
  EXPECT_EQ(s.on_binary(frame_bytes("x")), R"({"error":"empty source url","ok":false})");
  // Still two: the refused blob did not reach the peer.
  EXPECT_EQ(peer.blobs.size(), 2u);
}

TEST(CollectProtocol, OversizedBlobDropsItsMetadata) {
  RecordingPeer peer;
  CollectSession s(peer);
  // One byte over the limit.
  std::vector<std::uint8_t> big(kMaxCollectBlobBytes + 1, 0);
  s.on_text(R"({"type":"save_blob","url":"U"})");
  EXPECT_EQ(s.on_binary(big), R"({"error":"binary payload exceeds 50 MiB limit","ok":false})");
  // The oversized frame emptied the slot although nothing was saved, so the sender has to repeat
  // the metadata before trying again.
  EXPECT_EQ(s.on_binary(frame_bytes("x")),
            R"({"error":"binary payload without save_blob metadata","ok":false})");
  // Now exactly at the limit, which is accepted.
  big.pop_back();
  s.on_text(R"({"type":"save_blob","url":"U"})");
  EXPECT_EQ(s.on_binary(big), R"({"asset_id":"B1","name":"blob","ok":true})");
}

}  // namespace
}  // namespace qv::collect
