#include "shell/shell_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "commands/register.h"
#include "platform/process.h"
#include "shell/updater.h"
#include "support/files.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::shell {

namespace fs = std::filesystem;
using lib::Reply;
using nlohmann::json;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

auto logger() { return log::logger("shell"); }

std::string forbidden_path_text(const std::string& path) { return "forbidden path: " + path; }

// The `path` argument of an fs call, which must be absolute.
Result<fs::path> path_arg(const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return fail(AppError::other("missing required key path"));
  }
  fs::path p(args["path"].get<std::string>());
  if (!p.is_absolute()) return fail(AppError::other(forbidden_path_text(p.string())));
  return p;
}

Result<json> fs_call(AssetScope& scope, std::string_view command, const json& args) {
  auto path = QV_TRY(path_arg(args));
  std::error_code ec;
  if (command == "exists") {
    if (!scope.covers(path)) return fail(AppError::other(forbidden_path_text(path.string())));
    return json(fs::exists(path, ec));
  }
  if (command == "read_dir") {
    if (!scope.covers(path)) return fail(AppError::other(forbidden_path_text(path.string())));
    json out = json::array();
    fs::directory_iterator it(path, ec), end;
    if (ec) return fail(AppError::io(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(AppError::io(ec));
      std::error_code e2;
      auto st = it->symlink_status(e2);
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", fs::is_directory(st)},
                     {"isFile", fs::is_regular_file(st)},
                     {"isSymlink", fs::is_symlink(st)}});
    }
    return out;
  }
  if (command == "read_text_file") {
    auto real = scope.check(path);
    if (!real) return fail(AppError::other(forbidden_path_text(path.string())));
    return json(QV_TRY(files::read_text_file_utf8(*real)));
  }
  if (command == "mkdir") {
    if (!scope.covers(path)) return fail(AppError::other(forbidden_path_text(path.string())));
    bool recursive = args.contains("options") && args["options"].is_object() &&
                     args["options"].value("recursive", false);
    if (recursive) {
      fs::create_directories(path, ec);
    } else {
      fs::create_directory(path, ec);
    }
    if (ec) return fail(AppError::io(ec));
    return json(nullptr);
  }
  return fail(AppError::other(unsupported_plugin_text("plugin:fs|" + std::string(command))));
}

// The file's bytes as they are: the page gets an ArrayBuffer, not a JSON array of numbers.
Result<std::string> read_file_call(AssetScope& scope, const json& args) {
  auto path = QV_TRY(path_arg(args));
  auto real = scope.check(path);
  if (!real) return fail(AppError::other(forbidden_path_text(path.string())));
  return files::read_file_bytes(*real);
}

}  // namespace

std::string unsupported_plugin_text(std::string_view full_name) {
  return std::string(full_name) + " is unsupported on this platform";
}

bool openable_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

ShellCore::ShellCore(const AppContext& context, Runtime& runtime, ShellHost& host)
    : context_(context),
      runtime_(runtime),
      host_(host),
      updater_(std::make_unique<Updater>(updater_settings_from(context.config))),
      dispatcher_(runtime, *this),
      calls_work_(boost::asio::make_work_guard(calls_)) {
  calls_thread_ = std::thread([this] { calls_.run(); });
}

ShellCore::~ShellCore() {
  calls_work_.reset();
  calls_.stop();
  if (calls_thread_.joinable()) calls_thread_.join();
  // Background runs may outlive this object: naming lets go of it now, before the members it
  // would call into are gone.
  if (deps_->naming) deps_->naming->detach();
}

Result<void> ShellCore::register_commands() {
  return commands::register_all_commands(dispatcher_, deps_);
}

void ShellCore::invoke(InvokeRequest request, Reply reply) {
  boost::asio::post(calls_, [this, request = std::move(request), reply]() mutable {
    route(std::move(request), reply);
  });
}

void ShellCore::route(InvokeRequest request, Reply reply) {
  if (request.name.starts_with(kPluginPrefix)) {
    if (!context_.acl.allows(request.name, request.label, request.from_app_origin)) {
      reply.reject_text(acl_refusal_text(request.name));
      return;
    }
    std::string_view rest = std::string_view(request.name).substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    plugin(rest.substr(0, bar), rest.substr(bar + 1), request, reply);
    return;
  }
  if (!request.from_app_origin) {
    // Only the program's own pages reach its commands.
    reply.reject_text(acl_refusal_text(request.name));
    return;
  }
  std::string name = request.name;
  if (!dispatcher_.dispatch_command(
          {std::move(request.name), std::move(request.args), std::move(request.label), reply})) {
    reply.reject_text(lib::command_not_found_text(name));
  }
}

