/*
 * Runs an update as three calls that hand over through two members: check stores a newer release
 * in found_, download turns it into a verified package in downloaded_, and install uses that up.
 * state_mu_ covers only short copies and swaps, not network or disk work, while work_mu_ is held
 * for a whole download or install. check does not take work_mu_, so it can run during a download,
 * which works on its own copy of the release. A package sits in its own temporary folder until
 * discard_download removes it.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "net/http_client.h"
#include "shell/minisign.h"
#include "shell/update_package.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/log.h"
#include "support/unique_fd.h"

namespace qv::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A release record is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxReleaseBytes = 4u << 20;

auto logger() { return log::logger("shell::updater"); }

// A variable that is set but empty counts as unset. The pointer leads into the environment, so
// callers copy the text.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that itself contains the placeholder
  // cannot cause an endless loop.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// A semantic version: three numbers, optional pre-release identifiers; build metadata is
// ignored. A leading "v" is allowed, as release feeds often write it.
struct Version {
  std::array<std::uint64_t, 3> numbers{};
  // Empty for a full release, which compare ranks above any pre-release of the same numbers.
  std::vector<std::string> pre;
};

bool is_number(std::string_view s) {
  // Refuses leading zeros: "0" and "10" pass, "01" does not.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos &&
         (s.size() == 1 || s[0] != '0');
}

std::optional<Version> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata has to go before the search for "-", because it may hold one itself:
  // "1.2.0+a-b" is plain 1.2.0, not a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (!is_number(part)) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v.numbers[i]);
    // Digits alone can still exceed 64 bits; from_chars reports that as an error and the version
    // is refused.
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() ||
        id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos) {
      return std::nullopt;
    }
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot, as in "1.0.0-rc.", leaves nothing behind it. Without this check the loop
    // would simply end and accept the text.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Semantic-version precedence: a pre-release sorts before its release; numeric identifiers
// compare as numbers and before alphanumeric ones.
std::strong_ordering compare(const Version& a, const Version& b) {
  // The array compares from the left and by value, so 1.10.0 ranks above 1.9.9.
  if (auto c = a.numbers <=> b.numbers; c != 0) return c;
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = x.find_first_not_of("0123456789") == std::string::npos;
    const bool yn = y.find_first_not_of("0123456789") == std::string::npos;
    if (xn && yn) {
      // The identifier with more digits ranks higher, which puts "9" before "10" where text order
      // would reverse them. Nothing is converted, so a long identifier cannot overflow.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = x <=> y; c != 0) return c;
  }
  // The shared identifiers are equal here, so the longer list wins: "rc" sorts before "rc.1".
  return a.pre.size() <=> b.pre.size();
}

// parse_release fills either `platforms` or both `url` and `signature`. check depends on that when
// it reads the last two without testing them.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<json> platforms;  // an object
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A member that must be a text when present; false for any other kind but null.
bool optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  // An explicit null counts as absent and leaves `out` unset; callers that need the value test it
  // themselves.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Release> parse_release(std::string_view text) {
  auto parsed = qv::json::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& obj = *parsed;
  Release r;
  auto version = obj.find("version");
  if (version == obj.end() || !version->is_string()) return std::nullopt;
  r.version = version->get<std::string>();
  if (!optional_text(obj, "notes", r.notes) || !optional_text(obj, "pub_date", r.pub_date)) {
    return std::nullopt;
  }
  // With "platforms" present, a top-level "url" or "signature" is not even read.
  if (auto platforms = obj.find("platforms"); platforms != obj.end()) {
    if (!platforms->is_object()) return std::nullopt;
    r.platforms = *platforms;
  } else {
    if (!optional_text(obj, "url", r.url) || !optional_text(obj, "signature", r.signature) ||
        !r.url || !r.signature) {
      return std::nullopt;
    }
  }
  return r;
}

bool is_https(std::string_view url) {
  // A text that does not parse as an absolute URL counts as not https.
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https;
}

}  // namespace

UpdaterSettings updater_settings_from(const AppConfig& config) {
  UpdaterSettings s;
  s.current_version = config.version;
  if (config.plugins.is_object() && config.plugins.contains("updater")) {
    // `contains` is false on anything but an object, so an entry of the wrong kind leaves the
    // fields empty instead of throwing.
    const json& u = config.plugins["updater"];
    if (u.contains("endpoints") && u["endpoints"].is_array()) {
      for (const auto& e : u["endpoints"]) {
        if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
      }
    }
    if (u.contains("pubkey") && u["pubkey"].is_string()) s.pubkey = u["pubkey"];
  }
  // Replaces the whole configured list, so no configured endpoint remains as a fallback.
  if (const char* v = env_value("QUORVELLE_UPDATER_ENDPOINT")) s.endpoints = {v};
  if (const char* v = env_value("QUORVELLE_UPDATER_PUBKEY")) s.pubkey = v;
  if (const char* v = env_value("QUORVELLE_UPDATER_CA_FILE")) s.extra_ca_file = v;
  if (const char* v = env_value("QUORVELLE_UPDATER_INSTALL_DIR")) s.install_dir = v;
  return s;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", current_version},
      {"target", kUpdaterTarget},
      {"arch", kUpdaterArch},
      {"bundle_type", kUpdaterBundleType},
  };
  for (const auto& [name, value] : values) {
    const std::string n(name);
    replace_all(out, "{{" + n + "}}", value);
    // Hex digits in a percent escape may be of either case, hence one pass for each spelling.
    replace_all(out, "%7B%7B" + n + "%7D%7D", value);
    replace_all(out, "%7b%7b" + n + "%7d%7d", value);
  }
  return out;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Updater::~Updater() { discard_download(); }

void Updater::discard_download() {
  std::optional<Downloaded> old;
  {
    // The record is taken out under the lock and its folder deleted after the lock is released, so
    // slow disk work does not hold up the other members.
    std::lock_guard lock(state_mu_);
    old = std::exchange(downloaded_, std::nullopt);
  }
  if (old) {
    std::error_code ec;
    fs::remove_all(old->dir, ec);
  }
}

Result<std::optional<UpdateInfo>> Updater::check(std::chrono::milliseconds timeout) {
  if (settings_.endpoints.empty()) return fail(AppError::other(kNoEndpointsText));
  std::vector<std::string> urls;
  for (const auto& e : settings_.endpoints) {
    urls.push_back(fill_endpoint(e, settings_.current_version));
    // Tested after filling, on the very text that will be requested. One bad endpoint fails the
    // call even when an earlier one is fine.
    if (!is_https(urls.back())) return fail(AppError::other(kInsecureEndpointText));
  }
  const auto current = parse_semver(settings_.current_version);
  if (!current) return fail(AppError::other("当前版本号无效：" + settings_.current_version));

  std::optional<AppError> last_error;
  std::optional<Release> release;
  for (const auto& url : urls) {
    net::HttpGetOptions opt;
    opt.url = url;
    opt.timeout = timeout;
    opt.https_only = true;
    opt.extra_ca_file = settings_.extra_ca_file;
    auto body = net::http_get_body(opt, kMaxReleaseBytes);
    if (!body) {
      // Offline is a normal state, and the page checks at every start: one line per run says
      // so; the reply still carries the error.
      if (!feed_failure_logged_.exchange(true)) {
        // Reached once in the life of this object: exchange returns the previous value, so of
        // several simultaneous checks just one sees false.
        logger()->info("update feed {} unreachable: {}; further failures this run are not logged",
                       net::redact_url(url), format_app_error(body.error()));
      }
      last_error = body.error();
      continue;
    }
    // This answer is final and later endpoints are not asked. The release of an earlier check is
    // dropped too, so download has nothing to fetch.
    if (body->status == 204) {  // the feed's way of saying there is nothing newer
      std::lock_guard lock(state_mu_);
      found_.reset();
      return std::nullopt;
    }
    // A malformed record leaves `release` empty, which is handled like a bad status: a warning,
    // then the next endpoint.
    if (body->status >= 200 && body->status < 300) release = parse_release(body->body);
    if (release) break;
    logger()->warn("update feed {} answered status {} without a valid release",
                   net::redact_url(url), body->status);
    last_error = AppError::other(kInvalidReleaseText);
  }
  // last_error is set here: the list is not empty, and each round that neither breaks nor returns
  // sets it.
  if (!release) return fail(*last_error);

  const auto offered = parse_semver(release->version);
  if (!offered) return fail(AppError::other(kInvalidReleaseText));
  // An equal or older version is no update: with 1.2.0 running, an offer of "1.2.0-rc.1" ends
  // here.
  if (compare(*offered, *current) <= 0) {
    std::lock_guard lock(state_mu_);
    found_.reset();
    return std::nullopt;
  }

  UpdateInfo info{.current_version = settings_.current_version,
                  .version = release->version,
                  .date = release->pub_date,
                  .body = release->notes,
                  .url = {},
                  .signature = {}};
  if (release->platforms) {
    // "linux-x86_64", the key of this program's entry in the record.
    const std::string platform = std::string(kUpdaterTarget) + "-" + kUpdaterArch;
    auto it = release->platforms->find(platform);
    if (it == release->platforms->end()) {
      return fail(AppError::other("更新信息中没有适用于 " + platform + " 的安装包"));
    }
    std::optional<std::string> url, signature;
    if (!it->is_object() || !optional_text(*it, "url", url) ||
        !optional_text(*it, "signature", signature) || !url || !signature) {
      return fail(AppError::other(kInvalidReleaseText));
    }
    info.url = *url;
    info.signature = *signature;
  } else {
    info.url = *release->url;
    info.signature = *release->signature;
  }
  if (!boost::urls::parse_uri(info.url)) return fail(AppError::other(kInvalidReleaseText));

  // Stored only after all checks have passed, so a failed check leaves the result of an earlier
  // one in place.
  std::lock_guard lock(state_mu_);
  found_ = info;
  return info;
}

Result<void> Updater::download(std::chrono::milliseconds timeout,
                               const DownloadProgress& progress) {
  // Does not wait: a second caller fails at once. The lock lasts until return, past the final swap
  // of downloaded_.
  std::unique_lock work(work_mu_, std::try_to_lock);
  if (!work) return fail(AppError::other("更新正在进行中，请稍候"));
  std::optional<UpdateInfo> found;
  {
    std::lock_guard lock(state_mu_);
    found = found_;
  }
  if (!found) return fail(AppError::other(kNothingToDownloadText));
  // Key and signature are decoded before anything is created or requested, so a malformed one
  // costs no transfer.
  const auto key = QV_TRY(minisign::decode_public_key(settings_.pubkey));
  const auto signature = QV_TRY(minisign::decode_signature(found->signature));

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(AppError::io(ec));
  std::string pattern = (temp / "quorvelle-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(AppError::io_errno(errno));
  Downloaded result{
      .dir = pattern, .file = fs::path(pattern) / "package.tar.gz", .version = found->version};
  // Until the end `result` is known only to this function, so each failure after mkdtemp has to
  // remove the folder through here.
  auto drop = [&](AppError e) -> Result<void> {
    std::error_code ignored;
    fs::remove_all(result.dir, ignored);
    return fail(std::move(e));
  };

  auto created = files::create_exclusive(files::real_file_env(), result.file, 0600);
  if (!created) return drop(created.error());
  UniqueFd fd = std::move(*created);
  long bad_status = 0;
  std::optional<AppError> write_error;
  net::HttpSink sink{
      .on_head =
          [&](const net::HttpGetHead& head) {
            // Returning false stops the transfer before an error page is written as a package. The
            // status is kept for the message.
            if (head.status < 200 || head.status >= 300) {
              bad_status = head.status;
              return false;
            }
            if (progress.started) progress.started(head.content_length);
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            if (auto written = files::write_all(files::real_file_env(), fd.get(), chunk);
                !written) {
              write_error = std::move(written.error());
              return false;
            }
            if (progress.chunk) progress.chunk(chunk.size());
            return true;
          }};
  net::HttpGetOptions opt;
  opt.url = found->url;
  opt.timeout = timeout;
  opt.extra_ca_file = settings_.extra_ca_file;
  auto head = net::http_get(opt, sink);
  // Reasons noted by the callbacks come before http_get's own result, so a 404 is reported as
  // "HTTP 404".
  if (bad_status != 0) {
    return drop(AppError::other("下载更新包失败：HTTP " + std::to_string(bad_status)));
  }
  if (write_error) return drop(std::move(*write_error));
  if (!head) return drop(head.error());
  if (::fsync(fd.get()) != 0) return drop(AppError::io_errno(errno));
  if (int err = fd.close(); err != 0) return drop(AppError::io_errno(err));
  // Marks the end of the transfer, not success: verification follows and can still refuse the
  // package.
  if (progress.finished) progress.finished();

  if (auto verified = minisign::verify_file(key, signature, result.file); !verified) {
    logger()->warn("update package {} refused: {}", found->version,
                   format_app_error(verified.error()));
    return drop(verified.error());
  }
  logger()->info("update package {} downloaded and verified", found->version);
  // Overwriting downloaded_ alone would lose the path of an older package and leave its folder on
  // disk. The call has to precede the lock below, since it takes state_mu_ itself and the mutex is
  // not recursive.
  discard_download();
  std::lock_guard lock(state_mu_);
  downloaded_ = std::move(result);
  return {};
}

Result<void> Updater::install() {
  std::unique_lock work(work_mu_, std::try_to_lock);
  if (!work) return fail(AppError::other("更新正在进行中，请稍候"));
  std::optional<Downloaded> package;
  {
    std::lock_guard lock(state_mu_);
    package = downloaded_;
  }
  if (!package) return fail(AppError::other(kNothingToInstallText));

  fs::path dir = settings_.install_dir;
  if (dir.empty()) {
    std::error_code ec;
    // The link names the running executable. Once that file has been replaced, Linux adds "
    // (deleted)" to the name, which parent_path cuts off along with it.
    dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return fail(AppError::io(ec));
  }
  auto files = install_package(package->file, dir);
  if (!files) {
    // The verified package stays, so the page may try again.
    logger()->error("installing update {} into {} failed: {}", package->version, dir.string(),
                    format_app_error(files.error()));
    return fail(files.error());
  }
  logger()->info("update {} installed into {} ({} files)", package->version, dir.string(),
                 files->size());
  // work_mu_ is still held, so this removes the package just installed and not one from a newer
  // download.
  discard_download();
  return {};
}

}  // namespace qv::shell
