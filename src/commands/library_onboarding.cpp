// The onboarding guide: its sample project, and its pack, released from the program's resource
// folder into the user's Documents folder, where the guide lets the user pick it for a folder
// import.
#include <cstdlib>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/onboarding/builtin_pack.h"
#include "core/onboarding/pack.h"
#include "core/onboarding/sample_project.h"
#include "platform/user_folders.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace onboarding = core::onboarding;

namespace {

namespace fs = std::filesystem;

// Serves the two commands of the guide. Releasing the pack works out the Documents folder from the
// environment, writes the pack below it and replies with a path. Creating the sample project
// checks for the samples folder, builds the project in blocking work, announces the change and
// replies with finished JSON. Both need the resource folder and fail before touching anything when
// it cannot be found.
Result<fs::path> documents_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return fail(AppError::other("无法解析文档目录: HOME is not set"));
  }
  std::optional<fs::path> config_home;
  // Only an absolute path counts, as the XDG rules ask: "/home/u/.config" is used, while "config"
  // or an empty value leaves config_home unset.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
    config_home = fs::path(c);
  }
  return platform::documents_dir(home, config_home);
}

lib::Task<std::string> release_preset_pack(LibraryCommands library, CallContext ctx, lib::NoArgs) {
  auto resources = onboarding::resource_dir();
  if (!resources) co_return fail(AppError::other(format_app_error(resources.error())));
  const auto documents = QV_CO_TRY(documents_folder());
  const fs::path parent = documents / "Quorvelle";
  auto& env = library.db->file_env();
  auto released = co_await ctx.blocking([&] {
    return onboarding::release_onboarding_pack(env, *resources / onboarding::kPackFolderName,
                                               parent / "初始引导",
                                               onboarding::builtin_pack_manifest());
  });
  QV_CO_TRY(std::move(released));
  // Replies with the folder one level above the pack, not with the pack folder itself.
  co_return parent.string();
}

struct SampleProjectArgs {
  std::string project_id;
  static constexpr auto json_record = json::record(
      {.name = "SampleProjectArgs"}, json::field("projectId", &SampleProjectArgs::project_id));
};

lib::Task<lib::ReplyValue> create_onboarding_project(LibraryCommands library, CallContext ctx,
                                                     SampleProjectArgs a) {
  auto resources = onboarding::resource_dir();
  std::error_code ec;
  // The order matters: resources is dereferenced only once it is known to hold a path. The
  // error_code overload does not throw, so a folder that cannot be examined counts as absent.
  if (!resources || !fs::is_directory(*resources / onboarding::kSamplesFolderName, ec)) {
    co_return fail(AppError::other("示例素材未找到"));
  }
  const fs::path samples = *resources / onboarding::kSamplesFolderName;
  auto db = library.db;
  auto paths = library.paths;
  // The blocking work gets a bare pointer from this local, which therefore has to outlive the
  // await.
  auto folder = library.workspace;
  auto made = co_await ctx.blocking([&] {
    return onboarding::create_onboarding_project(*paths, folder.get(), *db, samples, a.project_id);
  });
  const auto reply = QV_CO_TRY(std::move(made));
  // Reached only when the project was made, so a failed attempt announces nothing.
  emit_projects_and_library_changed(ctx);
  co_return json::raw_json(onboarding::serialize_onboarding_project(reply));
}

}  // namespace

Result<void> register_onboarding_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("release_preset_pack", release_preset_pack));
  QV_TRY(d.add("create_onboarding_project", create_onboarding_project));
  return {};
}

}  // namespace qv::commands
