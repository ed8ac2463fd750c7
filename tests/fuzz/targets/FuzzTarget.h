// One fuzz target: a function of an input that must neither crash nor
// break the property it checks, for any input. Built twice: into the
// libFuzzer executables (ZMEDIA_LIBFUZZER, one target each) and into the
// replay test, which runs the seed corpus and every input that ever broke
// a target on any build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken property is a crash, so that the fuzzer keeps the input.
#define ZFUZZ_CHECK(condition)                                                      \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                \
        }                                                                           \
    } while (0)

int ZFuzzPipeline(const uint8_t* data, size_t size);
int ZFuzzFormatMessage(const uint8_t* data, size_t size);
int ZFuzzMessageUnflatten(const uint8_t* data, size_t size);
int ZFuzzAddOnImage(const uint8_t* data, size_t size);
int ZFuzzAddOnRecord(const uint8_t* data, size_t size);

#ifdef ZMEDIA_LIBFUZZER
#define ZFUZZ_ENTRY(function)                                                     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)       \
    {                                                                             \
        return function(data, size);                                              \
    }
#else
#define ZFUZZ_ENTRY(function)
#endif
