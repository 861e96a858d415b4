/*
 * Fetches a picture from a web address and stores it as a library asset. collect_save_one resolves
 * the target project, runs the download, passes the bytes to store_download, which takes them
 * through a temporary file into the ingest, and then links, logs and schedules the naming. The
 * download follows redirects itself, so that each new address passes the text test and gets its
 * own route before it is requested. Lookup, proxy decision and time limits come from the client
 * object, which lets a caller replace them.
 */
#include "collect/ws_server/collect_save.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "collect/image_sniff.h"
#include "collect/ws_server/download_url.h"
#include "core/assets/asset_source.h"
#include "core/assets/ingest.h"
#include "net/http_request.h"
#include "net/whatwg_url.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"

namespace qv::collect {

namespace fs = std::filesystem;
using core::assets::Asset;

namespace {

auto collect_log() { return log::logger("collect::ws_server"); }

// 300 and 304 are not followed; they end as a status error like other answers outside 2xx.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Empty text passes, so a caller that needs content has to test for that itself, as
// parse_content_length does.
bool visible_ascii(std::string_view s, bool tab_and_space) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7E) continue;
    if (tab_and_space && (c == ' ' || c == '\t')) continue;
    return false;
  }
  return true;
}

// An unsigned decimal with an optional "+"; nothing for anything else, overflow included.
std::optional<std::uint64_t> parse_content_length(std::string_view s) {
  if (!visible_ascii(s, false)) return std::nullopt;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d cannot wrap: 18446744073709551615 is still
    // accepted, while the same number ending in 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Compares the part before the first ";", trimmed and with ASCII case ignored, so "Image/SVG+XML;
// charset=utf-8" counts. Without a ";" find gives npos and substr keeps the whole text.
bool declares_svg(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view t = *content_type;
  t = trim_ws(t.substr(0, t.find(';')));
  constexpr std::string_view kSvg = "image/svg+xml";
  if (t.size() != kSvg.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSvg[i]) return false;
  }
  return true;
}

// Covers fewer formats than the sniffer knows; for the rest, such as AVIF or ICO, the empty result
// lets the caller refuse them by name.
std::optional<std::string_view> accepted_extension(SniffedFormat f) {
  switch (f) {
    case SniffedFormat::Png:
      return "png";
    case SniffedFormat::Jpeg:
      return "jpg";
    case SniffedFormat::Gif:
      return "gif";
    case SniffedFormat::WebP:
      return "webp";
    case SniffedFormat::Tiff:
      return "tiff";
    case SniffedFormat::Bmp:
      return "bmp";
    default:
      return std::nullopt;
  }
}

// Returns each IPv4 and IPv6 address once, as text and in the order of the lookup. The order
// matters, because route_for connects to the first one. A lookup that succeeds without a usable
// address is an error as well, so a successful result is never empty.
Result<std::vector<std::string>> resolve_with_getaddrinfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the lookup from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return fail(
        AppError::other(fmt::format("could not resolve host {}: {}", host, ::gai_strerror(rc))));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, src, text, sizeof text)) {
      std::string addr(text);
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return fail(AppError::other("could not resolve host " + host));
  return out;
}

// Whether the host of `parsed` matches an entry of a no_proxy list.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  // "*" matches every host and a leading dot of an entry is dropped. An entry then matches the
  // host itself or a host that ends in a dot and the entry: "b.c" matches "b.c" and "a.b.c" but
  // not "ab.c". An empty list matches nothing.
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = trim_ws(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// libcurl's reading of the standard proxy variables.
bool env_proxy_applies(std::string_view url) {
  const auto parsed = net::parse_whatwg_url(url);
  if (!parsed || !parsed->host) return false;
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view{};
  };
  // An empty variable counts as unset. The lowercase name wins over the uppercase one, and for
  // plain http only the lowercase form is read, as libcurl does; all_proxy serves when the
  // scheme's own variable gives nothing.
  std::string_view proxy =
      parsed->scheme == "https"
          ? (env("https_proxy").empty() ? env("HTTPS_PROXY") : env("https_proxy"))
          : env("http_proxy");
  if (proxy.empty()) proxy = env("all_proxy").empty() ? env("ALL_PROXY") : env("all_proxy");
  if (proxy.empty()) return false;
  std::string_view host = *parsed->host;
  // An IPv6 host loses its brackets here, so it is compared with no_proxy entries written without
  // them.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string_view no_proxy = env("no_proxy").empty() ? env("NO_PROXY") : env("no_proxy");
  return !no_proxy_matches(no_proxy, host);
}

