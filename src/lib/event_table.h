// The events of core/events.h with the C++ type of their payload where one describes it, for
// the generator of the pages' listeners. Included by the generator and tests only.
#pragma once

#include <span>

#include "core/events.h"
#include "lib/type_description.h"

namespace qv::lib {

struct EventRow {
  core::events::Event event;
  // The payload's description; null where the payload is built by hand and the pages' side
  // states its shape.
  const TypeDesc* (*payload)();
};

// One row per event of core::events::kAllEvents, in that order.
std::span<const EventRow> event_table();

}  // namespace qv::lib
