/* The device registry: the processor backend is always there, others come
 * through ggml_backend_register. */
#include <ggml-cpu.h>

#include "fake_gpu.h"

enum { kMaxRegs = 8 };
static ggml_backend_reg_t regs[kMaxRegs];
static size_t n_regs;

/* Puts the processor registry in slot 0 on first use; each public function calls this first, so
   the processor device comes before later registrations. */
static void ensure_cpu(void) {
  if (n_regs == 0) regs[n_regs++] = ggml_backend_cpu_reg();
}

void ggml_backend_register(ggml_backend_reg_t reg) {
  ensure_cpu();
  fake_gpu_event("register");
  if (n_regs < kMaxRegs) regs[n_regs++] = reg;
}

size_t ggml_backend_dev_count(void) {
  ensure_cpu();
  size_t n = 0;
  for (size_t i = 0; i < n_regs; ++i) n += regs[i]->n_devices;
  return n;
}

ggml_backend_dev_t ggml_backend_dev_get(size_t index) {
  ensure_cpu();
  for (size_t i = 0; i < n_regs; ++i) {
    if (index < regs[i]->n_devices) return &regs[i]->devices[index];
    /* Makes index relative to the next registry: with one processor and one GPU, index 1 becomes 0
       in the second. */
    index -= regs[i]->n_devices;
  }
  return NULL;
}
