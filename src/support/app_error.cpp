/*
 * Builds errors and turns them into text. format_app_error gives the kind's prefix and the
 * message, serialize_app_error wraps that same text as JSON, and debug_app_error nests the details
 * inside the kind's name. Both formatters ask the payload accessors in turn for an I/O, database
 * or migration error and fall back to the plain text. In an IoError, code 0 means that there is no
 * errno value, and both output forms depend on it.
 */
#include "support/app_error.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "support/json_value.h"

namespace qv {
namespace {

// text() returns a reference, so its empty result needs an object that outlives the call.
const std::string kEmpty;

// Debug texts are quoted like a string literal; JSON's escaping serves.
std::string quoted_debug(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

const char* kind_name(AppError::Kind k) {
  switch (k) {
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Db:
      return "Db";
    case AppError::Kind::Migration:
      return "Migration";
    case AppError::Kind::Codex:
      return "Codex";
    case AppError::Kind::Jimeng:
      return "Jimeng";
    case AppError::Kind::Cloud:
      return "Cloud";
    case AppError::Kind::Media:
      return "Media";
    case AppError::Kind::NotFound:
      return "NotFound";
    case AppError::Kind::Other:
      return "Other";
    case AppError::Kind::Cancelled:
      return "Cancelled";
  }
  return "Other";
}

const char* kind_prefix(AppError::Kind k) {
  switch (k) {
    case AppError::Kind::Io:
      return "io: ";
    case AppError::Kind::Db:
      return "db: ";
    case AppError::Kind::Migration:
      return "migration: ";
    case AppError::Kind::Codex:
      return "codex: ";
    case AppError::Kind::Jimeng:
      return "即梦: ";
    case AppError::Kind::Cloud:
      return "cloud: ";
    case AppError::Kind::Media:
      return "media: ";
    case AppError::Kind::NotFound:
      return "not found: ";
    case AppError::Kind::Other:
      return "";
    // The same prefix as Codex, so the formatted text cannot tell the two kinds apart.
    case AppError::Kind::Cancelled:
      return "codex: ";
  }
  return "";
}

}  // namespace

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{err, msg};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // On Linux both categories number their errors by errno. Other categories have numbers of their
  // own, which would be misread as errno values, so just their message is kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return IoError{0, ec.message()};
}

IoError IoError::custom(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::display() const {
  if (code == 0) return message;
  // Code 2 reads "No such file or directory (os error 2)".
  return message + " (os error " + std::to_string(code) + ")";
}

const std::string& AppError::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

bool operator==(const AppError& a, const AppError& b) {
  // Payloads count as equal when they format alike; the kind is compared as well because prefixes
  // are not unique.
  return a.kind_ == b.kind_ && format_app_error(a) == format_app_error(b);
}

std::string format_app_error(const AppError& e) {
  std::string out = kind_prefix(e.kind());
  if (auto* io = e.io_error()) {
    out += io->display();
  } else if (auto* db = e.db_error()) {
    out += db->display();
  } else if (auto* m = e.migration_error()) {
    out += m->display();
  } else {
    out += e.text();
  }
  return out;
}

std::string debug_app_error(const AppError& e) {
  std::string inner;
  if (auto* io = e.io_error()) {
    // For errno 2 the full result is Io(Os { code: 2, message: "No such file or directory" }).
    inner = io->code != 0 ? "Os { code: " + std::to_string(io->code) +
                                ", message: " + quoted_debug(io->message) + " }"
                          : "Custom { error: " + quoted_debug(io->message) + " }";
  } else if (auto* db = e.db_error()) {
    inner = "SqliteFailure { code: " + std::to_string(db->code) +
            ", message: " + quoted_debug(db->message) + " }";
  } else if (auto* m = e.migration_error()) {
    inner = quoted_debug(m->message);
  } else {
    inner = quoted_debug(e.text());
  }
  return std::string(kind_name(e.kind())) + "(" + inner + ")";
}

nlohmann::json serialize_app_error(const AppError& e) {
  // A JSON string, not an object: the receiver gets no separate kind.
  return nlohmann::json(format_app_error(e));
}

AppError app_error_from_json(std::string_view json_error_text) {
  // The Other kind adds no prefix, so "json: " has to be part of the text.
  return AppError::other("json: " + std::string(json_error_text));
}

}  // namespace qv
