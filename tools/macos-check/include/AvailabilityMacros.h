// Stand-in for the macOS header of the same name (macOS check): the range
// of macOS versions the build is for, macOS 12 and later. Read by
// GoogleTest's headers.
#pragma once

#define MAC_OS_X_VERSION_10_15 101500
#define MAC_OS_VERSION_11_0 110000
#define MAC_OS_VERSION_12_0 120000
#define MAC_OS_VERSION_13_0 130000
#define MAC_OS_X_VERSION_MIN_REQUIRED MAC_OS_VERSION_12_0
#define MAC_OS_X_VERSION_MAX_ALLOWED MAC_OS_VERSION_13_0
