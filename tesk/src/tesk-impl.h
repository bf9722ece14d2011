// Internal header of the tensor library: helpers shared by the core, the
// quantization formats, the backend framework and the CPU backend.
#pragma once

#include "tesk.h"