// How one checked request reaches its host: the libcurl connect-to entry that pins it.
struct Route {
  std::vector<std::string> connect_to;
};

// Resolves the host of an address that passed the text test and refuses unless every address
// is public; nothing when it must not be fetched. A failed lookup is the transport's error.
Result<std::optional<Route>> route_for(const CollectDownloadClient& client,
                                       const net::WhatwgUrl& url) {
  Route route;
  // With a proxy the connection goes to the proxy, so there is no host address to pin: the route
  // comes back with an empty connect_to and no lookup is made.
  if (client.uses_proxy && client.uses_proxy(url.href())) return std::optional<Route>(route);
  std::string host = *url.host;
  const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  std::vector<std::string> addresses;
  const bool literal = host.front() == '[' || is_public_ip_literal(host);
  if (literal) {
    // A literal needs no lookup; its brackets are removed to give it the form the resolver
    // returns.
    addresses.push_back(host.front() == '[' ? host.substr(1, host.size() - 2) : host);
  } else {
    if (!client.resolve) return fail(AppError::other("no resolver"));
    addresses = QV_TRY(client.resolve(host));
    if (addresses.empty()) return fail(AppError::other("could not resolve host " + host));
    for (const auto& a : addresses) {
      // The empty optional means "refused", unlike an error, which means the lookup failed. For
      // the first address the caller reports an unsafe URL; for a redirect it does not follow the
      // target.
      if (!is_public_ip_literal(a)) return std::optional<Route>();
    }
  }
  // The connection goes to a checked address itself: libcurl never looks the name up again.
  const std::string& pinned = addresses.front();
  // The brackets keep the colons of an IPv6 address apart from the port that follows.
  std::string connect_host = pinned.find(':') != std::string::npos ? "[" + pinned + "]" : pinned;
  if (client.test_connect_to) {
    if (auto mapped = client.test_connect_to(pinned, port))
      connect_host = *mapped;
    else
      connect_host += fmt::format(":{}", port);
  } else {
    connect_host += fmt::format(":{}", port);
  }
  // libcurl's form is host:port:connect-host:connect-port: host h on https with first address A
  // gives "h:443:A:443". Only the connection is redirected; the URL keeps its name, and so do the
  // Host header and the certificate check.
  route.connect_to.push_back(fmt::format("{}:{}:{}", host, port, connect_host));
  return std::optional<Route>(std::move(route));
}

// The absolute target of a Location header, none when it does not resolve.
std::optional<std::string> redirect_target(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

AppError media(std::string text) { return AppError::media(std::move(text)); }

}  // namespace

// Fields not set here, among them the time limits and test_connect_to, keep the defaults of the
// type.
CollectDownloadClient default_collect_download_client() {
  CollectDownloadClient client;
  client.resolve = resolve_with_getaddrinfo;
  client.uses_proxy = env_proxy_applies;
  return client;
}

Result<void> check_download_url(std::string_view url) {
  if (!is_safe_download_url(url)) return fail(media("unsafe or invalid download url"));
  return {};
}

