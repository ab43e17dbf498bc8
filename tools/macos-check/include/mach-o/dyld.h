// Stand-in for the macOS header of the same name (macOS check): the
// dynamic loader's interface as documented in dyld(3).
#pragma once

#include <stdint.h>

extern "C" {
// Copies the path of the running program into buf; 0 on success, -1 when
// *bufsize is too small (which is then set to the size needed).
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

// The images (the program and its libraries) loaded into the process.
uint32_t _dyld_image_count(void);
const char* _dyld_get_image_name(uint32_t image_index);
intptr_t _dyld_get_image_vmaddr_slide(uint32_t image_index);
}
