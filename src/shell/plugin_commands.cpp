/*
 * Registers the handlers of the page's "plugin:" commands on the dispatcher: app, event,
 * deep-link, fs, shell, updater, process, window and dialog. A call's arguments are read into a
 * record by read_plugin_args, and the handler then answers with a Result, a Task or a Reply. File
 * calls demand an absolute path and ask the asset scope before they touch the disk. Slow work goes
 * through ctx.blocking, and window and dialog calls pass to the shell host. The handlers keep the
 * raw pointers from PluginDeps, so what these point to must outlive the dispatcher.
 */
#include "shell/plugin_commands.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "core/events.h"
#include "lib/command_rows.h"
#include "platform/system_open.h"
#include "shell/shell_core.h"
#include "shell/updater.h"
#include "support/files.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::shell {

namespace fs = std::filesystem;
using lib::CallContext;
using lib::Reply;
using nlohmann::json;

namespace {

auto logger() { return log::logger("shell"); }

const json& empty_object() {
  // Static because callers keep a reference to it past the return.
  static const json kEmpty = json::object();
  return kEmpty;
}

// The call's JSON arguments; bytes read as no arguments at all, as the plug-ins always have.
const json& json_args(const CallContext& ctx) {
  // JSON of another shape, such as an array, is returned as it is; read_plugin_args replaces it,
  // while the window and dialog rows pass it on.
  const json* given = std::get_if<json>(&ctx.raw_args());
  return given ? *given : empty_object();
}

AppError missing_key(std::string_view key) {
  return AppError::other("missing required key " + std::string(key));
}

// A plug-in reads its arguments leniently: a required key that is absent or of the wrong shape
// is "missing", an optional one of the wrong shape is left out, a defaulted one keeps its
// default.
template <class F, class T>
Result<void> read_plugin_field(const json& args, const F& f, T& out) {
  using M = typename F::Member;
  auto it = args.find(std::string(f.key));
  const bool present = it != args.end();
  if constexpr (qv::json::is_optional_v<M>) {
    // Null, absent and unreadable values all leave the member unset, so an optional field cannot
    // fail the call.
    if (present && !it->is_null()) {
      auto v = qv::json::read_json<typename M::value_type>(*it);
      if (v) out.*(f.member) = std::move(*v);
    }
    return {};
  } else {
    // A required field treats null as missing without reading it. A defaulted one lets null
    // through to the reader, because null can be a proper value for a raw JSON member.
    if (present && (f.flags.has(qv::json::kDefault) || !it->is_null())) {
      auto v = qv::json::read_json<M>(*it);
      if (v) {
        out.*(f.member) = std::move(*v);
        return {};
      }
    }
    // Reached when the key is absent or its value could not be read; `out` still holds the
    // member's initial value.
    if (f.flags.has(qv::json::kDefault)) return {};
    return fail(missing_key(f.key));
  }
}

template <qv::json::JsonRecord T>
Result<T> read_plugin_args(const CallContext& ctx) {
  const json& given = json_args(ctx);
  // Arguments that are not an object count as an empty one: required fields then report as missing
  // and the others keep their defaults.
  const json& args = given.is_object() ? given : empty_object();
  T out{};
  Result<void> read{};
  // The fold runs through the fields in record order and stops at the first failure, so a call
  // that lacks several required keys names the first. Emit without arguments gives "missing
  // required key event".
  std::apply([&](const auto&... f) { (void)((read = read_plugin_field(args, f, out)) && ...); },
             T::json_record.fields);
  if (!read) return fail(std::move(read).error());
  return out;
}

// ---- argument records ----

// The fs calls other than the line readers refuse a bytes payload before anything else.
Result<void> json_payload(const CallContext& ctx) {
  // Without this test bytes would read as an empty object and be reported as a missing path.
  if (std::holds_alternative<lib::Bytes>(ctx.raw_args())) {
    return fail(AppError::other("fs calls take JSON arguments"));
  }
  return {};
}

// Both fields are optional, so listen is answered whatever arguments come with it.
struct ListenArgs {
  std::optional<std::string> event;
  std::optional<std::int64_t> handler;
  static constexpr auto json_record =
      qv::json::record({.name = "ListenArgs"}, qv::json::field("event", &ListenArgs::event),
                       qv::json::field("handler", &ListenArgs::handler));
  static Result<ListenArgs> read(const CallContext& ctx) {
    return read_plugin_args<ListenArgs>(ctx);
  }
};

// The page spells the id "eventId"; as in ListenArgs, nothing here is required.
struct UnlistenArgs {
  std::optional<std::string> event;
  std::optional<std::int64_t> event_id;
  static constexpr auto json_record =
      qv::json::record({.name = "UnlistenArgs"}, qv::json::field("event", &UnlistenArgs::event),
                       qv::json::field("eventId", &UnlistenArgs::event_id));
  static Result<UnlistenArgs> read(const CallContext& ctx) {
    return read_plugin_args<UnlistenArgs>(ctx);
  }
};

struct EmitArgs {
  std::string event;
  // Stays JSON null when the page sends no payload, and the event then goes out with null.
  json payload;
  static constexpr auto json_record =
      qv::json::record({.name = "EmitArgs"}, qv::json::field("event", &EmitArgs::event),
                       qv::json::field("payload", &EmitArgs::payload, qv::json::kDefault));
  static Result<EmitArgs> read(const CallContext& ctx) { return read_plugin_args<EmitArgs>(ctx); }
};

struct EmitToArgs {
  std::string event;
  json target;  // a window label, or {label}
  json payload;
  // `target` is marked as defaulted although the call needs it: it may be a string or an object,
  // so it passes as raw JSON and the emit_to row decides whether it is usable.
  static constexpr auto json_record =
      qv::json::record({.name = "EmitToArgs"}, qv::json::field("event", &EmitToArgs::event),
                       qv::json::field("target", &EmitToArgs::target, qv::json::kDefault),
                       qv::json::field("payload", &EmitToArgs::payload, qv::json::kDefault));
  static Result<EmitToArgs> read(const CallContext& ctx) {
    return read_plugin_args<EmitToArgs>(ctx);
  }
};

// The path of an fs call; only the line readers take a bytes payload as no arguments.
struct PathArgs {
  std::string path;
  static constexpr auto json_record =
      qv::json::record({.name = "PathArgs"}, qv::json::field("path", &PathArgs::path));
  static Result<PathArgs> read(const CallContext& ctx) {
    QV_TRY(json_payload(ctx));
    return read_plugin_args<PathArgs>(ctx);
  }
};

// Has the same field as PathArgs but skips the payload check, so bytes are reported here as a
// missing path.
struct LinesPathArgs {
  std::string path;
  static constexpr auto json_record =
      qv::json::record({.name = "LinesPathArgs"}, qv::json::field("path", &LinesPathArgs::path));
  static Result<LinesPathArgs> read(const CallContext& ctx) {
    return read_plugin_args<LinesPathArgs>(ctx);
  }
};

struct MkdirOptions {
  std::optional<bool> recursive;
  static constexpr auto json_record = qv::json::record(
      {.name = "MkdirOptions"}, qv::json::field("recursive", &MkdirOptions::recursive));
};

struct MkdirArgs {
  std::string path;
  // Options that cannot be read are left unset, which the mkdir row takes as not recursive.
  std::optional<MkdirOptions> options;
  static constexpr auto json_record =
      qv::json::record({.name = "MkdirArgs"}, qv::json::field("path", &MkdirArgs::path),
                       qv::json::field("options", &MkdirArgs::options));
  static Result<MkdirArgs> read(const CallContext& ctx) {
    QV_TRY(json_payload(ctx));
    return read_plugin_args<MkdirArgs>(ctx);
  }
};

struct LineReaderArgs {
  // Wider than the 32-bit ids handed out, so that a negative or too large number reaches
  // LineReaders::next and gets its "resource id is invalid" text.
  std::int64_t rid = 0;
  static constexpr auto json_record =
      qv::json::record({.name = "LineReaderArgs"}, qv::json::field("rid", &LineReaderArgs::rid));
  static Result<LineReaderArgs> read(const CallContext& ctx) {
    return read_plugin_args<LineReaderArgs>(ctx);
  }
};

struct OpenUrlArgs {
  // Holds a URL despite its key. It is optional so that a missing one is refused with the text
  // about permitted links, not as a missing key.
  std::optional<std::string> path;
  static constexpr auto json_record =
      qv::json::record({.name = "OpenUrlArgs"}, qv::json::field("path", &OpenUrlArgs::path));
  static Result<OpenUrlArgs> read(const CallContext& ctx) {
    return read_plugin_args<OpenUrlArgs>(ctx);
  }
};

struct UpdaterArgs {
  json timeout;  // milliseconds; checked by the row for its own text
  static constexpr auto json_record =
      qv::json::record({.name = "UpdaterArgs"},
                       qv::json::field("timeout", &UpdaterArgs::timeout, qv::json::kDefault));
  static Result<UpdaterArgs> read(const CallContext& ctx) {
    return read_plugin_args<UpdaterArgs>(ctx);
  }
};

// ---- reply records ----

// Members in ascending key order, as the plug-in has always written them.
struct DirEntryRecord {
  // The three flags come from one symlink_status and at most one is true; all are false for a
  // socket or for an entry whose status cannot be read. The read_dir row fills them by position,
  // so their order matters there too.
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
  std::string name;
  static constexpr auto json_record = qv::json::record(
      {.name = "DirEntry"}, qv::json::field("isDirectory", &DirEntryRecord::is_directory),
      qv::json::field("isFile", &DirEntryRecord::is_file),
      qv::json::field("isSymlink", &DirEntryRecord::is_symlink),
      qv::json::field("name", &DirEntryRecord::name));
};

// The check row fills this by position. The first two members are both strings, so swapping them
// would still compile and would exchange the versions.
struct UpdateInfoRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  static constexpr auto json_record = qv::json::record(
      {.name = "UpdateInfo"}, qv::json::field("currentVersion", &UpdateInfoRecord::current_version),
      qv::json::field("version", &UpdateInfoRecord::version),
      qv::json::field("date", &UpdateInfoRecord::date),
      qv::json::field("body", &UpdateInfoRecord::body));
};

