// Built only by the layer_violation_refused test, which expects it not to compile: the
// wire-form layer cannot see the database's headers.
#include "vornhalt/tes/database.h"