void ShellCore::plugin(std::string_view plugin, std::string_view command,
                       const InvokeRequest& request, Reply reply) {
  const json* args_ptr = std::get_if<json>(&request.args);
  static const json kEmpty = json::object();
  const json& args = args_ptr ? *args_ptr : kEmpty;
  auto answer = [&](Result<json> r) {
    if (r) {
      reply.resolve(nlohmann::ordered_json(*r));
    } else {
      reply.reject(r.error());
    }
  };

  if (plugin == "window" || plugin == "dialog") {
    host_.window_plugin(std::string(plugin) + "|" + std::string(command), args, request.label,
                        reply);
    return;
  }
  if (plugin == "app") {
    if (command == "version") return answer(json(context_.config.version));
    if (command == "name") return answer(json(context_.config.product_name));
    if (command == "identifier") return answer(json(context_.config.identifier));
    if (command == "shell_version") return answer(json(context_.config.version));
  }
  if (plugin == "event") {
    if (command == "listen" || command == "unlisten") {
      // Listeners live in the page's bridge; every event reaches every window it is sent to.
      return answer(json(nullptr));
    }
    if (command == "emit" || command == "emit_to") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        return answer(fail(AppError::other("missing required key event")));
      }
      std::string target;
      if (command == "emit_to") {
        const json& t = args.contains("target") ? args["target"] : json();
        if (t.is_string()) {
          target = t.get<std::string>();
        } else if (t.is_object() && t.contains("label") && t["label"].is_string()) {
          target = t["label"].get<std::string>();
        } else {
          return answer(fail(AppError::other("missing required key target")));
        }
      }
      emit_event(args["event"].get<std::string>(), args.value("payload", json(nullptr)), target);
      return answer(json(nullptr));
    }
  }
  if (plugin == "deep-link" && command == "get_current") {
    auto links = deep_links_.current();
    return answer(links.empty() ? json(nullptr) : json(links));
  }
  if (plugin == "fs" && command == "read_text_file_lines") {
    return answer(open_lines(args));
  }
  if (plugin == "fs" && command == "read_text_file_lines_next") {
    return answer(next_line(args));
  }
  if (plugin == "fs" && command != "scope-app-index" && command != "scope-app-recursive") {
    if (!args_ptr) return answer(fail(AppError::other("fs calls take JSON arguments")));
    if (command == "read_file") {
      auto bytes = read_file_call(scope_, args);
      if (!bytes) return reply.reject(bytes.error());
      return reply.resolve_bytes(std::move(*bytes));
    }
    return answer(fs_call(scope_, command, args));
  }
  if (plugin == "shell" && command == "open") {
    std::string url = args.is_object() ? args.value("path", std::string()) : std::string();
    if (!openable_url(url)) {
      return answer(fail(AppError::other("只允许打开 http、https 和 mailto 链接")));
    }
    runtime_.spawn([this, url, reply]() mutable -> boost::asio::awaitable<void> {
      // By reference: GCC 12 destroys a closure with owning captures twice when it is a
      // temporary inside a co_await expression.
      auto r = co_await run_blocking(runtime_, [&url] {
        platform::ProcessOptions opt;
        opt.program = "xdg-open";
        opt.args = {url};
        return platform::run_process(opt, platform::RunLimits{.timeout = std::chrono::seconds(30)});
      });
      if (!r) {
        reply.reject(r.error());
      } else if (!r->status.success()) {
        reply.reject_text("xdg-open failed");
      } else {
        reply.resolve(nullptr);
      }
    });
    return;
  }
  if (plugin == "updater") {
    return updater_plugin(command, args, request.label, reply);
  }
  if (plugin == "process" && command == "restart") {
    logger()->info("restart requested by the page");
    host_.request_restart();
    return answer(json(nullptr));
  }
  reply.reject_text(unsupported_plugin_text(request.name));
}

