// Child web views and web-view windows of the headless host: no browser engine draws them, but
// each keeps its place, visibility and address, puts every page it goes to before its
// navigation handler and reports the load, and reads addresses through a session of its own (the
// shared HTTP client), so that the source browser's capture and drag analysis run end to end
// against loopback sites. A window's page is acted by the test in place of the site and the
// injected scripts (cookies, detail answers, a page result), so that the Douyin acquisition runs
// its whole course.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/web_views.h"

namespace qv::testhost {

// The fake views plus what page tests read and do in place of a user at the view.
class HostWebViews : public lib::WebViews {
 public:
  // {"exists", "url", "x", "y", "width", "height", "visible", "dimmed", "history", "ops",
  // "scripts"}: "history" the pages it went through (back and forward move in it), "ops" every
  // operation the commands asked for, in order ("create", "position", "size", "show", "hide",
  // "focus", "navigate", "reload", "back", "forward", "dim"; for windows also "open", "mute",
  // "observe", "evaluate", "body", "close"), "scripts" what a real engine would run before each
  // page's own scripts (a page test runs them in a browser window of its own). A window adds
  // "window": true, "title", "muted", "dataDir", "cookies" (its profile's, kept between windows on
  // the same folder) and "inspected" (the detail answers handed to its page). "opened" counts the
  // windows of the label so far; while none is open, "last" is the state of the one closed last.
  virtual nlohmann::json state(std::string_view label) = 0;
  // What the page does by itself: {"title": text} (its title changed), {"newWindow": url} (it
  // asked for a window), {"link": url} (it went to another page), {"notice": {"kind": "start" or
  // "end", "data": {...}}} (its drag bridge sent a notice, with the view's own bridge address).
  // In a window also: {"cookie": "name=value"} (the site set a cookie, e.g. at a login),
  // {"detail": {"url": address, "body": JSON}} (a request finished, reported as the network
  // events), {"result": JSON} (the observer script's page result: kept as the page's global and
  // sent over the capture bridge, unless "bridge": false is given beside it) and {"close": true}
  // (the user closed the window). {"onNextLoad": [actions]}, also before the view exists: the
  // actions run right after the commands next navigate it (a site scripted to answer at once).
  virtual Result<void> act(std::string_view label, const nlohmann::json& what) = 0;
  // The windows, as GET /__windows lists them: [{"label", "page", "title", "x", "y", "width",
  // "height", "visible", "keepAbove"}].
  virtual nlohmann::ordered_json windows() = 0;
};

// `app_data_dir` is where the views' data folders lie. Handlers run on the calling thread;
// reads answer on a thread of the views' own, joined when the views go.
std::unique_ptr<HostWebViews> make_host_web_views(
    std::function<Result<std::filesystem::path>()> app_data_dir);

}  // namespace qv::testhost
