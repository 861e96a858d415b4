// The release flavour: the shipped programs link this one.
#include "lib/development_build.h"

namespace qv::lib {

bool development_build() { return false; }

}  // namespace qv::lib
