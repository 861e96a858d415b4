/*
 * Sends a prompt, with or without reference pictures, to an images API and turns the reply's
 * pictures into library assets. The endpoint is read from the environment and checked before it is
 * handed out; the call then picks one of two addresses, posts, and has the reply decoded into
 * temporary files. Ingestion starts only when the whole reply has been decoded and written, so a
 * broken later picture leaves no assets from the earlier ones. The object that holds the temporary
 * files deletes them on each way out.
 */
#include "providers/openai/openai_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/assets/ingest.h"
#include "providers/openai/openai_http.h"
#include "providers/openai/openai_reply.h"
#include "providers/openai/provider_id.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::providers::openai {

namespace fs = std::filesystem;

namespace {

auto openai_log() { return log::logger("openai"); }

// The variable's value trimmed; nothing when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(text::trim_white_space(raw));
}

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return url.encoded_host() == "localhost";
    default:
      return false;
  }
}

// "image/jpeg" and "image/webp" by the extension (any letter case), "image/png" otherwise.
std::string reference_content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  // extension() keeps its leading dot, so ".JPG" becomes "JPG" here and "jpg" after the loop.
  if (!ext.empty()) ext.erase(0, 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can have.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

// The name goes into the multipart form, so one that is empty or not valid UTF-8 is replaced by a
// fixed name.
std::string reference_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return "ref.png";
  return name;
}

// Reads the whole picture into memory. An unreadable file becomes an error that names its path,
// and the call ends before anything is sent.
Result<FormPart> reference_part(const std::string& path) {
  auto data = files::read_file_bytes(path);
  if (!data) {
    const IoError* io = data.error().io_error();
    return fail(AppError::codex("读取参考图 " + path +
                                " 失败: " + (io ? io->display() : format_app_error(data.error()))));
  }
  return FormPart{"image", std::move(*data), reference_file_name(path),
                  reference_content_type(path)};
}

std::string model_of(const OpenAiImageRequest& request) {
  // Trimming only serves the test for blank: "  " selects the default, while any other value is
  // passed on untouched.
  if (text::trim_white_space(request.model).empty()) return kDefaultModel;
  return request.model;
}

std::string generations_body(const OpenAiImageRequest& request) {
  // nlohmann::json keeps its members sorted: model, n, prompt, quality, size.
  return nlohmann::json{{"model", model_of(request)},
                        {"prompt", request.prompt},
                        {"n", request.n},
                        {"size", request.size},
                        {"quality", request.quality}}
      .dump();
}

Result<std::vector<FormPart>> edits_form(const OpenAiImageRequest& request) {
  // Text parts only, with the same five values as the JSON body; the count has to be turned into
  // text for a form.
  std::vector<FormPart> parts = {{"model", model_of(request)},
                                 {"prompt", request.prompt},
                                 {"n", std::to_string(request.n)},
                                 {"size", request.size},
                                 {"quality", request.quality}};
  // With 20 references the first 16 are sent and the log gets a warning; the call itself does not
  // fail.
  std::size_t count = request.reference_images.size();
  if (count > kMaxReferenceImages) {
    openai_log()->warn("OpenAI edits 参考图 {} 张超过上限 {}，已截断", count, kMaxReferenceImages);
    count = kMaxReferenceImages;
  }
  for (std::size_t i = 0; i < count; ++i) {
    parts.push_back(QV_TRY(reference_part(request.reference_images[i])));
  }
  return parts;
}

// The reply of the request the references call for.
Result<PostReply> send(const OpenAiImageRequest& request, const OpenAiEndpoint& endpoint,
                       const OpenAiCallOptions& options) {
  PostOptions post{.url = "",
                   .bearer_key = endpoint.api_key,
                   .timeout = options.timeout,
                   .allow_http = endpoint.allow_http};
  // The presence of references decides the address, the body format and the wording of the errors
  // below.
  const bool edits = !request.reference_images.empty();
  PostResult reply;
  if (edits) {
    auto form = QV_TRY(edits_form(request));
    post.url = endpoint.base_url + "/images/edits";
    reply = post_form(post, form);
  } else {
    post.url = endpoint.base_url + "/images/generations";
    reply = post_json(post, generations_body(request));
  }
  if (reply) return std::move(*reply);
  const auto& f = reply.error();
  // Each stage gets its own message, so the user can tell a request that was never built from one
  // without a reply and from a reply that broke off.
  switch (f.stage) {
    case PostFailure::Stage::kBuild:
      return fail(
          AppError::codex((edits ? "构造 multipart 失败: " : "构建 HTTP client 失败: ") + f.text));
    case PostFailure::Stage::kRead:
      return fail(AppError::codex("读取 OpenAI 响应失败: " + f.text));
    case PostFailure::Stage::kSend:
      break;
  }
  return fail(AppError::codex(
      (edits ? "OpenAI edits 请求失败: " : "OpenAI generations 请求失败: ") + f.text));
}

