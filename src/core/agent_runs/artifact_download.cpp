/*
 * Fetches one picture made by an agent run and keeps it in a cache below the library folder.
 * read_promise first takes from the run's snapshot what the picture must be: type, size, digest
 * and, where listed, its rendered dimensions. A cached file that meets this promise is returned
 * without a cloud call; otherwise a signed address is requested, the body is fetched and put to
 * the same checks, and only then is it written. write_agent_preview turns the result into JSON.
 */
#include "core/agent_runs/artifact_download.h"

#include <array>
#include <boost/asio/this_coro.hpp>

#include "core/agent_runs/render_output.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/file_workspace/restore_record.h"
#include "support/files.h"
#include "support/runtime.h"

namespace qv::core::agent_runs {
namespace {

using boost::asio::awaitable;

// An artifact with a role outside this list is reported as gone, just like a missing one.
constexpr std::array<std::string_view, 6> kRoles = {"stage_result",        "final_result",
                                                    "slice_screenshot",    "control_reference",
                                                    "viewport_screenshot", "full_page_screenshot"};

bool valid_artifact_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Matches the exact type only: "image/gif" gets past the "image/" test in read_promise but finds
// no extension here and fails as an invalid format.
std::optional<std::string_view> extension_of(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// Only the listed digest is folded to lower case, so "AB" matches "ab"; the computed one must
// already be lower case.
bool same_digest(std::string_view listed, std::string_view computed_lower) {
  if (listed.size() != computed_lower.size()) return false;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    char c = listed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != computed_lower[i]) return false;
  }
  return true;
}

// bytes and sha256 keep 0 and the empty string when the snapshot lacks usable values, and the last
// check of read_promise refuses both.
struct Promise {
  std::string mime;
  std::string extension;
  std::string role;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<RenderOutput> render;
};

// Steps 1 to 6: what the snapshot promises about the artifact.
Result<Promise> read_promise(const CloudAgentRunRecord& run, std::string_view artifact_id) {
  if (!valid_artifact_id(artifact_id)) return fail(AppError::cloud("Agent 图片产物 id 无效"));
  const auto* artifacts = member(run.snapshot, "artifacts");
  const nlohmann::json* entry = nullptr;
  if (artifacts && artifacts->is_array()) {
    for (const auto& a : *artifacts) {
      const auto* id = member(a, "id");
      if (a.is_object() && id && id->is_string() &&
          id->get_ref<const std::string&>() == artifact_id) {
        entry = &a;
        break;
      }
    }
  }
  // Missing, hidden and unsuitable entries share one message, so the caller cannot tell which case
  // applied.
  const auto gone = [] { return fail(AppError::cloud("图片产物不存在、不可见或已被替换")); };
  if (!entry) return gone();
  const auto* role = member(*entry, "role");
  if (!role || !role->is_string() ||
      std::ranges::find(kRoles, role->get_ref<const std::string&>()) == kRoles.end()) {
    return gone();
  }
  // Only an explicit false hides an artifact; an absent or non-boolean user_visible counts as
  // visible.
  if (const auto* visible = member(*entry, "user_visible");
      visible && visible->is_boolean() && !visible->get<bool>()) {
    return gone();
  }
  const auto* mime = member(*entry, "mime");
  if (!mime || !mime->is_string() || mime->get_ref<const std::string&>().size() <= 5 ||
      !mime->get_ref<const std::string&>().starts_with("image/")) {
    return gone();
  }
  Promise p;
  p.mime = mime->get<std::string>();
  p.role = role->get<std::string>();
  const auto ext = extension_of(p.mime);
  if (!ext) return fail(AppError::cloud("Agent 图片产物格式无效"));
  p.extension = std::string(*ext);
  // The JSON library keeps signed and unsigned integers apart, so a non-negative signed value
  // needs its own branch. Negative, fractional or textual sizes leave bytes at 0 and are refused
  // below.
  if (const auto* bytes = member(*entry, "bytes"); bytes && bytes->is_number_unsigned()) {
    p.bytes = bytes->get<std::uint64_t>();
  } else if (bytes && bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0) {
    p.bytes = static_cast<std::uint64_t>(bytes->get<std::int64_t>());
  }
  if (const auto* sha = member(*entry, "sha256"); sha && sha->is_string()) {
    p.sha256 = sha->get<std::string>();
  }
  p.render = parse_render_manifest_outputs(run.snapshot, artifact_id);
  if (run.skill_id == "quorvelle-html-layout-render" && !p.render) {
    return fail(AppError::cloud("HTML 截图缺少可验证的渲染清单"));
  }
  if (p.bytes < 1 || p.bytes > kMaxAgentArtifactBytes || p.sha256.size() != 64) {
    return fail(AppError::cloud("Agent 图片产物校验信息无效"));
  }
  return p;
}

// The size is compared first, so a body of the wrong length is never hashed.
bool body_matches(const Promise& p, std::string_view body) {
  return body.size() == p.bytes && same_digest(p.sha256, file_workspace::sha256_hex(body));
}

// Without a manifest entry, width and height stay empty and no expected dimensions are passed on.
bool image_matches(const Promise& p, std::string_view body) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
  std::optional<std::uint32_t> w, h;
  if (p.render) {
    w = p.render->width;
    h = p.render->height;
  }
  return read_render_output(p.mime, {data, body.size()}, w, h);
}

