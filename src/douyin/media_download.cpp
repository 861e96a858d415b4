/*
 * Fetches one video into a file, following redirects by hand. Each pass of the loop checks the
 * time and request limits, resolves the host, checks its addresses and sends one request pinned to
 * the first of them; a redirect supplies the validated URL for the next pass. The head callback
 * decides whether a body is taken and opens the file, and the chunk callback writes it. Both leave
 * their error in a shared variable that is looked at before the transport's own result.
 */
#include "douyin/media_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include "net/http_request.h"
#include "net/whatwg_url.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::douyin {
namespace fs = std::filesystem;
namespace rep = core::replication;

namespace {

constexpr std::uint64_t kMaxBytes = 209'715'200;
// Counts requests and not redirects: the first request plus at most five redirects.
constexpr int kMaxRequests = 6;

// Accepts tab and the bytes 32 to 126; an empty string passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

// The host without the brackets of an IPv6 literal.
std::string bare_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// inet_pton takes only the full four-part form of IPv4, so a shortened number form is no literal
// here and goes to the resolver.
bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A Location resolved against the current https address the way a browser resolves it (the URL
// Standard's rules for a special base): spaces and controls around it dropped, tabs and line
// breaks removed, backslashes as slashes, "https:" followed by a relative reference taken as that
// reference, and the result parsed by the same URL parser as every other address.
}  // namespace

Result<std::vector<std::string>> resolve_host_addresses(const std::string& host) {
  addrinfo hints{};
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0) {
    return fail(AppError::other("无法解析抖音媒体地址"));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                sizeof text);
    } else {
      // Other families are skipped, so a successful lookup can still give an empty list, which the
      // download refuses.
      continue;
    }
    out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

