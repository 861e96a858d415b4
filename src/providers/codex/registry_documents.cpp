/*
 * Reads the fields the installer needs out of registry JSON and builds the addresses those
 * documents come from. Each reader parses the body and looks its fields up through one shared
 * helper, so a missing field and one of the wrong type end in the same error.
 */
#include "providers/codex/registry_documents.h"

#include <nlohmann/json.hpp>

#include "support/json_parse.h"
#include "support/url_text.h"

namespace qv::providers::codex {

namespace {

// Gives a pointer into `doc`, so it is valid only while `doc` lives; the readers copy the string
// before returning. With "dist" and "tarball", {"dist":{"tarball":"x"}} gives "x"; with "version"
// alone, {"version":3} gives null.
const std::string* string_at(const nlohmann::json& doc, std::string_view outer,
                             std::string_view inner = {}) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(outer);
  if (it == doc.end()) return nullptr;
  const nlohmann::json* v = &*it;
  if (!inner.empty()) {
    if (!v->is_object()) return nullptr;
    auto in = v->find(inner);
    if (in == v->end()) return nullptr;
    v = &*in;
  }
  return v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

Result<std::string> read_latest_version(std::string_view body) {
  auto doc = json::parse_json(body);
  if (!doc) return fail(AppError::codex("解析版本信息失败: " + doc.error()));
  const std::string* version = string_at(*doc, "version");
  if (!version) return fail(AppError::codex("版本信息缺少 version 字段"));
  return *version;
}

Result<CodexPlatformPackage> read_platform_package(std::string_view body) {
  auto doc = json::parse_json(body);
  if (!doc) return fail(AppError::codex("解析平台包信息失败: " + doc.error()));
  const std::string* tarball = string_at(*doc, "dist", "tarball");
  if (!tarball) return fail(AppError::codex("平台包信息缺少 tarball 地址"));
  const std::string* integrity = string_at(*doc, "dist", "integrity");
  if (!integrity) return fail(AppError::codex("平台包信息缺少 integrity，已停止安装"));
  return CodexPlatformPackage{*tarball, *integrity};
}

// `base` must come without a trailing slash, because one is added here.
std::string latest_version_url(std::string_view base) {
  return std::string(base) + "/" + kCodexPackage + "/latest";
}

std::string platform_package_url(std::string_view base, std::string_view version,
                                 std::string_view platform) {
  // Version and platform are joined before encoding: "1.2.3" and "linux-x64" end the address with
  // "/1.2.3-linux-x64", while a slash inside the version becomes "%2F".
  return std::string(base) + "/" + kCodexPackage + "/" +
         text::percent_encode(std::string(version) + "-" + std::string(platform));
}

}  // namespace qv::providers::codex
