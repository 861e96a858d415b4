// What the explorer analysis needs of the source browser's docked web view "source-discovery":
// finding it with the address it shows, and fetching an image through it (with the page's
// cookies and referrer). The source browser implements both; until it does, setup hands in
// `no_source_view()`, which finds no view.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qv::core::local_classification::explorer {

inline constexpr std::string_view kNoSourceView = "探索浏览器尚未打开";

class SourceView {
 public:
  virtual ~SourceView() = default;
  // The view's current URL, or the text of why it could not be read. Must not wait long: it is
  // called under the analysis state's lock.
  virtual std::expected<std::string, std::string> current_url() = 0;
  // The image's bytes fetched through the view, or the fetch's error text. Dropping the call
  // abandons the fetch.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> fetch_image(
      std::string image_url) = 0;
};

class SourceViews {
 public:
  virtual ~SourceViews() = default;
  // The open "source-discovery" view; null while there is none.
  virtual std::shared_ptr<SourceView> find_source_view() = 0;
};

// Finds no view: every start answers "探索浏览器尚未打开".
std::shared_ptr<SourceViews> no_source_view();

}  // namespace qv::core::local_classification::explorer
