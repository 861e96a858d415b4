/*
 * Sets up process-wide spdlog logging and hands out one logger per target. A filter text is parsed
 * into a default level and per-target levels; the first installation stores that filter and a sink
 * in a single shared state, and later loggers take their level and sink from it. A logger keeps
 * the level it got when it was made. The state's mutex guards both installation and logger
 * creation.
 */
#include "support/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace qv::log {
namespace {

using spdlog::level::level_enum;

// Matches whole words only, so "warning" gives nothing, and that makes LogFilter::parse reject the
// entire text.
std::optional<level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Installed state. Loggers are created under the mutex so that one target never gets two.
struct State {
  std::mutex mutex;
  bool installed = false;
  LogFilter filter = LogFilter::from_env_value(nullptr);
  spdlog::sink_ptr sink;
};

// Built on first use, so logging also works from the initialisers of static objects elsewhere.
State& state() {
  static State s;
  return s;
}

// Reads the filter and sink, so the caller must hold the mutex and have both set. The pattern
// lands on the shared sink, a caller's own sink included; its literal "Z" is true only because the
// time type is utc.
std::shared_ptr<spdlog::logger> make_logger(const State& s, std::string target) {
  auto lg = std::make_shared<spdlog::logger>(target, s.sink);
  lg->set_level(s.filter.level_for(target));
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  return lg;
}

}  // namespace

// For "info,db=trace" the default level becomes info and "db" gets trace. The last bare level
// wins.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view directive = trim_ascii(text.substr(0, comma));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return std::nullopt;
        f.default_level_ = *level;
      } else {
        const std::string_view target = trim_ascii(directive.substr(0, eq));
        const auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // A later directive for the same target wins.
        std::erase_if(f.targets_, [&](const auto& t) { return t.first == target; });
        f.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A text of only blanks and commas counts as no filter, rather than as one that turns everything
  // off.
  if (!any) return std::nullopt;
  return f;
}

// The fallback is dereferenced unchecked, so kDefaultFilter must always parse.
LogFilter LogFilter::from_env_value(const char* value) {
  if (value != nullptr && *value != '\0') {
    if (auto f = parse(value)) return *std::move(f);
  }
  return *parse(kDefaultFilter);
}

// The longest matching prefix wins, whatever the order of directives: under kDefaultFilter,
// "quorvelle_desktop_lib::collect::ws_server" matches two targets and gets info, not debug.
// Matching is by characters, so "a::b" also covers "a::bc".
level_enum LogFilter::level_for(std::string_view target) const {
  level_enum level = default_level_;
  std::size_t best = 0;
  for (const auto& [prefix, l] : targets_) {
    if (prefix.size() > best && target.starts_with(prefix)) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

LogOptions log_options_from_env() {
  LogOptions o;
  o.filter = LogFilter::from_env_value(std::getenv(kFilterEnvVar));
  const char* no_color = std::getenv("NO_COLOR");
  o.color = no_color == nullptr || *no_color == '\0';
  return o;
}

spdlog::sink_ptr make_stderr_sink(bool color) {
  return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color ? spdlog::color_mode::always
                                                                     : spdlog::color_mode::never);
}

bool install_logging(LogOptions options) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return false;
  // Filter and sink must be in place before make_logger reads them.
  s.filter = std::move(options.filter);
  s.sink = options.sink ? std::move(options.sink) : make_stderr_sink(options.color);
  auto own = make_logger(s, kOwnTarget);
  spdlog::register_logger(own);
  spdlog::set_default_logger(own);
  s.installed = true;
  return true;
}

void init_logging() { install_logging(log_options_from_env()); }

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  // Must come before the lock below: install_logging takes the same mutex, which is not recursive,
  // so the reverse order would deadlock.
  init_logging();
  std::string target = kOwnTarget;
  if (!module.empty()) target.append("::").append(module);
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Lookup and registration share one lock; otherwise two threads could both miss, and spdlog
  // throws when a name is registered twice.
  if (auto existing = spdlog::get(target)) return existing;
  auto lg = make_logger(s, target);
  spdlog::register_logger(lg);
  return lg;
}

}  // namespace qv::log
