// open_source_browser and the commands that move, show, hide, navigate and reload the source
// web view. The view is created once and never closed; hiding keeps its page and history.
#include "commands/source_browser.h"

#include "browsing/source_browser/source_browser.h"
#include "browsing/source_browser/source_checks.h"
#include "commands/register.h"
#include "lib/app_handle.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace browsing::source_browser;

namespace {

// The rectangle as the page sends it: bounds() copies the four numbers into the type that the
// checks and the view functions take, and judges none of them.
struct BoundsRecord {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto json_record =
      json::record({.name = "SourceBrowserBounds"}, json::field("x", &BoundsRecord::x),
                   json::field("y", &BoundsRecord::y), json::field("width", &BoundsRecord::width),
                   json::field("height", &BoundsRecord::height));
  SourceBrowserBounds bounds() const { return {x, y, width, height}; }
};

struct OpenArgs {
  std::string url;
  BoundsRecord bounds;
  static constexpr auto json_record =
      json::record({.name = "OpenSourceBrowserArgs"}, json::field("url", &OpenArgs::url),
                   json::field("bounds", &OpenArgs::bounds));
};

// An absent visible or dimmed is a different value from false, and both fields reach
// resize_source_view as they came.
struct ResizeArgs {
  BoundsRecord bounds;
  std::optional<bool> visible;
  std::optional<bool> dimmed;
  static constexpr auto json_record = json::record(
      {.name = "ResizeSourceBrowserArgs"}, json::field("bounds", &ResizeArgs::bounds),
      json::field("visible", &ResizeArgs::visible), json::field("dimmed", &ResizeArgs::dimmed));
};

struct NavigateArgs {
  std::string url;
  static constexpr auto json_record =
      json::record({.name = "NavigateSourceBrowserArgs"}, json::field("url", &NavigateArgs::url));
};

// Turns the classifier's answer into a Result: no URL means its refusal text becomes the error.
// Callers go on with href(), the parsed URL written out again, so the raw text from the page goes
// no further.
Result<net::WhatwgUrl> check_source_url(std::string_view text) {
  auto check = classify_source_url(text);
  if (!check.url) return fail(AppError::other(std::string(check.refusal)));
  return std::move(*check.url);
}

// Every rectangle that fails the test gets the same message, whichever number was at fault.
Result<SourceBrowserBounds> check_source_bounds(const BoundsRecord& record) {
  const auto bounds = record.bounds();
  if (!source_bounds_valid(bounds)) return fail(AppError::other(std::string(kSourceBoundsInvalid)));
  return bounds;
}

// Both checks come before the view is touched, so refused input changes nothing. The URL is
// checked first: a call with a bad URL and bad bounds answers with the URL's refusal.
lib::Task<std::nullptr_t> open_source_browser(SourceBrowserCommands deps, CallContext ctx,
                                              OpenArgs a) {
  auto url = check_source_url(a.url);
  if (!url) co_return fail(url.error());
  auto bounds = check_source_bounds(a.bounds);
  if (!bounds) co_return fail(bounds.error());
  // The state goes in as a shared pointer here, while resizing passes only a reference to it.
  QV_CO_TRY(open_source_view(ctx.app(), deps.state, url->href(), *bounds));
  co_return nullptr;
}

lib::Task<std::nullptr_t> resize_source_browser(SourceBrowserCommands deps, CallContext ctx,
                                                ResizeArgs a) {
  auto bounds = check_source_bounds(a.bounds);
  if (!bounds) co_return fail(bounds.error());
  // Only the bounds are checked above; the two flags are handed on unopened, so their meaning is
  // settled in resize_source_view.
  QV_CO_TRY(resize_source_view(ctx.app(), *deps.state, *bounds, a.visible, a.dimmed));
  co_return nullptr;
}

lib::Task<std::nullptr_t> navigate_source_browser(SourceBrowserCommands, CallContext ctx,
                                                  NavigateArgs a) {
  auto url = check_source_url(a.url);
  if (!url) co_return fail(url.error());
  // Needs no shared state, which is why the deps parameter has no name.
  QV_CO_TRY(navigate_source_view(ctx.app(), url->href()));
  co_return nullptr;
}

// The view's buttons, as one handler each.
template <SourceViewAction action>
lib::Task<std::nullptr_t> on_source_view(SourceBrowserCommands, CallContext ctx, lib::NoArgs) {
  // The action is a template argument, so each button gets its own plain function with the
  // signature that add takes, and nothing has to be captured.
  QV_CO_TRY(act_on_source_view(ctx.app(), action));
  co_return nullptr;
}

}  // namespace

// Stops at the first row that fails to add and returns that error; the rows after it are not
// tried. The strings are the names the commands are called by, so changing one breaks its callers.
Result<void> register_source_browser_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<SourceBrowserCommands> d(dispatcher, deps);
  QV_TRY(d.add("open_source_browser", open_source_browser));
  QV_TRY(d.add("resize_source_browser", resize_source_browser));
  QV_TRY(d.add("navigate_source_browser", navigate_source_browser));
  QV_TRY(d.add("source_browser_back", on_source_view<SourceViewAction::Back>));
  QV_TRY(d.add("source_browser_forward", on_source_view<SourceViewAction::Forward>));
  QV_TRY(d.add("reload_source_browser", on_source_view<SourceViewAction::Reload>));
  QV_TRY(d.add("hide_source_browser", on_source_view<SourceViewAction::Hide>));
  return {};
}

}  // namespace qv::commands
