/*
 * Builds an Illustrator file from a layer document by generating a script and having PowerShell
 * run it. export_illustrator takes the permit, checks path and document, makes a work folder and
 * has export_layers_to_illustrator fill it with pictures and scripts. The script answers on
 * standard output with a marker line followed by warnings, and leaves "output.ai" in the folder.
 * The target is written only after the marker, the exit status and the file's first bytes have all
 * been checked. The folder is removed on leaving, except after a timeout.
 */
#include "core/layers/illustrator_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/layers/document.h"
#include "core/layers/export_files.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::layers {
namespace {

// Applies to a layer's width and height separately; a side of exactly this length passes.
constexpr double kMaxIllustratorSide = 16348;
constexpr std::size_t kErrorOutputChars = 1200;
// Must stay equal to the text the script body returns on success, since finding it in the output
// is how a finished run is told from a failed one.
constexpr std::string_view kMarker = "QUORVELLE_AI_OK";

// The script after the data, one line per entry, joined with CR LF.
constexpr std::string_view kScriptBody[] = {
    "(function () {",
    "  var previousLevel = app.userInteractionLevel;",
    "  var previousDocument = app.documents.length > 0 ? app.activeDocument : null;",
    "  var warnings = [];",
    "  var document = null;",
    "  function pickFont(family, bold) {",
    "    var fallback = null;",
    "    for (var i = 0; i < app.textFonts.length; i++) {",
    "      var font = app.textFonts[i];",
    "      if (font.name === family) return font;",
    "      if (font.family === family) {",
    "        if (fallback === null) fallback = font;",
    "        if (/bold|heavy|black|粗/i.test(font.style) === bold) return font;",
    "      }",
    "    }",
    "    if (fallback !== null) return fallback;",
    "    warnings.push('字体未匹配，请在 Illustrator 中检查：' + family);",
    "    return app.textFonts.getByName('ArialMT');",
    "  }",
    "  function rgb(hex) {",
    "    var colour = new RGBColor();",
    "    colour.red = parseInt(hex.substring(1, 3), 16);",
    "    colour.green = parseInt(hex.substring(3, 5), 16);",
    "    colour.blue = parseInt(hex.substring(5, 7), 16);",
    "    return colour;",
    "  }",
    "  try {",
    "    app.userInteractionLevel = UserInteractionLevel.DONTDISPLAYALERTS;",
    "    document = app.documents.add(DocumentColorSpace.RGB, data.width, data.height);",
    "    var initialLayer = document.layers[0];",
    "    for (var i = 0; i < data.layers.length; i++) {",
    "      var source = data.layers[i];",
    "      var layer = document.layers.add();",
    "      layer.name = source.name;",
    "      if (source.text) {",
    "        var text = source.text;",
    "        var path = layer.pathItems.rectangle(data.height - source.y, source.x, source.width,"
    " source.height);",
    "        path.stroked = false;",
    "        path.filled = false;",
    "        var frame = document.textFrames.areaText(path);",
    "        frame.contents = text.content.replace(/\\n/g, '\\r');",
    "        var range = frame.textRange;",
    "        var size = text.fontSize * source.height / text.boxHeight;",
    "        range.characterAttributes.textFont = pickFont(text.fontFamily, text.bold);",
    "        range.characterAttributes.size = size;",
    "        range.characterAttributes.horizontalScale = (source.width / text.boxWidth) /"
    " (source.height / text.boxHeight) * 100;",
    "        range.characterAttributes.autoLeading = false;",
    "        range.characterAttributes.leading = size * text.lineHeight;",
    "        range.characterAttributes.tracking = text.letterSpacing / text.fontSize * 1000;",
    "        range.characterAttributes.fillColor = rgb(text.color);",
    "        range.paragraphAttributes.justification = text.align === 'center' ?"
    " Justification.CENTER : (text.align === 'right' ? Justification.RIGHT :"
    " Justification.LEFT);",
    "        range.paragraphAttributes.hyphenation = false;",
    "      } else {",
    "        var item = layer.placedItems.add();",
    "        item.file = new File(source.file);",
    "        item.width = source.width;",
    "        item.height = source.height;",
    "        item.position = [source.x, data.height - source.y];",
    "        item.embed();",
    "      }",
    "      layer.opacity = source.opacity * 100;",
    "      layer.visible = source.visible;",
    "    }",
    "    initialLayer.remove();",
    "    var options = new IllustratorSaveOptions();",
    "    options.pdfCompatible = true;",
    "    options.compressed = true;",
    "    options.embedLinkedFiles = true;",
    "    document.saveAs(new File(data.output), options);",
    "    return 'QUORVELLE_AI_OK\\n' + warnings.join('\\n');",
    "  } finally {",
    "    if (document !== null) document.close(SaveOptions.DONOTSAVECHANGES);",
    "    if (previousDocument !== null) previousDocument.activate();",
    "    app.userInteractionLevel = previousLevel;",
    "  }",
    "})();",
};

std::string forward_slashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop
// for ever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A `text` of null counts as no text, as it does in the script, so both sides agree on which
// layers need a picture file.
bool is_text_layer(const nlohmann::json& layer) {
  auto text = layer.find("text");
  return text != layer.end() && !text->is_null();
}

Result<void> write_private(files::FileEnv& env, const std::filesystem::path& path,
                           std::string_view bytes) {
  return files::write_file_exclusive(env, path, bytes, 0600);
}

// The system's temporary folder, as TMPDIR names it.
std::filesystem::path system_temp_root() {
  // The error-code form does not throw when TMPDIR names something that is not a folder; "/tmp" is
  // used then.
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

// $ScriptPath receives the last argument export_illustrator passes. 'Stop' ends the run when the
// COM object cannot be created, so no marker is printed. UTF-8 output keeps the Chinese warnings
// readable, and the value DoJavaScriptFile returns goes to standard output, where the marker is
// looked for.
const std::string_view kIllustratorPowerShellScript =
    "param([string]$ScriptPath)\n"
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
    "$illustrator = New-Object -ComObject Illustrator.Application\n"
    "$illustrator.DoJavaScriptFile($ScriptPath)\n";

std::string illustrator_script(const nlohmann::json& data) {
  // Throws when a string is not valid UTF-8; export_layers_to_illustrator catches that.
  std::string json_text = data.dump();
  // Line separators end a line in older JavaScript engines.
  replace_all(json_text, "\u2028", "\\u2028");
  replace_all(json_text, "\u2029", "\\u2029");
  // The byte-order mark makes the script engine read the file as UTF-8, which layer names and text
  // need.
  std::string out =
      "\xEF\xBB\xBF"
      "var data = ";
  out += json_text;
  out += ";\n// `data` is a trusted value generated locally by this export.\r\n";
  // The body turns page coordinates, with y growing downwards, into Illustrator's upward ones: in
  // a document 1000 high, y 100 puts the top at 900. Text is scaled from its own box to the layer:
  // font size 20 in a box 100 by 100, on a layer 100 wide and 200 high, becomes size 40 with a
  // horizontal scale of 50. Letter spacing becomes thousandths of the font size, so 2 at size 20
  // is tracking 100.
  for (auto line : kScriptBody) {
    out += line;
    out += "\r\n";
  }
  return out;
}

Result<void> export_layers_to_illustrator(files::FileEnv& env, const std::filesystem::path& folder,
                                          const nlohmann::json& document) {
  // A copy, because the loop below rewrites the layers for the script and the caller's document
  // must stay as it is.
  nlohmann::json data = document;
  auto& layers = data["layers"];
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& layer = layers[i];
    if (!is_text_layer(layer)) {
      auto bytes = QV_TRY(decode_image_data_url(layer.value("dataUrl", "")));
      // The decoder accepts only PNG and JPEG, so whatever lacks the PNG signature is a JPEG. The
      // URL's own header is not relied on.
      const bool png = bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 0x50 &&
                       bytes[2] == 0x4E && bytes[3] == 0x47;
      // Numbered by position in the document, so text layers leave gaps: picture, text, picture
      // gives 0 and 2.
      const auto file = folder / ("layer-" + std::to_string(i) + (png ? ".png" : ".jpg"));
      QV_TRY(write_private(
          env, file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      layer["file"] = forward_slashes(file.string());
    }
    // The script reads neither field, and leaving the pictures in would repeat them as base64
    // inside "export.jsx".
    layer.erase("dataUrl");
    layer.erase("textBackup");
  }
  // export_illustrator reads the result back under this same name.
  data["output"] = forward_slashes((folder / "output.ai").string());
  std::string script;
  try {
    script = illustrator_script(data);
  } catch (const nlohmann::json::exception& e) {
    return fail(app_error_from_json(e.what()));
  }
  QV_TRY(write_private(env, folder / "export.jsx", script));
  QV_TRY(write_private(env, folder / "export.ps1", kIllustratorPowerShellScript));
  return {};
}

std::optional<std::filesystem::path> find_powershell() {
  // An empty value counts as unset. A set one is returned without testing that it can be run, so a
  // wrong path shows up when the process is started.
  if (const char* set = std::getenv("QUORVELLE_POWERSHELL"); set != nullptr && *set != '\0') {
    return std::filesystem::path(set);
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  // The whole PATH is searched for "pwsh" before "powershell" is tried, so "pwsh" wins even from a
  // later folder.
  for (const char* name : {"pwsh", "powershell"}) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      const auto dir = rest.substr(0, colon);
      // Empty entries, as in "/usr/bin::/bin", are skipped rather than taken as the current
      // folder.
      if (!dir.empty()) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

Result<std::string> export_illustrator(files::FileEnv& env, std::mutex& permit,
                                       const IllustratorRunner& runner, std::string_view path,
                                       const nlohmann::json& document) {
  // Held until the function returns, so it covers the Illustrator run and the final write.
  std::unique_lock held(permit, std::try_to_lock);
  if (!held.owns_lock()) return fail(AppError::other("已有 AI 导出正在执行，请稍后重试"));
  auto target = QV_TRY(check_export_path(path, "ai"));
  // Needed besides the validation, which lets a null document pass; the loop below needs a real
  // `layers` array.
  if (!document.is_object() || !document.contains("layers") || !document["layers"].is_array()) {
    return fail(AppError::other("缺少图层工程"));
  }
  QV_TRY(validate_layer_workspace(nlohmann::json{{"document", document}, {"pending", nullptr}}));
  for (const auto& layer : document["layers"]) {
    // Reads the sizes as numbers without testing them, so it has to come after the validation.
    if (layer["width"].get<double>() > kMaxIllustratorSide ||
        layer["height"].get<double>() > kMaxIllustratorSide) {
      return fail(AppError::other("图层尺寸超出 Illustrator 支持范围，请缩小后导出"));
    }
  }

  // A folder of our own in the shared temporary folder: made new (never one that is there
  // already) and readable by this user only.
  const auto root = runner.temp_root.empty() ? system_temp_root() : runner.temp_root;
  QV_TRY(files::create_folders(env, root));
  const auto folder = root / ("quorvelle-ai-" + ids::new_ulid());
  if (env.mkdir(folder.c_str(), 0700) != 0) return fail(AppError::io_errno(errno));
  bool keep_folder = false;
  // Declared only once mkdir has succeeded, so it cannot remove a folder this call did not make.
  // It refers to keep_folder, so a later change to the flag still counts when the function
  // returns.
  struct RemoveFolder {
    const std::filesystem::path& folder;
    const bool& keep;
    ~RemoveFolder() {
      std::error_code ec;
      if (!keep) std::filesystem::remove_all(folder, ec);
    }
  } remove_folder{folder, keep_folder};

  QV_TRY(export_layers_to_illustrator(env, folder, document));
  if (!runner.powershell) return fail(AppError::other(kIllustratorStartFailedText));

  platform::ProcessOptions options;
  options.program = *runner.powershell;
  options.args = {"-NoLogo",
                  "-NoProfile",
                  "-NonInteractive",
                  "-ExecutionPolicy",
                  "Bypass",
                  "-File",
                  (folder / "export.ps1").string(),
                  (folder / "export.jsx").string()};
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  auto ran = platform::run_process(options, platform::RunLimits{.timeout = runner.timeout});
  if (ran && ran->timed_out) {
    // Illustrator runs as a process of its own and may still be using the pictures and scripts
    // after PowerShell's time is up.
    keep_folder = true;
    return fail(
        AppError::other("Illustrator 未在 3 分钟内响应。请完成其启动或登录后重试；目标文件未改动"));
  }
  if (!ran) return fail(std::move(ran).error());
  const std::string out = text::to_valid_utf8_lossy(ran->out);
  const auto marker = out.find(kMarker);
  // Tested before the exit status, because without the marker the error output is the useful part;
  // it is cut to 1200 characters for the message.
  if (marker == std::string::npos) {
    const std::string err = text::to_valid_utf8_lossy(ran->err);
    return fail(AppError::other(std::string(kIllustratorStartFailedText) +
                                std::string(text::truncate_scalars(err, kErrorOutputChars))));
  }
  if (!ran->status.success()) return fail(AppError::other("Illustrator 保存失败，目标文件未改动"));
  auto produced = QV_TRY(files::read_file_bytes(folder / "output.ai"));
  // A file saved with pdfCompatible starts as a PDF, so these five bytes tell a real result from
  // an empty or foreign one.
  if (produced.size() < 5 || !produced.starts_with("%PDF-")) {
    return fail(AppError::other("Illustrator 未返回有效工程文件"));
  }
  QV_TRY(write_file_atomically_beside(env, target, produced));
  // What follows the marker: "QUORVELLE_AI_OK\n" alone gives an empty string, otherwise one
  // warning per line.
  return std::string(text::trim_white_space(std::string_view(out).substr(marker + kMarker.size())));
}

}  // namespace qv::core::layers