// ---- fs ----

std::string forbidden_path_text(const std::string& path) { return "forbidden path: " + path; }

// One text for a relative path and for a path the scope refuses.
AppError forbidden(const fs::path& path) {
  return AppError::other(forbidden_path_text(path.string()));
}

// fs calls take absolute paths.
Result<fs::path> absolute_path(const std::string& given) {
  fs::path p(given);
  if (!p.is_absolute()) return fail(forbidden(p));
  return p;
}

// Open line readers of fs|read_text_file_lines by resource id. The rows are inline, so only
// the calls thread touches them; the lock is for the sake of anyone else.
class LineReaders {
 public:
  Result<std::uint32_t> open(const fs::path& real) {
    // Binary mode leaves line endings untouched; next() removes them itself.
    auto in = std::make_unique<std::ifstream>(real, std::ios::binary);
    // A stream need not set errno when it fails to open, so EIO stands in for a zero.
    if (!*in) return fail(AppError::io_errno(errno ? errno : EIO));
    std::lock_guard lock(mu_);
    const std::uint32_t id = next_id_++;
    readers_.emplace(id, std::move(in));
    return id;
  }

  // The next line without its line ending, or none once the file is read to its end; the
  // reader is closed then.
  Result<std::optional<std::string>> next(std::int64_t rid) {
    std::lock_guard lock(mu_);
    // The range is tested before the cast: 4294967297 would otherwise narrow to 1 and read from
    // another caller's file.
    auto it = rid >= 0 && rid <= UINT32_MAX ? readers_.find(static_cast<std::uint32_t>(rid))
                                            : readers_.end();
    if (it == readers_.end()) return fail(AppError::other("resource id is invalid"));
    std::string line;
    // Fails when no characters are left, so a last line without an ending is still returned.
    // "a\nb" gives "a", then "b", then none.
    if (!std::getline(*it->second, line)) {
      // Read before the erase, which destroys the stream. It tells a read error from the plain end
      // of the file; the reader is closed in both cases, and a further call with its id is refused
      // as invalid.
      const bool failed = it->second->bad();
      readers_.erase(it);
      if (failed) return fail(AppError::io_errno(EIO));
      return std::optional<std::string>();
    }
    if (line.ends_with('\r')) line.pop_back();
    // Works on a complete line, since getline splits at the newline byte and cannot cut a UTF-8
    // sequence in two.
    return std::optional<std::string>(text::to_valid_utf8_lossy(line));
  }

