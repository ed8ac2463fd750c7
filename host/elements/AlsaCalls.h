// The ALSA library's functions zmedia calls, through a table filled when
// a run first needs them (LoadAlsaLibrary): most runs play no device, and
// libasound with its configuration is not mapped for them.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace zmedia::host {

#define ZLAZY_ALSA(X)                                                                                          \
    X(snd_card_get_longname) X(snd_card_get_name) X(snd_card_next) X(snd_device_name_free_hint)                \
    X(snd_device_name_get_hint) X(snd_device_name_hint) X(snd_lib_error_set_handler) X(snd_pcm_avail)         \
    X(snd_pcm_close) X(snd_pcm_delay) X(snd_pcm_drain) X(snd_pcm_drop) X(snd_pcm_hw_params)                   \
    X(snd_pcm_hw_params_any) X(snd_pcm_hw_params_copy) X(snd_pcm_hw_params_free)                              \
    X(snd_pcm_hw_params_get_buffer_size) X(snd_pcm_hw_params_get_channels_max)                                \
    X(snd_pcm_hw_params_get_channels_min) X(snd_pcm_hw_params_get_period_size) X(snd_pcm_hw_params_get_rate) \
    X(snd_pcm_hw_params_get_rate_max) X(snd_pcm_hw_params_get_rate_min) X(snd_pcm_hw_params_malloc)          \
    X(snd_pcm_hw_params_set_access) X(snd_pcm_hw_params_set_buffer_size_near)                                 \
    X(snd_pcm_hw_params_set_channels) X(snd_pcm_hw_params_set_format)                                         \
    X(snd_pcm_hw_params_set_period_size_near) X(snd_pcm_hw_params_set_rate)                                   \
    X(snd_pcm_hw_params_set_rate_near) X(snd_pcm_hw_params_set_rate_resample)                                 \
    X(snd_pcm_hw_params_test_channels) X(snd_pcm_hw_params_test_format) X(snd_pcm_hw_params_test_rate)       \
    X(snd_pcm_open) X(snd_pcm_prepare) X(snd_pcm_readi) X(snd_pcm_recover) X(snd_pcm_start)                   \
    X(snd_pcm_state) X(snd_pcm_sw_params) X(snd_pcm_sw_params_current) X(snd_pcm_sw_params_free)              \
    X(snd_pcm_sw_params_malloc) X(snd_pcm_sw_params_set_start_threshold) X(snd_pcm_wait) X(snd_pcm_writei)   \
    X(snd_strerror)

#define ZLAZY_ALSA_SLOT(name) decltype(&::name) name = nullptr;

struct AlsaCalls {
    ZLAZY_ALSA(ZLAZY_ALSA_SLOT)
};

#undef ZLAZY_ALSA_SLOT

// The table once libasound is open (any thread; the first caller opens
// it); null with a one-line reason when it cannot be opened or lacks a
// function. The library's own messages to standard error are silenced:
// zmedia says what failed in its own line.
const AlsaCalls* LoadAlsaLibrary(std::string* error);

}  // namespace zmedia::host
