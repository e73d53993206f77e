// The loopback servers moved to the shared test support in testing/.
#pragma once

#include "testing/local_server.h"
#include "testing/program.h"
