// The development flavour: opens the agent modes that are still previews.
#include "lib/development_build.h"

namespace qv::lib {

bool development_build() { return true; }

}  // namespace qv::lib
