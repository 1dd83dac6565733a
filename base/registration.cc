#include "vornhalt/base/registration.h"

namespace VBase {

void assert_local_pairs() {}

}  // namespace VBase
