// The two npm registry documents the Codex installer reads: the latest version of
// "@openai/codex", and the document of that version's build for this platform, with the
// address and integrity of its tarball. Pure: no network, never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::providers::codex {

inline constexpr char kCodexPackage[] = "@openai/codex";

struct CodexPlatformPackage {
  std::string tarball;    // "dist" → "tarball"
  std::string integrity;  // "dist" → "integrity", e.g. "sha512-<base64>"
};

// "version" of the latest-version document. Fails (Codex) with "解析版本信息失败: " and the
// parser's text, or "版本信息缺少 version 字段".
Result<std::string> read_latest_version(std::string_view body);

// The tarball of a platform build's document. Fails (Codex) with "解析平台包信息失败: " and the
// parser's text, "平台包信息缺少 tarball 地址", or "平台包信息缺少 integrity，已停止安装": a
// package that cannot be checked is never run.
Result<CodexPlatformPackage> read_platform_package(std::string_view body);

// <base>/@openai/codex/latest
std::string latest_version_url(std::string_view base);
// <base>/@openai/codex/<version>-<platform>, the version percent-encoded as one path segment,
// so that a version from the registry can never change the address's path.
std::string platform_package_url(std::string_view base, std::string_view version,
                                 std::string_view platform);

}  // namespace qv::providers::codex
