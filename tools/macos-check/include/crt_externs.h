// Stand-in for the macOS header of the same name (macOS check): the
// process's arguments and environment, for code (such as a library) that
// cannot see main's parameters or the environ variable.
#pragma once

extern "C" {
char*** _NSGetArgv(void);
int* _NSGetArgc(void);
char*** _NSGetEnviron(void);
char** _NSGetProgname(void);
}
