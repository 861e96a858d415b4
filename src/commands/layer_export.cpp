// Layer documents written to files the user chose: the PSD the page wrote, the Illustrator file
// built through PowerShell, and the PostScript names of the fonts the PSD's text layers use.
#include "commands/command_args.h"
#include "commands/register.h"
#include "core/layers/export_files.h"
#include "core/layers/illustrator_export.h"
#include "lib/command_rows.h"
#include "platform/fonts.h"

namespace qv::commands {

using lib::CallContext;

namespace {

struct PsdArgs {
  std::string path;
  std::string base64;
  static constexpr auto json_record =
      json::record({.name = "LayerExportPsdArgs"}, json::field("path", &PsdArgs::path),
                   json::field("base64", &PsdArgs::base64));
};

struct AiArgs {
  std::string path;
  nlohmann::json document;
  static constexpr auto json_record =
      json::record({.name = "LayerExportAiArgs"}, json::field("path", &AiArgs::path),
                   json::field("document", &AiArgs::document, json::kDefault));
};

struct FontNamesArgs {
  std::vector<std::string> fonts;
  static constexpr auto json_record = json::record({.name = "LayerExportFontNamesArgs"},
                                                   json::field("fonts", &FontNamesArgs::fonts));
};

// One Illustrator export at a time in the whole program; a second is refused, not queued.
std::mutex& illustrator_permit() {
  static std::mutex permit;
  return permit;
}

lib::Task<std::nullptr_t> layer_export_psd(CallContext ctx, PsdArgs a) {
  auto written = co_await ctx.blocking(
      [&] { return core::layers::export_psd(files::real_file_env(), a.path, a.base64); });
  QV_CO_TRY(std::move(written));
  co_return nullptr;
}

lib::Task<std::string> layer_export_ai(CallContext ctx, AiArgs a) {
  core::layers::IllustratorRunner runner{.powershell = core::layers::find_powershell()};
  auto exported = co_await ctx.blocking([&] {
    return core::layers::export_illustrator(files::real_file_env(), illustrator_permit(), runner,
                                            a.path, a.document);
  });
  co_return QV_CO_TRY(std::move(exported));
}

lib::Task<std::map<std::string, std::string>> layer_export_font_names(CallContext ctx,
                                                                      FontNamesArgs a) {
  auto names = co_await ctx.blocking([&] { return platform::font_postscript_names(a.fonts); });
  co_return QV_CO_TRY(std::move(names));
}

}  // namespace

Result<void> register_layer_export_commands(lib::Dispatcher& dispatcher, const DepsRef&) {
  QV_TRY(dispatcher.add("layer_export_psd", layer_export_psd));
  QV_TRY(dispatcher.add("layer_export_ai", layer_export_ai));
  QV_TRY(dispatcher.add("layer_export_font_names", layer_export_font_names));
  return {};
}

}  // namespace qv::commands
