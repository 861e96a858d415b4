// The workflow template document: a self-contained JSON description of a reusable canvas
// workflow (plan, public inputs, parameters and outputs, carried content, optional layout). The
// validator only accepts or refuses, always with the same text.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "support/app_error.h"

namespace qv::core::workflow_templates {

inline constexpr std::size_t kMaxDocumentBytes = 32'000'000;
inline constexpr std::size_t kMaxPlanUtf16 = 16'000;

// Other "流程模板格式无效或包含不支持的字段".
AppError workflow_template_format_error();

// Success, or workflow_template_format_error() at the first rule broken. Never changes the value.
Result<void> validate_workflow_template(const nlohmann::json& document);

// An integer as the templates mean it: written without fraction or exponent, within int64.
bool is_template_integer(const nlohmann::json& value);

}  // namespace qv::core::workflow_templates
