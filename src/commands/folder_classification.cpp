// Folders outside the library that are classified with their own record: the record's view,
// label edits on it, the images of one label, and the picture a label was made from.
#include "commands/folder_classification.h"

#include "commands/register.h"
#include "core/folder_classification/folder_label_edits.h"
#include "core/folder_classification/folder_record.h"
#include "core/folder_classification/folder_records.h"
#include "core/folder_classification/folder_views.h"
#include "lib/command_rows.h"

namespace qv::commands {

namespace fc = core::folder_classification;
using lib::CallContext;

namespace {

// The reply's shape for the page's types; the reply itself is written by the record's writer.
struct FolderPictureShape {
  // Each member here must have a matching entry in json_record below, since that list, not the
  // struct itself, gives the reply type its JSON names.
  std::string id;
  std::string path;
  std::string fingerprint;
  std::vector<std::vector<std::string>> tags;
  std::vector<std::string> rejected;
  nlohmann::json observation;  // [model, description, created_at] or null
  static constexpr auto json_record =
      json::record({.name = "FolderPicture"}, json::field("id", &FolderPictureShape::id),
                   json::field("path", &FolderPictureShape::path),
                   json::field("fingerprint", &FolderPictureShape::fingerprint),
                   json::field("tags", &FolderPictureShape::tags),
                   json::field("rejected", &FolderPictureShape::rejected),
                   json::field("observation", &FolderPictureShape::observation));
};

// Describes a record only. No code in these commands fills one in, so a change to the JSON writer
// has to be repeated here by hand for the page's types to stay true.
struct FolderRecordShape {
  std::uint32_t version = 1;
  bool recursive = false;
  std::vector<core::labels::Label> labels;
  std::vector<FolderPictureShape> pictures;
  static constexpr auto json_record = json::record(
      {.name = "FolderClassificationRecord"}, json::field("version", &FolderRecordShape::version),
      json::field("recursive", &FolderRecordShape::recursive),
      json::field("labels", &FolderRecordShape::labels),
      json::field("pictures", &FolderRecordShape::pictures));
};

// The type parameter of view()'s RawReply. The reply is built from the text of
// folder_record_view_json, so the compiler cannot notice when these fields and that text drift
// apart.
struct FolderViewShape {
  std::string root;
  FolderRecordShape record;
  std::string storage;
  static constexpr auto json_record =
      json::record({.name = "FolderRecordView"}, json::field("root", &FolderViewShape::root),
                   json::field("record", &FolderViewShape::record),
                   json::field("storage", &FolderViewShape::storage));
};

struct ViewArgs {
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "FolderClassificationViewArgs"}, json::field("path", &ViewArgs::path));
};

// One flat set of arguments serves every edit action. Which of the optional fields an action needs
// is not checked here; they pass through edit() as given, so an absent field reaches the label
// editor as an empty optional.
struct EditArgs {
  std::string root;
  std::string action;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> ids;
  std::optional<bool> positive;
  static constexpr auto json_record = json::record(
      {.name = "FolderClassificationEditArgs"}, json::field("root", &EditArgs::root),
      json::field("action", &EditArgs::action), json::field("id", &EditArgs::id),
      json::field("name", &EditArgs::name), json::field("description", &EditArgs::description),
      json::field("enabled", &EditArgs::enabled), json::field("ids", &EditArgs::ids),
      json::field("positive", &EditArgs::positive));
};

struct ImagesArgs {
  std::string path;
  // Goes over the wire as tagId, so renaming the member leaves the page's calls intact while
  // changing the string in json_record breaks them.
  std::string tag_id;
  static constexpr auto json_record = json::record({.name = "FolderClassificationImagesArgs"},
                                                   json::field("path", &ImagesArgs::path),
                                                   json::field("tagId", &ImagesArgs::tag_id));
};

// The presence of root picks the place that source() searches: a folder's own record when it is
// given, the library's database when it is not.
struct SourceArgs {
  std::string tag_id;
  std::optional<std::string> root;
  static constexpr auto json_record = json::record({.name = "LocalClassificationSourceArgs"},
                                                   json::field("tagId", &SourceArgs::tag_id),
                                                   json::field("root", &SourceArgs::root));
};

using Rows = FamilyRows<FolderClassificationCommands>;

// The folder functions report failure as a plain string, while the commands answer with the
// project's Result. This turns the string into an other_error and moves a good value out, so that
// QV_CO_TRY can be used on it.
template <class T>
Result<T> as_result(std::expected<T, std::string> value) {
  if (!value) return fail(other_error(value.error()));
  return std::move(*value);
}