Result<CollectedDownload> download_collected_image(const CollectDownloadClient& client,
                                                   const std::string& url,
                                                   const std::optional<std::string>& page_url) {
  QV_TRY(check_download_url(url));
  // One deadline for the whole chain: each request gets the time that is left, not a fresh
  // allowance per redirect, and time spent on lookups counts too.
  const auto deadline = std::chrono::steady_clock::now() + client.timeout;
  auto transport_error = [&](std::string_view detail) {
    return media(fmt::format("download {}: {}", url, detail));
  };

  // Requests use the parsed and serialised form, while error texts go on naming `url` as the
  // caller gave it, even after redirects.
  std::string current = net::parse_whatwg_url(url)->href();
  auto first_route = route_for(client, *net::parse_whatwg_url(current));
  if (!first_route) return fail(transport_error(first_route.error().text()));
  std::optional<Route> route = std::move(*first_route);
  if (!route) return fail(media("unsafe or invalid download url"));
  // URLs of the chain so far: the first and every redirect followed.
  int chain = 1;
  for (;;) {
    net::HttpRequest req;
    req.url = current;
    req.user_agent = false;
    req.header("User-Agent", std::string(kCollectUserAgent));
    req.header("Accept", std::string(kCollectAccept));
    if (page_url && is_http_url(*page_url)) req.header("Referer", *page_url);
    // The transport must not follow redirects itself, or a target would be requested before the
    // checks below have seen it.
    req.redirects = net::Redirects::kNone;
    req.connect_timeout = client.connect_timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At least 1 ms even when the deadline has passed, because libcurl takes a timeout of 0 as no
    // limit.
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    req.connect_to = route->connect_to;

    // Decided at the head: a redirect, another status or a declared size over the limit ends
    // the exchange there; the body of a 2xx answer is taken piece by piece under the limit.
    std::optional<net::HttpHead> head;
    bool too_large = false;
    std::string body;
    // Returning false ends the exchange, which then comes back as cancelled. The head is stored
    // first, so the code below can tell this deliberate stop from a real failure.
    req.on_head = [&](const net::HttpHead& h) {
      head = h;
      if (h.status < 200 || h.status > 299) return false;
      if (const auto cl = h.header("Content-Length")) {
        // A missing or unreadable length refuses nothing; on_chunk counts the bytes that really
        // arrive.
        if (const auto n = parse_content_length(*cl); n && *n > kMaxCollectDownloadBytes) {
          too_large = true;
          return false;
        }
      }
      return true;
    };
    req.on_chunk = [&](std::string_view piece) {
      // Tested before the append, so body never grows past the limit; a body of exactly the limit
      // is accepted.
      if (body.size() + piece.size() > kMaxCollectDownloadBytes) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    auto res = net::send_http_request_blocking(std::move(req));
    // Has to come before the next test: a stop for size is also a cancelled exchange with a head,
    // and would otherwise go on as a 2xx answer with a missing or partial body.
    if (too_large) return fail(media("download exceeds 50 MiB limit"));
    // A cancelled exchange with a head is the stop made in on_head for a status outside 2xx, and
    // goes on as an answer. Any other failure is reported as a body error after a 2xx head, else
    // as a transport error.
    if (!res && !(head && res.error().kind == net::HttpErrorKind::kCancelled)) {
      const auto& e = res.error();
      if (head && head->status >= 200 && head->status <= 299) {
        return fail(media("read body: " + e.detail));
      }
      return fail(transport_error(e.detail.empty() ? "request failed" : e.detail));
    }
    const net::HttpHead final_head = res ? static_cast<const net::HttpHead&>(*res) : *head;

    if (is_redirect_status(final_head.status)) {
      // At most four redirects, each to a target that passes the same tests.
      const auto location = final_head.header("Location");
      // chain counts URLs, not redirects: it is 1 at the first redirect and 4 at the fourth, which
      // is still followed; at the fifth it is 5 and the target stays empty.
      std::optional<std::string> target =
          location && chain <= 4 ? redirect_target(current, *location) : std::nullopt;
      std::optional<Route> next_route;
      if (target && is_safe_download_url(*target)) {
        const auto parsed = net::parse_whatwg_url(*target);
        auto r = route_for(client, *parsed);
        if (!r) return fail(transport_error(r.error().text()));
        next_route = std::move(*r);
        if (next_route) target = parsed->href();
      }
      if (next_route) {
        current = *target;
        route = std::move(next_route);
        ++chain;
        continue;
      }
    }
    // A redirect that was not followed ends here as well, so a missing, refused or surplus target
    // is reported with its 3xx status.
    if (final_head.status < 200 || final_head.status > 299) {
      return fail(media(
          fmt::format("download {} status {}", url, net::status_with_reason(final_head.status))));
    }
    // The final address passed the same test before it was requested.
    std::optional<std::string> content_type = final_head.header("Content-Type");
    // A header with other bytes than visible ASCII, space and tab counts as missing; the picture's
    // own bytes then decide the format.
    if (content_type && !visible_ascii(*content_type, true)) content_type.reset();

    CollectedDownload out;
    // The sniffer has no signature for SVG, so here the declared type decides. Otherwise the bytes
    // decide and the header is ignored: a PNG sent as image/jpeg is stored as "png".
    if (declares_svg(content_type)) {
      out.extension = "svg";
    } else {
      const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
      const auto format = sniff_image_format({p, body.size()});
      if (!format) return fail(media("download is not a supported image"));
      const auto ext = accepted_extension(*format);
      if (!ext) {
        return fail(media(
            fmt::format("unsupported downloaded image format: {}", sniffed_format_name(*format))));
      }
      out.extension = std::string(*ext);
    }
    out.bytes = std::move(body);
    return out;
  }
}

namespace {

// Goes through a file because the ingest takes a path. The recorded source is the page address
// when it is an http(s) one, else the address of the picture.
Result<Asset> store_download(const CollectState& state, const core::assets::LibraryPaths& target,
                             const CollectedDownload& download, const std::string& url,
                             const std::optional<std::string>& page_url) {
  std::error_code ec;
  const fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) return fail(AppError::io(ec));
  const fs::path tmp = tmp_dir / ("quorvelle-" + ids::new_ulid() + "." + download.extension);
  // The shared temporary folder: made new (never an existing name or link) and private.
  QV_TRY(files::write_file_exclusive(files::real_file_env(), tmp, download.bytes, 0600));
  auto ingested = core::assets::ingest_file(target, state.workspace.get(), *state.db, tmp, false);
  // Removed before the result is unpacked, because QV_TRY returns at once on a failed ingest and
  // would leave the file behind. A failed removal does not fail the save.
  fs::remove(tmp, ec);
  Asset asset = QV_TRY(std::move(ingested));
  const std::string& source_url = page_url && is_http_url(*page_url) ? *page_url : url;
  // `tmp` serves only as a path here; its file has already been removed.
  QV_TRY(core::assets::record_asset_source(*state.db, asset, tmp, source_url, "extension"));
  return asset;
}

}  // namespace

