// Finding FFmpeg and FFprobe on this machine, and the time-limited runner for video
// thumbnail helpers.
//
// A candidate is accepted only after it answered "-version" with its own banner. The first
// accepted path per tool is remembered for the life of the process. All calls block.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "support/app_error.h"

namespace qv::media {

enum class MediaTool { FFmpeg, FFprobe };

// "ffmpeg" / "ffprobe".
const char* media_tool_name(MediaTool tool);
// "QUORVELLE_FFMPEG_BINARY" / "QUORVELLE_FFPROBE_BINARY".
const char* media_tool_env_name(MediaTool tool);

// Helpers started for media work get this long before they are killed.
inline constexpr std::chrono::seconds kMediaHelperTimeout{15};

// The canonical path of an accepted executable, from the cache when filled. Searched, in
// order: the override variable alone when it is set; else the program's folder, its
// "binaries" folder, the folder of the other tool (resolved or overridden) and the folders
// of PATH, each for "<tool>" and then "<tool>-x86_64-unknown-linux-gnu". Errors are Media.
// Thread-safe; the first path stored wins.
Result<std::filesystem::path> resolve_media_tool(MediaTool tool);

// The override variable's value, nullopt when unset or empty.
std::optional<std::string> media_tool_env_override(MediaTool tool);

// Runs `path -version` (at most 15 s, then killed) and accepts it when it exits 0 and its
// output begins with "<tool> version ". Errors are Media with the reason.
Result<void> probe_tool_version(MediaTool tool, const std::filesystem::path& path);

// Starts `command` as set up and waits at most 15 s (polled every 25 ms). A child still running
// then is killed and the call fails with Media `timeout_text`; failing to start is Io.
Result<platform::ExitStatus> run_media_helper(const platform::ProcessOptions& command,
                                              std::string_view timeout_text);

// Runs a thumbnail helper with all standard streams discarded, killed at 15 s ("视频封面提取
// 超时"). A non-zero exit is Media "视频封面提取失败"; failing to start is Io. The stream
// modes of `command` are overridden.
Result<void> run_thumbnail_command(platform::ProcessOptions command);

// The program started in its helper modes (probe and thumbnail workers): the running
// executable unless another was set. A program that is not the desktop program itself (a
// test, a benchmark) sets the desktop program here.
Result<std::filesystem::path> helper_executable();
void set_helper_executable(std::filesystem::path path);

// Empties both cache cells. For tests only: the program itself never forgets a tool.
void reset_media_tool_cache_for_tests();

}  // namespace qv::media
