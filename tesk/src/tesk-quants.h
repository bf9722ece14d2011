// Block layouts and reference converters of the quantized element types.
#pragma once

#include "tesk-impl.h"

// Converter slots of the traits table: a type whose format has not landed
// yet has no converters.
#define TESK_QUANT_TO_FLOAT(t) nullptr
#define TESK_QUANT_FROM_FLOAT(t) nullptr