Result<Asset> collect_save_one(const CollectState& state, const std::string& url,
                               const std::optional<std::string>& page_url,
                               const std::optional<std::string>& project_id) {
  // A target that cannot be resolved returns here, before any download and without the warning
  // below.
  const auto target = QV_TRY(core::projects::resolve_target_project(
      *state.paths, state.workspace.get(), *state.db, project_id));
  // The lambda gives QV_TRY a scope of its own: an error lands in `saved` and can be logged,
  // instead of leaving collect_save_one at once.
  auto saved = [&]() -> Result<Asset> {
    const auto download = QV_TRY(download_collected_image(*state.client, url, page_url));
    return store_download(state, target, download, url, page_url);
  }();
  if (!saved) {
    // The error names the address too; the log keeps it without query and fragment.
    std::string text = format_app_error(saved.error());
    const std::string shown = url_for_log(url);
    // An empty address would match at every position, so it is left out. The search goes on behind
    // the inserted text, so it also ends when `shown` still contains `url`.
    for (auto at = text.find(url); !url.empty() && at != std::string::npos;
         at = text.find(url, at + shown.size())) {
      text.replace(at, url.size(), shown);
    }
    collect_log()->warn("collect ws save_one fail: {} | {}", shown, text);
    // The caller gets the original error with the full address; only the logged text was
    // shortened.
    return saved;
  }
  if (project_id) {
    // A failed link is only logged: the asset is already in the library, so the save still counts
    // as done.
    if (auto linked = core::projects::link_assets_to_project(*state.db, *project_id, {saved->id});
        !linked) {
      collect_log()->warn("link collected asset {} to project failed: {}", saved->id,
                          format_app_error(linked.error()));
    }
  }
  collect_log()->info("collect ws save_one ok: {} -> {}", url_for_log(url), saved->id);
  // The host is optional; without one the asset is returned just the same and no naming is
  // scheduled.
  if (state.host) state.host->schedule_auto_name(*saved);
  return saved;
}

}  // namespace qv::collect
