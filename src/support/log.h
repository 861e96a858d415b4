// Process-wide logging on spdlog. One line per event on standard error: UTC time, level,
// target and message. Which events are written is decided per target by a filter read from
// the environment variable QUORVELLE_LOG:
//   a comma-separated list of directives, each a level ("warn") or a target and a level joined
//   by "=" ("quorvelle_desktop_lib::db=trace"); levels are trace, debug, info, warn, error and
//   off, in any letter case. A target's level is that of the longest directive target it starts
//   with, else the bare level, else off. When the variable is unset or empty, or any directive
//   is invalid, kDefaultFilter applies. NO_COLOR set to a non-empty text turns colours off.
//
// Code of this program logs either through spdlog's default logger (target
// "quorvelle_desktop_lib") or through `logger("area::unit")` for a finer target.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::log {

inline constexpr char kFilterEnvVar[] = "QUORVELLE_LOG";
// The target of this program's own code; finer targets are "quorvelle_desktop_lib::area::unit".
inline constexpr char kOwnTarget[] = "quorvelle_desktop_lib";
inline constexpr char kDefaultFilter[] =
    "info,quorvelle_desktop_lib=debug,quorvelle_desktop_lib::collect::ws_server=info";

class LogFilter {
 public:
  // Nothing when any directive is invalid. Empty directives (",,") are skipped.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter for a value of the environment variable (null when unset).
  static LogFilter from_env_value(const char* value);

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

struct LogOptions {
  LogFilter filter = LogFilter::from_env_value(nullptr);
  bool color = true;
  // Where lines go; null means standard error (coloured when `color`).
  spdlog::sink_ptr sink;
};

// The options the environment asks for (QUORVELLE_LOG, NO_COLOR).
LogOptions log_options_from_env();

// Installs the process-wide logging once. Returns false, changing nothing, when it was
// installed before. Thread-safe.
bool install_logging(LogOptions options);
// install_logging(log_options_from_env()).
void init_logging();

// The logger of `module`, a path inside this program ("collect::ws_server"); the empty path is
// the program's own default logger. Installs logging from the environment if nobody did yet.
// Thread-safe; the same module always gives the same logger.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// The standard-error sink, with or without ANSI colour sequences (always, even when standard
// error is not a terminal).
spdlog::sink_ptr make_stderr_sink(bool color);

}  // namespace qv::log
