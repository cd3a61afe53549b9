// What the CUDA backend's files share: the search kernel's entry for the
// runtime's attribute and occupancy calls, the rule's layout, and a failed
// call in words. Host code only; no kernel is declared here.
#pragma once

#include <cuda_runtime.h>

#include <string>

#include "kernels/whirlpool_image.h"

// The search kernel built for a layout, as the runtime's C calls take it.
const void* search_kernel_entry(WpLayout layout);
// The layout the current device runs by the rule (MARLVANE_LAYOUT
// included), with its resident blocks; a layout the device refuses counts
// as 0 blocks.
cudaError_t choose_layout(int threads, WpLayout& layout, int& blocks);
// "what failed: the CUDA text", with a hint where the build lacks the card.
std::string cuda_failure(const char* what, cudaError_t err);
