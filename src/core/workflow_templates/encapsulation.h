// Wrapping selected canvas cards (canvas nodes, groups, workflow nodes) into a workflow container:
// a section note drawn around them, in one transaction with the workflow document's new revision
// and, when given, a template.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::workflow_templates {

inline constexpr std::size_t kMaxMembers = 500;

struct ContainerBounds {
  std::string id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto json_record =
      json::record({.name = "ContainerBounds"}, json::field("id", &ContainerBounds::id),
                   json::field("x", &ContainerBounds::x), json::field("y", &ContainerBounds::y),
                   json::field("width", &ContainerBounds::width),
                   json::field("height", &ContainerBounds::height));
};

struct EncapsulateRequest {
  std::string project_id;
  std::int64_t revision = 0;
  std::string name;
  std::vector<std::string> members;
  std::vector<ContainerBounds> bounds;
  std::optional<nlohmann::json> template_document;
};

struct ContainerRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto json_record = json::record(
      {.name = "ContainerRect", .array_form = false}, json::field("x", &ContainerRect::x),
      json::field("y", &ContainerRect::y), json::field("width", &ContainerRect::width),
      json::field("height", &ContainerRect::height));
};

struct EncapsulateReply {
  std::int64_t revision = 0;
  nlohmann::json document;
  std::string container_id;
  ContainerRect bounds;
  std::optional<nlohmann::json> template_document;
  static constexpr auto json_record =
      json::record({.name = "EncapsulateReply", .array_form = false},
                   json::field("revision", &EncapsulateReply::revision),
                   json::field("document", &EncapsulateReply::document),
                   json::field("containerId", &EncapsulateReply::container_id),
                   json::field("bounds", &EncapsulateReply::bounds),
                   json::field("template", &EncapsulateReply::template_document));
};

// Checks the arguments (format error), then under one transaction: the workflow revision
// ("画板已变化，请重新打开封装面板"), no active run ("请先停止当前运行的工作流再封装"), the
// selection ("请选择容器内的卡片，暂不支持容器嵌套", "选中的卡片已不存在，请重新框选"), the shift
// to the right of every other card when the container would overlap one, the sections' member
// lists, the container note, the document under revision + 1 and the template. Any failure
// leaves nothing changed.
Result<EncapsulateReply> workflow_encapsulate_body(db::Database& db,
                                                   const EncapsulateRequest& request);

}  // namespace qv::core::workflow_templates
