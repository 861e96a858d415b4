// Writes the pages' ipc files from the command rows and the event table: types.ts (one
// interface per record the rows name) and commands.ts (one typed wrapper per command the pages
// use, as page_surface.cpp lists them).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "lib/dispatcher.h"
#include "lib/type_description.h"

namespace qv::gen_ipc {

// One piece of commands.ts, in file order.
struct SurfaceItem {
  enum class Kind { kText, kCall, kEventNames, kListener, kConstant };
  Kind kind = Kind::kText;
  // kText: the text. kCall: the wrapper's name. kEventNames: the constant's name. kListener:
  // the listener's name. kConstant: the constant's name.
  std::string_view name;
  // kCall: the command. kListener: how the event is named in the file (EVENTS.x).
  std::string_view target;
  // kCall: the parameter list; `@key` stands for `key: <its type in the argument record>`.
  std::string_view params;
  // kCall: the argument object (its keys are checked against the argument record).
  std::string_view args;
  // kCall, kListener: the reply or payload type where the pages read more than the row says.
  std::string_view type;
  std::vector<std::pair<std::string_view, core::events::Event>> events;  // kEventNames
  core::events::Event event{};                                           // kListener
  const lib::TypeDesc* (*value_type)() = nullptr;                        // kConstant
  std::string_view value_json;                                           // kConstant
};

struct Surface {
  std::vector<SurfaceItem> commands;
  // Records whose name the pages spell differently: C++ name to page name.
  std::map<std::string, std::string> renames;
  // Enumerations without a C++ name, by their texts joined with '|', to their page name.
  std::map<std::string, std::string> enum_names;
  // Page types of record members where the pages say more than the C++ type (a closed set of
  // texts kept in a string): "Page.key" to the type.
  std::map<std::string, std::string> member_types;
  // Records written for the pages' reading whose members may be left out by the pages' own
  // objects (inputs).
  std::set<std::string> extra_exports;  // names types.ts re-exports from extra.ts
};

Surface page_surface();

struct Output {
  std::string types_ts;
  std::string commands_ts;
  std::vector<std::string> problems;  // a wrapper that does not match its row, ...
};

Output write_ipc_files(const lib::Dispatcher& dispatcher, const Surface& surface);

}  // namespace qv::gen_ipc