AppError write_error(int err) {
  return AppError::codex("写入临时图失败: " + IoError::from_errno(err).display());
}

}  // namespace

ReplyImageFiles::~ReplyImageFiles() {
  for (const auto& p : paths_) {
    // The error code overload keeps a failed removal from throwing out of the destructor; the
    // remaining files are still tried.
    std::error_code ec;
    fs::remove(p, ec);
  }
}

Result<void> ReplyImageFiles::write(const std::vector<std::uint8_t>& bytes) {
  fs::path path = dir_ / ("qv-oai-" + ids::new_ulid() + ".png");
  // O_EXCL refuses an existing name, so no other file is overwritten, and mode 0600 applies from
  // the moment of creation.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(write_error(errno));
  // Recorded after the open but before the first write: a half-written file is then removed by the
  // destructor, and a file this object did not create is never listed.
  paths_.push_back(std::move(path));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from the offset reached; an
  // interrupted call is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(write_error(errno));
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that came late, so its result counts too.
  if (const int err = fd.close()) return fail(write_error(err));
  return {};
}

OpenAiImageLimits openai_image_limits() {
  return {.sizes = {"1024x1024", "1536x1024", "1024x1536", "auto"},
          .qualities = {"auto", "high", "medium", "low"},
          .max_images = 4,
          .max_references = kMaxReferenceImages};
}

Result<OpenAiEndpoint> openai_endpoint_from_env() {
  OpenAiEndpoint out;
  auto key = env_text("OPENAI_API_KEY");
  if (!key || key->empty()) return fail(AppError::codex("未设置 OPENAI_API_KEY 环境变量"));
  out.api_key = std::move(*key);
  auto base = env_text("OPENAI_BASE_URL").value_or("");
  while (!base.empty() && base.back() == '/') base.pop_back();
  out.base_url = base.empty() ? std::string(kDefaultBaseUrl) : std::move(base);

  // A text that does not parse as an absolute URI leaves both flags false and is refused below, as
  // is any scheme other than http and https.
  auto parsed = boost::urls::parse_uri(out.base_url);
  const bool https = parsed && parsed->scheme_id() == boost::urls::scheme::https;
  out.allow_http =
      parsed && parsed->scheme_id() == boost::urls::scheme::http && is_loopback_host(*parsed);
  if (!https && !out.allow_http) {
    return fail(AppError::codex(kInsecureBaseUrl + out.base_url));
  }
  return out;
}

Result<std::vector<std::string>> generate_openai_images(
    const OpenAiImageRequest& request, const OpenAiEndpoint& endpoint, db::Database& db,
    const core::assets::LibraryPaths& paths, core::file_workspace::FileWorkspaceState* data_folder,
    const OpenAiCallOptions& options) {
  const auto reply = QV_TRY(send(request, endpoint, options));
  std::error_code ec;
  const fs::path dir = options.temp_dir.empty() ? fs::temp_directory_path(ec) : options.temp_dir;
  // Must outlive the ingest loop, because its destructor deletes the files the loop reads.
  ReplyImageFiles files(dir);
  QV_TRY(read_openai_images(reply.status, reply.body,
                            [&](std::vector<std::uint8_t> bytes) { return files.write(bytes); }));
  std::vector<std::string> ids;
  // The paths are in the order of writing, which is the reply's order, so the returned ids follow
  // it as well.
  for (const auto& path : files.paths()) {
    auto asset = QV_TRY(core::assets::ingest_generated_file(paths, data_folder, db, path,
                                                            std::nullopt, kOpenAiSource, false));
    ids.push_back(std::move(asset.id));
  }
  return ids;
}

}  // namespace qv::providers::openai
