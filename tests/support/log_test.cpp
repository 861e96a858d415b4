/*
 * Follows log filtering from the text of an environment variable to the lines that reach a sink. A
 * filter is a comma-separated list of bare levels and target=level pairs, and level_for gives the
 * level for one target name. The options tests go through the real process environment and restore
 * it afterwards. Installing works once per process, so a test that installs logging earlier in the
 * same run would make the install test fail.
 */
#include "support/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::log {
namespace {

using L = spdlog::level::level_enum;

// The program itself, two modules below it and one outside target. The default filter gives the
// first two debug and the other two info, so a mix-up shows.
constexpr const char* kOwn = "quorvelle_desktop_lib";
constexpr const char* kDb = "quorvelle_desktop_lib::db";
constexpr const char* kWs = "quorvelle_desktop_lib::collect::ws_server";
constexpr const char* kForeign = "hyper::client";

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; literals and constants do.
  const char* name_;
  // No value means the variable was not set, which the destructor restores by unsetting it. That
  // differs from a variable set to an empty string.
  std::optional<std::string> old_;
};

TEST(LogFilter, DirectivesAndTheDefault) {
  struct Case {
    const char* env;  // null: unset
    L own, db, ws, foreign;
  };
  // One bad directive discards the whole value: in "warn,quorvelle_desktop_lib::db=loud" the valid
  // "warn" is dropped too. Spaces around a directive and its equals sign and a trailing comma are
  // accepted, but a space inside a target is not.
  const Case cases[] = {
      // Unset, empty and invalid values all give the default filter.
      {nullptr, L::debug, L::debug, L::info, L::info},
      {"", L::debug, L::debug, L::info, L::info},
      {"verbose", L::debug, L::debug, L::info, L::info},
      {"warn,quorvelle_desktop_lib::db=loud", L::debug, L::debug, L::info, L::info},
      {"=debug", L::debug, L::debug, L::info, L::info},
      {"db trace=info", L::debug, L::debug, L::info, L::info},
      {kDefaultFilter, L::debug, L::debug, L::info, L::info},
      // A single level applies to everything, the program's own code included.
      {"warn", L::warn, L::warn, L::warn, L::warn},
      {"ERROR", L::err, L::err, L::err, L::err},
      // The longest matching target wins; unmatched targets without a bare level are off.
      {"quorvelle_desktop_lib=trace, quorvelle_desktop_lib::db = off ,", L::trace, L::off, L::trace,
       L::off},
      {"info,quorvelle_desktop_lib::collect=debug", L::info, L::info, L::debug, L::info},
      {"off,hyper=trace", L::off, L::off, L::off, L::trace},
      {"debug,info", L::info, L::info, L::info, L::info},  // the later bare level wins
  };
  for (const auto& c : cases) {
    const LogFilter f = LogFilter::from_env_value(c.env);
    const char* label = c.env ? c.env : "(unset)";
    EXPECT_EQ(f.level_for(kOwn), c.own) << label;
    EXPECT_EQ(f.level_for(kDb), c.db) << label;
    EXPECT_EQ(f.level_for(kWs), c.ws) << label;
    EXPECT_EQ(f.level_for(kForeign), c.foreign) << label;
  }
  // parse reports bad text as no value; falling back to the default is left to from_env_value.
  EXPECT_FALSE(LogFilter::parse(""));
  EXPECT_FALSE(LogFilter::parse("info,x=nope"));
  EXPECT_TRUE(LogFilter::parse("info"));
}

TEST(LogOptions, ReadFromTheEnvironment) {
  {
    ScopedEnv filter(kFilterEnvVar, "warn");
    ScopedEnv no_color("NO_COLOR", "1");
    const LogOptions o = log_options_from_env();
    EXPECT_FALSE(o.color);
    EXPECT_EQ(o.filter.level_for(kOwn), L::warn);
  }
  {
    ScopedEnv filter(kFilterEnvVar, nullptr);
    ScopedEnv no_color("NO_COLOR", "");  // empty means colours stay on
    const LogOptions o = log_options_from_env();
    EXPECT_TRUE(o.color);
    EXPECT_EQ(o.filter.level_for(kOwn), L::debug);
  }
  {
    ScopedEnv no_color("NO_COLOR", nullptr);
    EXPECT_TRUE(log_options_from_env().color);
  }
}

TEST(StderrSink, ColourSequencesOnlyWhenAskedFor) {
  for (bool color : {true, false}) {
    spdlog::logger lg("colour-test", make_stderr_sink(color));
    // The level sits between %^ and %$, the markers for the coloured range. As the range opens the
    // line, the escape sequence is expected at index 0.
    lg.set_pattern("%^%l%$ %v");
    testing::internal::CaptureStderr();
    lg.warn("hello");
    // Flushes while the capture is still on, so that no buffered output misses it.
    lg.flush();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("hello"), std::string::npos);
    EXPECT_EQ(out.find("\x1b["), color ? 0u : std::string::npos) << out;
  }
}

TEST(InstallLogging, FiltersPerTargetAndInstallsOnce) {
  std::ostringstream lines;
  LogOptions options;
  // Everything is held to warn except collect and the modules below it, which pass debug. That
  // lets "collect debug 7" through and drops "own debug" and "db info".
  options.filter = *LogFilter::parse("warn,quorvelle_desktop_lib::collect=debug");
  options.sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  ASSERT_TRUE(install_logging(options));
  // The checks on lines below also show that this call left the first sink in place.
  EXPECT_FALSE(install_logging(LogOptions{}));  // a second install is dropped

  spdlog::debug("own debug");
  spdlog::warn("own warning");
  // The module name is given without the program's prefix, which logger adds: the line comes out
  // under quorvelle_desktop_lib::collect::ws_server.
  logger("collect::ws_server")->debug("collect debug {}", 7);
  logger("db")->info("db info");
  logger("db")->error("db error");
  spdlog::default_logger()->flush();

  const std::string out = lines.str();
  EXPECT_EQ(out.find("own debug"), std::string::npos) << out;
  EXPECT_EQ(out.find("db info"), std::string::npos) << out;
  // The leading space and closing newline pin down level, target and message as the end of the
  // line, while whatever precedes them stays unchecked.
  EXPECT_NE(out.find(" warning quorvelle_desktop_lib: own warning\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" debug quorvelle_desktop_lib::collect::ws_server: collect debug 7\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" error quorvelle_desktop_lib::db: db error\n"), std::string::npos) << out;
  // An empty module name stands for the program itself. Shared pointers compare by address, so
  // this must be the same logger, not an equal one.
  EXPECT_EQ(logger(""), spdlog::default_logger());

  // Concurrent first use of one module yields one logger.
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is already full size, and the joins
  // come before the reads, so got needs no lock.
  for (auto& g : got) threads.emplace_back([&g] { g = logger("race::target"); });
  for (auto& t : threads) t.join();
  // Had two threads both missed the lookup and each kept its own logger, the addresses would
  // differ here.
  for (const auto& g : got) EXPECT_EQ(g, got.front());
}

}  // namespace
}  // namespace qv::log
