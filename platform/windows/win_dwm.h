// The Desktop Window Manager's colours.
#pragma once

#include "platform/base/win_types.h"

#define DWM_E_COMPOSITIONDISABLED ((HRESULT)0x80263001)

// The colour of window frames (0xAARRGGBB) and whether it is blended opaque.
HRESULT DwmGetColorizationColor(DWORD* colorization, BOOL* opaqueBlend);
