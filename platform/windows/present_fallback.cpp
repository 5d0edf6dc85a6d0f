// Until drawing is linked in, nothing presents; the drawing area's own
// definition replaces this one.
#include "platform/graphics/present.h"

namespace winsim {
__attribute__((weak)) void SetPresentHandler(PresentHandler) {}
}  // namespace winsim