// Runs `f` on the blocking pool when the task belongs to a runtime, else here.
template <class F>
awaitable<std::invoke_result_t<F&>> off_task(F f) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto* rt = Runtime::owning(ex)) co_return co_await run_blocking(*rt, std::move(f));
  co_return f();
}

}  // namespace

// Each byte other than an ASCII letter, digit, "_" or "-" becomes "%" and two hex digits: "." is
// 0x2E, so 2 and 14 pick "2" and "E", and "../a" turns into "%2E%2E%2Fa". "%" is encoded as well,
// so different ids never share a name. The unsigned type keeps both table indexes within 0 to 15.
std::string cache_folder_name(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::filesystem::path agent_artifact_cache_path(const std::filesystem::path& library_root,
                                                std::string_view conversation_id,
                                                std::string_view artifact_id,
                                                std::string_view extension) {
  // Both ids come from the service: encoded, neither can leave agent-runs/<conversation>/, and
  // the encoding never yields a ".", so "<id>.<ext>" names one artifact only.
  return library_root / "agent-runs" / cache_folder_name(conversation_id) /
         (cache_folder_name(artifact_id) + "." + std::string(extension));
}

// cloud, run and env are held by reference across suspensions, so the caller must keep them alive
// until the download ends.
awaitable<Result<DownloadedAgentArtifact>> download_agent_artifact(
    std::filesystem::path library_root, AgentRunFunction& cloud, const CloudAgentRunRecord& run,
    std::string artifact_id, files::FileEnv& env) {
  auto promise = read_promise(run, artifact_id);
  if (!promise) co_return std::unexpected(std::move(promise).error());
  const Promise p = std::move(*promise);
  const auto path =
      agent_artifact_cache_path(library_root, run.conversation_id, artifact_id, p.extension);

  DownloadedAgentArtifact result;
  result.run_id = run.run_id;
  result.artifact_id = artifact_id;
  result.path = path.string();
  result.mime = p.mime;
  result.sha256 = p.sha256;
  result.role = p.role;
  // Where the render manifest lists the artifact, its role replaces the one from the artifact
  // entry.
  if (p.render) {
    result.role = p.render->role;
    result.index = p.render->index;
    result.width = p.render->width;
    result.height = p.render->height;
  }

  // A cached file must pass the same checks as a fresh body, so a truncated or altered one is
  // fetched again and replaced.
  const bool cached = co_await off_task([&] {
    auto bytes = files::read_file_bytes(path, p.bytes);
    return bytes && body_matches(p, *bytes) && image_matches(p, *bytes);
  });
  if (cached) co_return result;

  nlohmann::json ask = {{"action", "artifact_url"}, {"artifactId", artifact_id}};
  auto signed_url = co_await cloud.call(std::move(ask), "签发 Agent 图片下载地址失败");
  if (!signed_url) co_return std::unexpected(std::move(signed_url).error());
  const auto* url = member(*signed_url, "url");
  if (!url || !url->is_string()) co_return fail(AppError::cloud("Agent 图片下载地址不安全"));

  // The limit is the promised size, not the general maximum, so reading stops soon after a body
  // grows too long.
  auto body = co_await cloud.fetch_artifact(url->get<std::string>(), p.bytes);
  if (!body) co_return std::unexpected(std::move(body).error());
  // Both checks precede the write, so a body that fails either one never reaches the cache.
  if (!body_matches(p, *body)) co_return fail(AppError::cloud("Agent 图片完整性校验失败"));
  if (!image_matches(p, *body)) co_return fail(AppError::cloud("Agent 图片实际格式不匹配"));

  // A sibling temporary renamed over the name: a reader copying the old file (an ingest) sees
  // it whole or the new one whole.
  auto written = co_await off_task([&]() -> Result<void> {
    QV_TRY(files::create_folders(env, path.parent_path()));
    return files::atomic_write_file_unique_tmp(env, path, *body);
  });
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return result;
}

// index, width and height stay in the object as null when absent, so its keys are the same for
// each artifact.
nlohmann::ordered_json write_agent_preview(const DownloadedAgentArtifact& a) {
  auto opt = [](const std::optional<std::uint32_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["runId"] = a.run_id;
  out["artifactId"] = a.artifact_id;
  out["path"] = a.path;
  out["mime"] = a.mime;
  out["sha256"] = a.sha256;
  out["role"] = a.role;
  out["index"] = opt(a.index);
  out["width"] = opt(a.width);
  out["height"] = opt(a.height);
  return out;
}

}  // namespace qv::core::agent_runs
