// Resource identifiers shared by the resource script and the code.
#pragma once

#define KTX_APP_ICON 1

#ifndef RC_INVOKED
namespace ktx::win32 {
constexpr int kAppIconId = KTX_APP_ICON;
}  // namespace ktx::win32
#endif