// check, download, install and download_and_install, each on the runtime: they wait on the
// network and the disk for as long as the page's timeout allows.
void ShellCore::updater_plugin(std::string_view command, const json& args, const std::string& label,
                               Reply reply) {
  enum class Step { kCheck, kDownload, kInstall, kBoth };
  Step step;
  if (command == "check") {
    step = Step::kCheck;
  } else if (command == "download") {
    step = Step::kDownload;
  } else if (command == "install") {
    step = Step::kInstall;
  } else if (command == "download_and_install") {
    step = Step::kBoth;
  } else {
    reply.reject_text(unsupported_plugin_text("plugin:updater|" + std::string(command)));
    return;
  }
  std::chrono::milliseconds timeout{0};
  if (args.is_object() && args.contains("timeout") && !args["timeout"].is_null()) {
    const json& t = args["timeout"];
    if (!t.is_number() || t.get<double>() < 0 || t.get<double>() > 1e12) {
      reply.reject_text("timeout 必须是非负的毫秒数");
      return;
    }
    timeout = std::chrono::milliseconds(static_cast<std::int64_t>(t.get<double>()));
  }
  runtime_.spawn([this, step, timeout, label, reply]() mutable -> boost::asio::awaitable<void> {
    Updater& updater = *updater_;
    if (step == Step::kCheck) {
      auto found = co_await run_blocking(runtime_, [&] { return updater.check(timeout); });
      if (!found) {
        reply.reject(found.error());
      } else if (!*found) {
        reply.resolve(nullptr);
      } else {
        const UpdateInfo& u = **found;
        auto text_or_null = [](const std::optional<std::string>& t) {
          return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
        };
        reply.resolve({{"currentVersion", u.current_version},
                       {"version", u.version},
                       {"date", text_or_null(u.date)},
                       {"body", text_or_null(u.body)}});
      }
      co_return;
    }
    auto result = co_await run_blocking(runtime_, [&]() -> Result<void> {
      if (step != Step::kInstall) {
        auto emit = [&](json payload) { emit_event(kUpdaterProgressEvent, payload, label); };
        DownloadProgress progress{
            .started =
                [&](std::optional<std::uint64_t> length) {
                  emit({{"event", "Started"},
                        {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
                },
            .chunk =
                [&](std::size_t n) {
                  emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
                },
            .finished =
                [&] {
                  emit({{"event", "Finished"}});
                }};
        QV_TRY(updater.download(timeout, progress));
      }
      if (step != Step::kDownload) QV_TRY(updater.install());
      return {};
    });
    if (result) {
      reply.resolve(nullptr);
    } else {
      reply.reject(result.error());
    }
  });
}

// Opens a line reader on a file inside the scope and answers its resource id.
Result<json> ShellCore::open_lines(const json& args) {
  auto path = QV_TRY(path_arg(args));
  auto real = scope_.check(path);
  if (!real) return fail(AppError::other(forbidden_path_text(path.string())));
  auto in = std::make_unique<std::ifstream>(*real, std::ios::binary);
  if (!*in) return fail(AppError::io_errno(errno ? errno : EIO));
  std::uint32_t id = next_reader_id_++;
  line_readers_.emplace(id, std::move(in));
  return json(id);
}

// The next line of an open reader without its line ending, or null once the file is read to
// its end; the reader is closed then.
Result<json> ShellCore::next_line(const json& args) {
  // Parsers differ in whether a small positive number is signed or unsigned.
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
    return fail(AppError::other("missing required key rid"));
  }
  const auto rid = args["rid"].get<std::int64_t>();
  auto it = rid >= 0 && rid <= UINT32_MAX ? line_readers_.find(static_cast<std::uint32_t>(rid))
                                          : line_readers_.end();
  if (it == line_readers_.end()) return fail(AppError::other("resource id is invalid"));
  std::string line;
  if (!std::getline(*it->second, line)) {
    const bool failed = it->second->bad();
    line_readers_.erase(it);
    if (failed) return fail(AppError::io_errno(EIO));
    return json(nullptr);
  }
  if (line.ends_with('\r')) line.pop_back();
  return json(text::to_valid_utf8_lossy(line));
}

void ShellCore::emit_event(std::string_view event, const json& payload, std::string_view window) {
  json message = {{"event", event}, {"payload", payload}};
  host_.deliver_event(window,
                      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ShellCore::emit_ordered_event(std::string_view event, const nlohmann::ordered_json& payload,
                                   std::string_view window) {
  nlohmann::ordered_json message = {{"event", event}, {"payload", payload}};
  host_.deliver_event(
      window, message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qv::shell
