// A project's canvas workflow document: one JSON document per project, stored under a revision
// in `canvas_workflows`. The page runs the workflows; the back end only checks, stores and
// returns the document, whose free content it keeps as it came.
//
// Its text form is canonical: compact JSON with the keys of every object, at every depth, in
// ascending byte order. That text is what is stored, what the size limit measures and what
// the get command answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::core::canvas_workflow {

inline constexpr std::size_t kMaxDocumentBytes = 2'000'000;
inline constexpr std::size_t kMaxNodes = 500;
inline constexpr std::int64_t kMaxTriggerCount = 9'999;
inline constexpr std::size_t kMaxLoopItems = 100;
inline constexpr std::int64_t kMaxLoopStartIndex = 99;

// The only two texts a refused document is answered with.
inline constexpr std::string_view kInvalidDocumentText = "工作流数据无效";
inline constexpr std::string_view kCycleText = "工作流包含循环";
// A save against a revision that another window has moved on from.
inline constexpr std::string_view kStaleRevisionText = "工作流已被其他窗口修改，请重新打开项目";

// Node kinds, as their cards.
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kLoop = "loop";
inline constexpr std::string_view kTrigger = "trigger";
inline constexpr std::string_view kPlanner = "planner";
inline constexpr std::string_view kComfyVideo = "comfy-video";

// The document of a project that has none stored: {"nodes":[],"run":null,"schema_version":1}.
nlohmann::json default_workflow_document();

// The canonical text of a document (see above). Fails only for a value no JSON text can hold
// (a string that is not UTF-8).
Result<std::string> workflow_document_text(const nlohmann::json& document);

// Whether a run status marks an active run.
bool is_active_run_status(const nlohmann::json& status);

}  // namespace qv::core::canvas_workflow
