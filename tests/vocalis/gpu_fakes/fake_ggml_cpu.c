/*
 * Hands out one static registry holding a single processor device.
 */
#include <ggml-cpu.h>

#include "fake_gpu.h"

static struct ggml_backend_device cpu_device = {GGML_BACKEND_DEVICE_TYPE_CPU, "CPU"};
static struct ggml_backend_reg cpu_reg = {1, &cpu_device};

ggml_backend_reg_t ggml_backend_cpu_reg(void) {
  return &cpu_reg;
}
