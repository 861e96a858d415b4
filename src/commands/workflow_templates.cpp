// The workflow template library and encapsulation. These run on the dispatcher's thread: each
// holds the database lock only for its own statements.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/workflow_templates/encapsulation.h"
#include "core/workflow_templates/template_library.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace templates = core::workflow_templates;

namespace {

// expected_revision defaults to 0 and travels with the document to save_workflow_template; this
// layer does not compare it with anything, so a revision conflict can only be found there.
struct SaveTemplateArgs {
  nlohmann::json document;
  std::int64_t expected_revision = 0;
  static constexpr auto json_record = json::record(
      {.name = "SaveTemplateArgs"}, json::field("document", &SaveTemplateArgs::document),
      json::field("expectedRevision", &SaveTemplateArgs::expected_revision));
};

struct DeleteTemplateArgs {
  std::string id;
  std::int64_t expected_revision = 0;
  static constexpr auto json_record =
      json::record({.name = "DeleteTemplateArgs"}, json::field("id", &DeleteTemplateArgs::id),
                   json::field("expectedRevision", &DeleteTemplateArgs::expected_revision));
};

// Both id and document are optional and the handler passes both on as received, so
// export_workflow_template has to settle which one it writes and what happens when neither is
// given.
struct ExportTemplateArgs {
  std::optional<std::string> id;
  std::optional<nlohmann::json> document;
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "ExportTemplateArgs"}, json::field("id", &ExportTemplateArgs::id),
                   json::field("document", &ExportTemplateArgs::document),
                   json::field("path", &ExportTemplateArgs::path));
};

struct EncapsulateArgs {
  std::string project_id;
  std::int64_t revision = 0;
  std::string name;
  std::vector<std::string> members;
  std::vector<templates::ContainerBounds> bounds;
  // Its JSON key is "template", a reserved word in C++, so the member has to bear another name.
  std::optional<nlohmann::json> template_document;
  static constexpr auto json_record = json::record(
      {.name = "EncapsulateArgs"}, json::field("projectId", &EncapsulateArgs::project_id),
      json::field("revision", &EncapsulateArgs::revision),
      json::field("name", &EncapsulateArgs::name),
      json::field("members", &EncapsulateArgs::members),
      json::field("bounds", &EncapsulateArgs::bounds),
      json::field("template", &EncapsulateArgs::template_document));
};

// The handlers here return a plain Result and not a lib::Task: they have no point at which to
// suspend, so each runs to its end on the calling thread.
Result<std::vector<nlohmann::json>> workflow_templates_list(LibraryCommands library, CallContext&,
                                                            lib::NoArgs) {
  return templates::list_workflow_templates(*library.db);
}

Result<nlohmann::json> workflow_template_save(LibraryCommands library, CallContext&,
                                              SaveTemplateArgs a) {
  // The document is given up here to avoid copying a whole JSON tree, so a.document must not be
  // read after this call.
  return templates::save_workflow_template(*library.db, std::move(a.document), a.expected_revision);
}

// A failed delete returns through QV_TRY with the library's error; success has nothing to report
// and gives null, as the export does.
Result<std::nullptr_t> workflow_template_delete(LibraryCommands library, CallContext&,
                                                DeleteTemplateArgs a) {
  QV_TRY(templates::delete_workflow_template(*library.db, a.id, a.expected_revision));
  return nullptr;
}

Result<std::nullptr_t> workflow_template_export(LibraryCommands library, CallContext&,
                                                ExportTemplateArgs a) {
  QV_TRY(templates::export_workflow_template(*library.db, a.id, a.document, a.path));
  return nullptr;
}

Result<templates::EncapsulateReply> workflow_encapsulate(LibraryCommands library, CallContext&,
                                                         EncapsulateArgs a) {
  // Filled by position, so this order must match the fields of EncapsulateRequest; reordering them
  // there without changing this list could mix up values of like type. Strings, lists and the
  // template are moved out of a, which is not used again; only the revision is copied.
  templates::EncapsulateRequest request{std::move(a.project_id), a.revision,
                                        std::move(a.name),       std::move(a.members),
                                        std::move(a.bounds),     std::move(a.template_document)};
  return templates::workflow_encapsulate_body(*library.db, request);
}

}  // namespace

// Commands are added one by one, and the first failure ends the registration with its error.
// LibraryRows fits all five, since each handler takes LibraryCommands.
Result<void> register_workflow_template_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("workflow_templates_list", workflow_templates_list));
  QV_TRY(d.add("workflow_template_save", workflow_template_save));
  QV_TRY(d.add("workflow_template_delete", workflow_template_delete));
  QV_TRY(d.add("workflow_template_export", workflow_template_export));
  QV_TRY(d.add("workflow_encapsulate", workflow_encapsulate));
  return {};
}

}  // namespace qv::commands