 private:
  std::mutex mu_;
  // Guarded by mu_, like next_id_; an entry goes away when its file ends or a read fails.
  std::map<std::uint32_t, std::unique_ptr<std::ifstream>> readers_;
  std::uint32_t next_id_ = 1;
};

// ---- updater ----

// A timeout of null or none waits as long as the transfer takes.
Result<std::chrono::milliseconds> updater_timeout(const json& t) {
  // Zero stands for no limit, so an explicit 0 from the page has the same effect as null.
  if (t.is_null()) return std::chrono::milliseconds{0};
  // The upper bound keeps the cast below within the range of int64. Strings and booleans are
  // refused too, and a fraction is cut off: 1500.9 becomes 1500.
  if (!t.is_number() || t.get<double>() < 0 || t.get<double>() > 1e12) {
    return fail(AppError::other("timeout 必须是非负的毫秒数"));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(t.get<double>()));
}

// Downloads (with progress events to the calling window) and/or installs.
Result<void> download_and_or_install(Updater& updater, lib::AppHandle& app,
                                     const std::string& label, std::chrono::milliseconds timeout,
                                     bool download, bool install) {
  if (download) {
    // The callbacks hold references to this function's locals and parameters, so they may run only
    // while updater.download is in progress.
    auto emit = [&](json payload) { app.emit_event(kUpdaterProgressEvent, payload, label); };
    DownloadProgress progress{
        .started =
            [&](std::optional<std::uint64_t> length) {
              // contentLength is null when the size is not known in advance. Progress events carry
              // the size of one chunk, not a running total, so the page has to add them up.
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
    // A failed download returns here, so the install step is not reached.
    QV_TRY(updater.download(timeout, progress));
  }
  if (install) QV_TRY(updater.install());
  return {};
}

// Takes the context and arguments by value, because the coroutine outlives the handler call that
// started it. `updater` is a plain pointer and must last until the step ends.
lib::Task<std::nullptr_t> updater_step(Updater* updater, CallContext ctx, UpdaterArgs a,
                                       bool download, bool install) {
  // Checked before any work starts, and for the install-only command as well, so a bad timeout
  // fails that one too.
  const auto timeout = QV_CO_TRY(updater_timeout(a.timeout));
  const std::string label = ctx.window();
  // Capturing by reference holds here: the locals live in the coroutine's frame, which stays in
  // place while the work is awaited.
  auto done = co_await ctx.blocking([&] {
    return download_and_or_install(*updater, ctx.app(), label, timeout, download, install);
  });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

}  // namespace

std::string unsupported_plugin_text(std::string_view full_name) {
  return std::string(full_name) + " is unsupported on this platform";
}

bool openable_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  // Schemes ignore case, so "HTTPS" must match as well. The unsigned char parameter keeps tolower
  // from getting a negative value.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Returns the first error that d.add gives, and the commands after it are then not registered.
Result<void> register_plugin_commands(lib::Dispatcher& d, PluginDeps deps) {
  using lib::NoArgs;
  using lib::RawArgs;
  using lib::Task;

  // ---- app ----
  const AppConfig* config = deps.config;
  // Builds a handler for one text member of the configuration. The member is read through the
  // pointer at each call, not copied at registration.
  auto text_of = [](std::string AppConfig::*member, const AppConfig* c) {
    return [member, c](CallContext&, NoArgs) -> Result<std::string> { return c->*member; };
  };
  QV_TRY((d.add<NoArgs, std::string>("plugin:app|version", text_of(&AppConfig::version, config))));
  QV_TRY(
      (d.add<NoArgs, std::string>("plugin:app|name", text_of(&AppConfig::product_name, config))));
  QV_TRY((d.add<NoArgs, std::string>("plugin:app|identifier",
                                     text_of(&AppConfig::identifier, config))));
  // Answers with the application's own version, the same member as "plugin:app|version".
  QV_TRY((d.add<NoArgs, std::string>("plugin:app|shell_version",
                                     text_of(&AppConfig::version, config))));

  // ---- event ----
  // Listeners live in the page's bridge; every event reaches every window it is sent to.
  QV_TRY((d.add<ListenArgs, std::nullptr_t>(
      "plugin:event|listen",
      [](CallContext&, ListenArgs) -> Result<std::nullptr_t> { return nullptr; })));
  QV_TRY((d.add<UnlistenArgs, std::nullptr_t>(
      "plugin:event|unlisten",
      [](CallContext&, UnlistenArgs) -> Result<std::nullptr_t> { return nullptr; })));
  // Passes no window label, in contrast to emit_to below.
  QV_TRY((d.add<EmitArgs, std::nullptr_t>(
      "plugin:event|emit", [](CallContext& ctx, EmitArgs a) -> Result<std::nullptr_t> {
        ctx.app().emit_event(a.event, a.payload);
        return nullptr;
      })));
  QV_TRY((d.add<EmitToArgs, std::nullptr_t>(
      "plugin:event|emit_to", [](CallContext& ctx, EmitToArgs a) -> Result<std::nullptr_t> {
        std::string target;
        // Takes "main" and {"label": "main"} alike. Any other shape, including the null left by an
        // absent key, is reported as a missing target.
        if (a.target.is_string()) {
          target = a.target.get<std::string>();
        } else if (a.target.is_object() && a.target.contains("label") &&
                   a.target["label"].is_string()) {
          target = a.target["label"].get<std::string>();
        } else {
          return fail(missing_key("target"));
        }
        ctx.app().emit_event(a.event, a.payload, target);
        return nullptr;
      })));

  // ---- deep-link ----
  DeepLinkState* links = deps.deep_links;
  QV_TRY((d.add<NoArgs, std::optional<std::vector<std::string>>>(
      "plugin:deep-link|get_current",
      [links](CallContext&, NoArgs) -> Result<std::optional<std::vector<std::string>>> {
        auto current = links->current();
        // An empty list is sent as null, so the page can tell by one test that there are no links.
        if (current.empty()) return std::nullopt;
        return current;
      })));

  // ---- fs ----
  AssetScope* scope = deps.scope;
  QV_TRY(
      (d.add<PathArgs, bool>("plugin:fs|exists", [scope](CallContext&, PathArgs a) -> Result<bool> {
        auto path = QV_TRY(absolute_path(a.path));
        // Asked before the disk is, so a path outside the scope gets an error and not an answer
        // about whether it exists.
        if (!scope->covers(path)) return fail(forbidden(path));
        std::error_code ec;
        // With the error code overload a failed lookup, such as one in an unreadable folder,
        // answers false and does not fail the call.
        return fs::exists(path, ec);
      })));
  QV_TRY((d.add<PathArgs, std::vector<DirEntryRecord>>(
      "plugin:fs|read_dir",
      [scope](CallContext&, PathArgs a) -> Result<std::vector<DirEntryRecord>> {
        auto path = QV_TRY(absolute_path(a.path));
        if (!scope->covers(path)) return fail(forbidden(path));
        std::error_code ec;
        std::vector<DirEntryRecord> out;
        fs::directory_iterator it(path, ec), end;
        if (ec) return fail(AppError::io(ec));
        for (; it != end; it.increment(ec)) {
          if (ec) return fail(AppError::io(ec));
          std::error_code e2;
          // Does not follow links, so a link to a folder is listed as a symlink and not as a
          // directory. A status error is not reported: the entry is listed with its flags false.
          auto st = it->symlink_status(e2);
          out.push_back({fs::is_directory(st), fs::is_regular_file(st), fs::is_symlink(st),
                         it->path().filename().string()});
        }
        return out;
      })));
  QV_TRY((d.add<PathArgs, std::string>("plugin:fs|read_text_file",
                                       [scope](CallContext&, PathArgs a) -> Result<std::string> {
                                         auto path = QV_TRY(absolute_path(a.path));
                                         // The file is read by the path that the check returns,
                                         // not by the one the page gave. If the check fails, its
                                         // own error is dropped and the page sees the forbidden
                                         // text with the path it sent.
                                         auto real = scope->check(path);
                                         if (!real) return fail(forbidden(path));
                                         return files::read_text_file_utf8(*real);
                                       })));
  QV_TRY((d.add<MkdirArgs, std::nullptr_t>(
      "plugin:fs|mkdir", [scope](CallContext&, MkdirArgs a) -> Result<std::nullptr_t> {
        auto path = QV_TRY(absolute_path(a.path));
        if (!scope->covers(path)) return fail(forbidden(path));
        // Missing options and a missing `recursive` both mean false.
        const bool recursive = a.options && a.options->recursive.value_or(false);
        std::error_code ec;
        if (recursive) {
          fs::create_directories(path, ec);
        } else {
          // Creates the last component alone, so a missing parent is an error here, while the
          // recursive form creates the parents. A directory that is already there is a success in
          // both forms, as only `ec` is examined.
          fs::create_directory(path, ec);
        }
        if (ec) return fail(AppError::io(ec));
        return nullptr;
      })));
  // The file's bytes as they are: the page gets an ArrayBuffer, not a JSON array of numbers.
  QV_TRY((d.add<PathArgs, lib::BytesReply>("plugin:fs|read_file",
                                           [scope](CallContext&, PathArgs a, Reply reply) {
                                             // Called on the spot so that its early returns end in
                                             // one Result, and the reply is settled once below, as
                                             // a rejection or with the bytes.
                                             auto bytes = [&]() -> Result<std::string> {
                                               auto path = QV_TRY(absolute_path(a.path));
                                               auto real = scope->check(path);
                                               if (!real) return fail(forbidden(path));
                                               return files::read_file_bytes(*real);
                                             }();
                                             if (!bytes) return reply.reject(bytes.error());
                                             reply.resolve_bytes(std::move(*bytes));
                                           })));
  // Shared by the two handlers below: one opens a reader and returns its id, the other reads on by
  // that id. The readers still open go away with the handlers.
  auto readers = std::make_shared<LineReaders>();
  QV_TRY((d.add<LinesPathArgs, std::uint32_t>(
      "plugin:fs|read_text_file_lines",
      [scope, readers](CallContext&, LinesPathArgs a) -> Result<std::uint32_t> {
        auto path = QV_TRY(absolute_path(a.path));
        auto real = scope->check(path);
        if (!real) return fail(forbidden(path));
        return readers->open(*real);
      })));
  // A null reply means the end of the file, while an empty line comes as an empty string.
  QV_TRY((d.add<LineReaderArgs, std::optional<std::string>>(
      "plugin:fs|read_text_file_lines_next",
      [readers](CallContext&, LineReaderArgs a) -> Result<std::optional<std::string>> {
        return readers->next(a.rid);
      })));

  // ---- shell ----
  QV_TRY((d.add<OpenUrlArgs, std::nullptr_t>(
      "plugin:shell|open", [](CallContext ctx, OpenUrlArgs a) -> Task<std::nullptr_t> {
        // A missing path becomes the empty string, which does not parse as a URL and is refused
        // below.
        const std::string url = a.path.value_or(std::string());
        if (!openable_url(url))
          co_return fail(AppError::other("只允许打开 http、https 和 mailto 链接"));
        // `url` and `ctx` live in the coroutine's frame, so the reference capture holds until the
        // await returns.
        auto opened = co_await ctx.blocking([&] { return platform::launch_system_open_url(url); });
        QV_CO_TRY(std::move(opened));
        co_return nullptr;
      })));

  // ---- updater ----
  // Each on the runtime: they wait on the network and the disk for as long as the page's
  // timeout allows.
  Updater* updater = deps.updater;
  // This lambda is itself a coroutine, so it reads its captured `updater` through the lambda
  // object, which must stay in place until the call ends. The rows below hand the pointer to
  // updater_step as a parameter, and that frame has its own copy.
  QV_TRY((d.add<UpdaterArgs, std::optional<UpdateInfoRecord>>(
      "plugin:updater|check",
      [updater](CallContext ctx, UpdaterArgs a) -> Task<std::optional<UpdateInfoRecord>> {
        const auto timeout = QV_CO_TRY(updater_timeout(a.timeout));
        auto found = co_await ctx.blocking([&] { return updater->check(timeout); });
        auto info = QV_CO_TRY(std::move(found));
        // No update is a success with a null reply, distinct from a failed check.
        if (!info) co_return std::nullopt;
        co_return UpdateInfoRecord{info->current_version, info->version, info->date, info->body};
      })));
  QV_TRY((d.add<UpdaterArgs, std::nullptr_t>(
      "plugin:updater|download", [updater](CallContext ctx, UpdaterArgs a) {
        // The two flags are download and install, in that order; the next row installs alone and
        // the last one does both in a single step.
        return updater_step(updater, std::move(ctx), std::move(a), true, false);
      })));
  QV_TRY((d.add<UpdaterArgs, std::nullptr_t>(
      "plugin:updater|install", [updater](CallContext ctx, UpdaterArgs a) {
        return updater_step(updater, std::move(ctx), std::move(a), false, true);
      })));
  QV_TRY((d.add<UpdaterArgs, std::nullptr_t>(
      "plugin:updater|download_and_install", [updater](CallContext ctx, UpdaterArgs a) {
        return updater_step(updater, std::move(ctx), std::move(a), true, true);
      })));

  // ---- process ----
  QV_TRY((d.add<NoArgs, std::nullptr_t>("plugin:process|restart",
                                        [](CallContext& ctx, NoArgs) -> Result<std::nullptr_t> {
                                          logger()->info("restart requested by the page");
                                          ctx.app().request_restart();
                                          return nullptr;
                                        })));

  // ---- window and dialog: the window's own loop answers ----
  ShellHost* host = deps.host;
  // Views a literal, so the copies in the handlers stay valid after this function returns.
  const std::string_view prefix = "plugin:";
  // Goes by the command table, so a new window or dialog row there gets its handler without a
  // change here.
  for (const auto& row : lib::command_table()) {
    if (!row.name.starts_with("plugin:window|") && !row.name.starts_with("plugin:dialog|")) {
      continue;
    }
    // The host gets the name without the prefix: "plugin:window|show" becomes "window|show". The
    // reply is moved to it, so settling the call is the host's task and nothing is answered here.
    QV_TRY((d.add<RawArgs, json>(row.name, [host, prefix](CallContext& ctx, RawArgs, Reply reply) {
      host->window_plugin(ctx.command().substr(prefix.size()), json_args(ctx), ctx.window(),
                          std::move(reply));
    })));
  }
  return {};
}

}  // namespace qv::shell
