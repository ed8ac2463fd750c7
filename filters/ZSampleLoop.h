// Marks a sample loop that is built twice, for AVX2 machines and for the
// x86-64 baseline, and picked once at load time. ThreadSanitizer cannot run
// the load-time picker (it runs before the sanitizer's runtime is set up),
// so its builds keep the baseline loop only.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZMEDIA_SAMPLE_LOOP
#else
#define ZMEDIA_SAMPLE_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