Result<void> download_douyin_candidate(const std::string& candidate, const fs::path& target,
                                       const std::string& referer, const std::string& user_agent,
                                       const rep::DouyinHosts& hosts,
                                       const MediaDownloadSeams& seams) {
  // One deadline for all passes, on the steady clock so that a change of the system time cannot
  // move it.
  const auto deadline = std::chrono::steady_clock::now() + seams.limit;
  auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
  auto url = QV_TRY(rep::validate_douyin_media_url(candidate, hosts));
  std::string address = url.href();
  for (int requests = 0;; ++requests) {
    if (timed_out()) return fail(AppError::other("视频下载超时，请重试"));
    // Requests 0 to 5 are sent; when the sixth answers with another redirect, the counter is 6 and
    // the download ends here.
    if (requests >= kMaxRequests) return fail(AppError::other("视频重定向次数过多"));
    const std::string host = bare_host(url.host.value_or(""));
    std::vector<std::string> addresses;
    if (is_ip_literal(host)) {
      addresses = {host};
    } else {
      auto resolved = seams.resolve ? seams.resolve(host) : resolve_host_addresses(host);
      if (!resolved) return fail(AppError::other("无法解析抖音媒体地址"));
      addresses = std::move(*resolved);
    }
    if (addresses.empty()) return fail(AppError::other("媒体地址未指向公网服务"));
    // One refused address refuses the host, even though only the first address is connected to.
    for (const auto& a : addresses) {
      if (!seams.is_allowed(a)) return fail(AppError::other("媒体地址未指向公网服务"));
    }
    // Read again on each pass for the current address, so a redirect does not carry on the text
    // read for the previous one.
    std::string cookie;
    if (seams.cookies) {
      auto read = seams.cookies(address);
      if (!read) return fail(read.error());
      cookie = std::move(*read);
    }

    net::HttpRequest request;
    request.url = address;
    // A client that followed redirects itself would skip the URL and address checks at the top of
    // the loop.
    request.redirects = net::Redirects::kNone;
    request.no_proxy = true;
    request.https_only = true;
    request.user_agent = false;
    request.own_connection = true;
    request.extra_ca_file = seams.extra_ca_file;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Resolving may have used up the time, leaving zero or less; the value handed on stays at
    // least 1 ms.
    request.timeout = std::max(left, std::chrono::milliseconds(1));
    // An IPv6 address contains colons, so it needs brackets to stay apart from the port that
    // follows.
    const std::string pinned = addresses.front().find(':') != std::string::npos
                                   ? "[" + addresses.front() + "]"
                                   : addresses.front();
    request.connect_to.push_back(host + ":443:" + pinned + ":" +
                                 std::to_string(seams.connect_port));
    request.header("Referer", referer);
    request.header("User-Agent", user_agent);
    if (!cookie.empty()) request.header("Cookie", cookie, /*sensitive=*/true);

    // The body streams into the file; the head decides first whether there is one to take.
    std::optional<AppError> refused;
    UniqueFd out;
    std::uint64_t total = 0;
    long status = 0;
    std::optional<std::string> location;
    // The callbacks hold this pass's locals by reference, which works because the send below
    // blocks until the transfer is over.
    request.on_head = [&](const net::HttpHead& head) {
      status = head.status;
      if (status >= 300 && status <= 399) {
        // Stopping at the head means that a redirect's body is not read and the target file is not
        // opened for it.
        location = head.header("Location");
        return false;
      }
      if (status != 200) {
        refused = AppError::other("抖音未允许下载此视频，请登录验证后重试或选择本地视频");
        return false;
      }
      auto length = head.header("Content-Length");
      auto type = head.header("Content-Type");
      // A type with other bytes is treated as absent, so it alone does not refuse the video.
      if (type && !visible_ascii(*type)) type.reset();
      // The digit count is tested first, so stoull sees at most 12 digits and cannot overflow. For
      // example 209715201 is parsed and is one byte too many, while a 13-digit length is refused
      // unparsed. A missing, empty or non-numeric length passes here and leaves the limit to the
      // chunk count.
      const bool too_long = length && !length->empty() &&
                            std::all_of(length->begin(), length->end(), ::isdigit) &&
                            (length->size() > 12 || std::stoull(*length) > kMaxBytes);
      if (too_long || (type && type->find("text/html") != std::string::npos)) {
        refused = AppError::other("视频超过 200 MiB 或返回了验证页面");
        return false;
      }
      // Opened only after the head is accepted, since O_TRUNC wipes whatever the target held.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        refused = AppError::io_errno(errno);
        return false;
      }
      out = UniqueFd(fd);
      return true;
    };
    request.on_chunk = [&](std::string_view piece) {
      total += piece.size();
      // Checked before writing, so the file never grows past the limit even when no length was
      // announced.
      if (total > kMaxBytes) {
        refused = AppError::other("参考视频超过 200 MiB");
        return false;
      }
      if (auto written = files::write_all(files::real_file_env(), out.get(), piece); !written) {
        refused = written.error();
        return false;
      }
      return true;
    };
    auto result = net::send_http_request_blocking(std::move(request));
    // Comes before the transport's result because this holds the specific reason why a callback
    // stopped the transfer.
    if (refused) return fail(*refused);
    if (status >= 300 && status <= 399) {
      // Also catches a 3xx status that brings no Location at all.
      if (!location || !visible_ascii(*location)) return fail(AppError::other("视频重定向无效"));
      // The current URL is the base, so a relative Location works; the full address is then
      // validated like the first one.
      auto next = net::parse_whatwg_url(*location, url);
      if (!next) return fail(AppError::other("视频重定向无效"));
      url = QV_TRY(rep::validate_douyin_media_url(next->href(), hosts));
      address = url.href();
      continue;
    }
    if (!result) {
      // A transport timeout is reported as the overall one only when the deadline has really
      // passed. Otherwise status 0 means that no head arrived, and any other status that the
      // transfer broke off later.
      if (result.error().kind == net::HttpErrorKind::kTimeout && timed_out()) {
        return fail(AppError::other("视频下载超时，请重试"));
      }
      if (status == 0) return fail(AppError::other("视频下载网络中断，请重试"));
      return fail(AppError::other("视频下载中断"));
    }
    if (total == 0) return fail(AppError::other("抖音返回了空视频"));
    // Write errors that the system held back can surface here, before success is reported.
    if (files::real_file_env().fsync(out.get()) != 0) return fail(AppError::io_errno(errno));
    return {};
  }
}

}  // namespace qv::douyin
