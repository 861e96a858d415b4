/*
 * Turns one incoming message at a time into calls on the peer and a JSON reply. Text is
 * size-checked, parsed and dispatched on its type; a save_blob only leaves its metadata behind,
 * and the next binary message takes that metadata and completes the save. The pending metadata is
 * the only state the session itself keeps between messages, and other text messages may come in
 * between without disturbing it.
 */
#include "collect/ws_server/collect_protocol.h"

#include <utility>

namespace qv::collect {

namespace {

using nlohmann::json;

constexpr std::string_view kPong = R"({"ok":true,"pong":true})";
constexpr std::string_view kBadJson = R"({"ok":false,"error":"bad json"})";
constexpr std::string_view kUnknownType = R"({"ok":false,"error":"unknown type"})";
constexpr std::string_view kEmptyUrl = R"({"ok":false,"error":"empty url"})";
// The refusals of a batch carry an empty results array, so a reader finds that key in every reply
// save_batch builds.
constexpr std::string_view kItemsNotArray =
    R"({"ok":false,"error":"items must be an array","results":[]})";
constexpr std::string_view kEmptyItems = R"({"ok":false,"error":"empty items","results":[]})";
constexpr std::string_view kBatchLimit =
    R"({"ok":false,"error":"batch limit is 100","results":[]})";

// The string value of `key`, none when absent or not a string.
std::optional<std::string> string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_key(const json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// `source_url` decides alone when present (a non-string is none); else `page_url`.
std::optional<std::string> message_source_url(const json& msg) {
  if (has_key(msg, "source_url")) return string_at(msg, "source_url");
  return string_at(msg, "page_url");
}

}  // namespace

json collect_ok_json(const CollectSaved& saved) {
  return json{{"asset_id", saved.asset_id}, {"name", saved.name}, {"ok", true}};
}

std::string collect_reply_text(const json& reply) {
  // The default strict handler would throw on invalid UTF-8, which an error text or asset name
  // could hold; with replace the reply still goes out.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string collect_error_reply(std::string_view error) {
  return collect_reply_text(json{{"error", error}, {"ok", false}});
}

std::optional<std::string> CollectSession::on_text(std::string_view text) {
  // Runs before any check, so an oversized or malformed text frame counts as a sign of life too.
  if (peer_.note_text_frame()) peer_.emit(kExtensionConnectedEvent, nullptr);
  // Refused unparsed: a pending blob is not touched.
  if (text.size() > kMaxCollectTextBytes)
    return collect_error_reply("metadata exceeds 64 KiB limit");

  // With exceptions off, bad input gives a discarded value; that is no object, so it falls past
  // the save_blob test to the "bad json" reply.
  json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_object() && string_at(msg, "type") == "save_blob") {
    // The first save_blob stays pending, so the next binary message still belongs to that one.
    if (pending_) return collect_error_reply("save_blob metadata already pending");
    peer_.log_info("collect ws recv: kind=save_blob");
    // The project of the blob is the one open now, not when its bytes arrive.
    auto project = peer_.active_project_id();
    pending_ = PendingBlob{std::move(msg), std::move(project)};
    // No reply yet: the answer to a save_blob follows its binary message.
    return std::nullopt;
  }
  const auto project_id = peer_.active_project_id();
  if (msg.is_discarded()) return std::string(kBadJson);
  // A message that is no object, or has no string type, gets the empty kind here and ends at the
  // "unknown type" reply.
  const std::string kind = string_at(msg, "type").value_or("");
  if (kind == "ping") {
    peer_.emit(kExtensionConnectedEvent, nullptr);
    return std::string(kPong);
  }
  peer_.log_info("collect ws recv: kind=" + kind);
  if (kind == "save") {
    peer_.emit(kExtensionConnectedEvent, nullptr);
    return save(msg, project_id);
  }
  if (kind == "save_batch") {
    peer_.emit(kExtensionConnectedEvent, nullptr);
    return save_batch(msg, project_id);
  }
  return std::string(kUnknownType);
}

// The change event is sent only when the peer reports a saved asset, and before the reply is
// returned.
std::string CollectSession::save(const json& msg, const std::optional<std::string>& project_id) {
  const auto url = string_at(msg, "url");
  if (!url || url->empty()) return std::string(kEmptyUrl);
  const CollectOutcome out = peer_.save_one(*url, message_source_url(msg), project_id);
  if (!out.saved) return collect_error_reply(out.error);
  peer_.emit(kLibraryAssetsChangedEvent, nullptr);
  return collect_reply_text(collect_ok_json(*out.saved));
}

// Saves the items one after another; a failed one does not stop the rest, and each gets an entry
// in results at its own position. The top-level ok needs all of them: three items with one failure
// give ok false, saved 2, total 3. `msg` is an object here, because on_text has already read its
// type.
std::string CollectSession::save_batch(const json& msg,
                                       const std::optional<std::string>& project_id) {
  const auto items = msg.find("items");
  if (items == msg.end() || !items->is_array()) return std::string(kItemsNotArray);
  if (items->empty()) return std::string(kEmptyItems);
  if (items->size() > kMaxCollectBatchItems) return std::string(kBatchLimit);

  json results = json::array();
  std::size_t saved = 0;
  for (const json& item : *items) {
    std::string address;
    if (item.is_object()) {
      // media_url decides alone when present: if it is empty or not a string, the item is refused
      // even when its url is usable.
      address = has_key(item, "media_url") ? string_at(item, "media_url").value_or("")
                                           : string_at(item, "url").value_or("");
    }
    // An item's own source_url key wins, even with a non-string value, which means none; items
    // without the key share the address of the message.
    const std::optional<std::string> source_url =
        has_key(item, "source_url") ? string_at(item, "source_url") : message_source_url(msg);
    json entry;
    if (address.empty()) {
      entry = json{{"error", "empty media_url"}, {"ok", false}};
    } else {
      const CollectOutcome out = peer_.save_one(address, source_url, project_id);
      if (out.saved) {
        ++saved;
        peer_.emit(kLibraryAssetsChangedEvent,
                   json{{"asset_id", out.saved->asset_id}, {"name", out.saved->name}});
        entry = collect_ok_json(*out.saved);
      } else {
        entry = json{{"error", out.error}, {"ok", false}};
      }
    }
    if (item.is_object()) {
      // Copied back unchanged, whatever their JSON type, into failed entries too, so the sender
      // can match an entry to its item.
      for (const char* key : {"source_id", "index", "media_kind"}) {
        if (const auto it = item.find(key); it != item.end()) entry[key] = *it;
      }
    }
    results.push_back(std::move(entry));
  }
  const json reply{{"ok", saved == items->size()},
                   {"results", std::move(results)},
                   {"saved", saved},
                   {"total", items->size()}};
  return collect_reply_text(reply);
}

std::string CollectSession::on_dropped(bool binary, std::string_view error) {
  // Otherwise the next binary message would be paired with metadata whose own bytes were dropped.
  if (binary) pending_.reset();
  return collect_error_reply(error);
}

std::optional<std::string> CollectSession::on_binary(std::span<const std::uint8_t> bytes) {
  // Taking the metadata out first means that each refusal below also leaves nothing pending; a
  // retry has to start with a new save_blob.
  std::optional<PendingBlob> pending = std::exchange(pending_, std::nullopt);
  if (!pending) return collect_error_reply("binary payload without save_blob metadata");
  if (bytes.size() > kMaxCollectBlobBytes) {
    return collect_error_reply("binary payload exceeds 50 MiB limit");
  }
  const json& meta = pending->meta;
  BlobUpload blob;
  blob.requested_url = has_key(meta, "requested_url")
                           ? string_at(meta, "requested_url").value_or("")
                           : string_at(meta, "url").value_or("");
  const auto effective = string_at(meta, "effective_url");
  // The addresses fall back in a chain: with only url set to A, the requested, effective and
  // source addresses are all A; adding a page_url P changes just the source address to P.
  blob.effective_url = effective && !effective->empty() ? *effective : blob.requested_url;
  const auto page = string_at(meta, "page_url");
  blob.source_url = page && !page->empty() ? *page : blob.effective_url;
  blob.file_name = string_at(meta, "file_name");
  blob.content_type = string_at(meta, "content_type");
  blob.project_id = std::move(pending->project_id);
  // A view of the caller's buffer, not a copy: it is valid no longer than that buffer.
  blob.bytes = bytes;
  if (blob.requested_url.empty()) return collect_error_reply("empty source url");
  const CollectOutcome out = peer_.save_blob(blob);
  if (!out.saved) return collect_error_reply(out.error);
  peer_.emit(kLibraryAssetsChangedEvent, nullptr);
  return collect_reply_text(collect_ok_json(*out.saved));
}

}  // namespace qv::collect
