#include "driver/runtime.h"

#include "config/function_kind.h"

namespace driver {

bool ClaimsPoints(uint16_t code) {
  if (const FunctionKindInfo* kind = FindDriverCode(code)) return kind->claims_points;
  return code > kCodeUnused && code < 17;
}

}  // namespace driver
