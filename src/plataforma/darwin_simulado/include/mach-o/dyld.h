#pragma once
/// The one loader call the macOS flavour makes, for its simulated build off Apple: the path
/// of the running executable, in the same shape (declared from what our code expects).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Copies the executable's path into `buf` and gives 0 when `*bufsize` bytes hold it with
/// its terminating zero; otherwise gives -1 and sets `*bufsize` to the size needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
