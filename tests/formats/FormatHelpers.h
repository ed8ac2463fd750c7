// Format builders and output capture shared by the format toolkit tests.
#pragma once

#include "ZMediaFormats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The same tests run once per framework build; the build's name keeps
// their names apart in CTest.
#if ZMEDIA_VISUALIZER
#define ZFORMATS_BUILD Visualizer
#elif ZMEDIA_RDC
#define ZFORMATS_BUILD Rdc
#else
#define ZFORMATS_BUILD AudioFilter
#endif
#define ZFORMATS_PASTE(a, b) a##b
#define ZFORMATS_JOIN(a, b) ZFORMATS_PASTE(a, b)
// A suite name carrying the build's name.
#define FORMAT_SUITE(name) ZFORMATS_JOIN(name, ZFORMATS_BUILD)
// INSTANTIATE_TEST_SUITE_P with the build's name as prefix.
#define ZFORMATS_INSTANTIATE(prefix, ...) INSTANTIATE_TEST_SUITE_P(prefix, __VA_ARGS__)
#define INSTANTIATE_FOR_BUILD(...) ZFORMATS_INSTANTIATE(ZFORMATS_BUILD, __VA_ARGS__)

// True in the builds that print the toolkit's diagnostic lines.
constexpr bool kPrintsDiagnostics = ZMEDIA_PRINT_FORMAT_DIAGNOSTICS;

// What `line` becomes in this build: itself where diagnostics are printed,
// nothing elsewhere.
inline std::string Printed(const std::string& line)
{
    return kPrintsDiagnostics ? line : std::string();
}

// Runs f and returns what it wrote to standard output.
template <typename F>
std::string CaptureOutput(F&& f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline media_format AudioFormat(const media_raw_audio_format& part)
{
    media_format f;
    f.type = B_MEDIA_RAW_AUDIO;
    static_cast<media_raw_audio_format&>(f.u.raw_audio) = part;
    return f;
}

inline media_format VideoFormat(const media_raw_video_format& part)
{
    media_format f;
    f.type = B_MEDIA_RAW_VIDEO;
    f.u.raw_video = part;
    return f;
}

inline media_format TypeOnly(media_type type)
{
    media_format f;
    f.type = type;
    return f;
}

// The "Format OK" line for a format as it stands after acceptance.
inline std::string FormatOKLine(const media_format& accepted)
{
    char description[256];
    string_for_format(accepted, description, sizeof description);
    return "ZAcceptAndSpecializeMediaFormat: Format OK: " + std::string(description) + "\n";
}