// No permit: the record is only read, and a folder without one gets nothing made on disk.
lib::Task<lib::RawReply<FolderViewShape>> view(FolderClassificationCommands c, CallContext ctx,
                                               ViewArgs a) {
  // Worked out before the hop to the blocking pool. The lambda captures it by reference, which
  // holds because the coroutine's frame, with its locals and parameters, stays alive until the
  // awaited call has finished.
  const auto base = fc::folder_records_dir(*c.classifier);
  auto opened = co_await ctx.blocking([&] { return fc::open_folder_record(a.path, base); });
  // A folder that fails to open ends the command here with the error, so the JSON writer below
  // only sees an opened record.
  auto v = QV_CO_TRY(as_result(std::move(opened)));
  co_return lib::RawReply<FolderViewShape>(fc::folder_record_view_json(v));
}

// Holds the engine's one permit for the whole edit, so no run sees the folder's labels change
// under it; a busy engine refuses at once rather than queueing.
lib::Task<std::optional<std::string>> edit(FolderClassificationCommands c, CallContext ctx,
                                           EditArgs a) {
  // The permit is a local of the coroutine, so it stays held across the co_await below and goes
  // away on each way out, a failed edit included. Taking it in a narrower scope would let a run
  // start while the edit is still being written.
  auto permit = c.classifier->run_permit().try_acquire();
  if (!permit) co_return fail(other_error("请先停止分类任务，再修改文件夹标签"));
  const auto base = fc::folder_records_dir(*c.classifier);
  // The strings and the id list are moved because the arguments are not needed again. a.root stays
  // out of this on purpose, as the lambda below still reads it, and moving it here would hand the
  // editor an empty path.
  fc::FolderLabelEdit edit{.action = std::move(a.action),
                           .id = std::move(a.id),
                           .name = std::move(a.name),
                           .description = std::move(a.description),
                           .enabled = a.enabled,
                           .ids = std::move(a.ids),
                           .positive = a.positive};
  // The edit touches the disk, so it runs on the blocking pool. Both captured objects, the edit
  // and the base folder, live in this frame until it returns.
  auto edited = co_await ctx.blocking([&] { return fc::edit_folder_labels(a.root, base, edit); });
  co_return QV_CO_TRY(as_result(std::move(edited)));
}

// Lists the images that carry one label in the folder at a.path. It takes no permit, unlike
// edit(), so it also answers while the engine is busy.
lib::Task<std::vector<core::file_workspace::FolderEntry>> images(FolderClassificationCommands c,
                                                                 CallContext ctx, ImagesArgs a) {
  const auto base = fc::folder_records_dir(*c.classifier);
  // A copy of the library's root, handed on beside the records folder so that the listing knows
  // both places.
  const auto library_root = c.paths->root;
  auto listed = co_await ctx.blocking(
      [&] { return fc::list_folder_images(a.path, a.tag_id, base, library_root); });
  co_return QV_CO_TRY(as_result(std::move(listed)));
}

// Finds the picture a label was made from. An empty optional is a good answer and reaches the page
// as such; only a failed lookup becomes an error.
lib::Task<std::optional<std::string>> source(FolderClassificationCommands c, CallContext ctx,
                                             SourceArgs a) {
  const auto base = fc::folder_records_dir(*c.classifier);
  const auto library_root = c.paths->root;
  auto found = co_await ctx.blocking([&] {
    // Tests whether root was given, not what it holds: a root of "" still goes to the folder
    // branch, and only an absent one falls through to the library.
    if (a.root) {
      // Both branches must return the same type, because the lambda's return type is deduced from
      // them. This one needs only the database's file environment, whereas the library lookup
      // below takes the database itself.
      return fc::folder_label_source(c.db->file_env(), *a.root, a.tag_id, base, library_root);
    }
    return fc::library_label_source(*c.db, a.tag_id);
  });
  co_return QV_CO_TRY(as_result(std::move(found)));
}

}  // namespace

// Adds the family's commands one after another. The first add that fails ends the function with
// its error, and the rows added before it are not taken back here.
Result<void> register_folder_classification_commands(lib::Dispatcher& dispatcher,
                                                     const DepsRef& deps) {
  Rows d(dispatcher, deps);
  QV_TRY(d.add("folder_classification_view", view));
  QV_TRY(d.add("folder_classification_edit", edit));
  QV_TRY(d.add("folder_classification_images", images));
  // The name lacks the folder_ prefix of its neighbours because the command also serves library
  // labels, when called without a root.
  QV_TRY(d.add("local_classification_source", source));
  return {};
}

}  // namespace qv::commands
