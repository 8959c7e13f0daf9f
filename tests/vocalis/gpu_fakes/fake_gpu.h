/* What the fake GPU library set shares: the device records its ggml
 * libraries pass between each other, the behaviour the test picks, and the
 * event file the test reads afterwards. */
#ifndef PLUMACAST_FAKE_GPU_H
#define PLUMACAST_FAKE_GPU_H

#include <ggml-backend.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opaque in ggml's headers; the fakes agree on this layout. */
struct ggml_backend_device {
  enum ggml_backend_dev_type type;
  const char* name;
};

struct ggml_backend_reg {
  size_t n_devices;
  struct ggml_backend_device* devices;
};

/* PLUMACAST_FAKE_GPU: "cuda" (also when unset), "failure", "noline",
 * "nodevice", "nullreg", "many" or "crash:N". */
static inline const char* fake_gpu_mode(void) {
  const char* mode = getenv("PLUMACAST_FAKE_GPU");
  return mode != NULL && mode[0] != '\0' ? mode : "cuda";
}

static inline int fake_gpu_mode_is(const char* name) {
  return strcmp(fake_gpu_mode(), name) == 0;
}

/* One line appended to the file named by PLUMACAST_FAKE_GPU_EVENTS. Each
 * line is written with one call, so the order survives threads. */
static inline void fake_gpu_event(const char* format, ...) {
  const char* path = getenv("PLUMACAST_FAKE_GPU_EVENTS");
  if (path == NULL || path[0] == '\0') return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
  line[n++] = '\n';
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fwrite(line, 1, (size_t)n, f);
  fclose(f);
}

#endif
