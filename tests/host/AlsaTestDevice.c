/* An ALSA device for the tests, loaded by their private ALSA configuration
 * (pcm_type.ztest): a device of one rate, format (s16) and channel count
 * that takes and gives frames at once, without hardware. Playback keeps
 * what it gets in a raw file; capture gives sample n of channel c as
 * (n * 7 + c) % 32000. It can under- or overrun once after `xrun` frames,
 * be suspended once after `suspend` frames (and resume when asked; with
 * `stuck 1` it stays suspended), and fail (EIO) after `fail` frames:
 *
 *   pcm.fixed { type ztest; rate 48000; channels 2; file "/tmp/out.raw"; xrun 4800; fail 9600 }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    FILE* file;
    long long xrunAt;
    long long suspendAt;
    long long failAt;
    int stuck;
    int suspendDone;
    long long frames; /* moved so far */
    long long produced;
    int xrunDone;
} ztest_t;

static int ztest_start(snd_pcm_ioplug_t* io)
{
    (void)io;
    return 0;
}

static int ztest_stop(snd_pcm_ioplug_t* io)
{
    (void)io;
    return 0;
}

static snd_pcm_sframes_t ztest_pointer(snd_pcm_ioplug_t* io)
{
    ztest_t* z = io->private_data;
    if (z->xrunAt >= 0 && !z->xrunDone && z->frames >= z->xrunAt) {
        z->xrunDone = 1;
        return -EPIPE;
    }
    if (z->suspendAt >= 0 && (!z->suspendDone || z->stuck) && z->frames >= z->suspendAt) {
        z->suspendDone = 1;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    }
    /* Playback: everything written has been played. Capture: a period
     * more than was read is ready. */
    if (io->stream == SND_PCM_STREAM_PLAYBACK)
        return (snd_pcm_sframes_t)(io->appl_ptr % io->buffer_size);
    return (snd_pcm_sframes_t)((io->appl_ptr + io->period_size) % io->buffer_size);
}

static snd_pcm_sframes_t ztest_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    ztest_t* z = io->private_data;
    if (z->failAt >= 0 && z->frames >= z->failAt)
        return -EIO;
    char* base = (char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
    short* samples = (short*)base;
    const size_t count = (size_t)size * io->channels;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (z->file != NULL)
            fwrite(samples, sizeof(short), count, z->file);
    } else {
        for (snd_pcm_uframes_t f = 0; f < size; f++)
            for (unsigned c = 0; c < io->channels; c++)
                samples[f * io->channels + c] = (short)(((z->produced + (long long)f) * 7 + c) % 32000);
        z->produced += (long long)size;
    }
    z->frames += (long long)size;
    return (snd_pcm_sframes_t)size;
}

static int ztest_resume(snd_pcm_ioplug_t* io)
{
    ztest_t* z = io->private_data;
    if (!z->stuck)
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
    return 0;
}

static int ztest_close(snd_pcm_ioplug_t* io)
{
    ztest_t* z = io->private_data;
    if (z->file != NULL)
        fclose(z->file);
    close(io->poll_fd);
    free(z);
    return 0;
}

static const snd_pcm_ioplug_callback_t ztest_callback = {
    .start = ztest_start,
    .stop = ztest_stop,
    .pointer = ztest_pointer,
    .transfer = ztest_transfer,
    .resume = ztest_resume,
    .close = ztest_close,
};

SND_PCM_PLUGIN_DEFINE_FUNC(ztest)
{
    (void)root;
    long rate = 48000, channels = 2, xrun = -1, suspend = -1, stuck = 0, fail = -1;
    const char* path = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "rate") == 0 && snd_config_get_integer(n, &rate) == 0)
            continue;
        if (strcmp(id, "channels") == 0 && snd_config_get_integer(n, &channels) == 0)
            continue;
        if (strcmp(id, "xrun") == 0 && snd_config_get_integer(n, &xrun) == 0)
            continue;
        if (strcmp(id, "fail") == 0 && snd_config_get_integer(n, &fail) == 0)
            continue;
        if (strcmp(id, "suspend") == 0 && snd_config_get_integer(n, &suspend) == 0)
            continue;
        if (strcmp(id, "stuck") == 0 && snd_config_get_integer(n, &stuck) == 0)
            continue;
        if (strcmp(id, "file") == 0 && snd_config_get_string(n, &path) == 0)
            continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    ztest_t* z = calloc(1, sizeof *z);
    if (z == NULL)
        return -ENOMEM;
    z->xrunAt = xrun;
    z->failAt = fail;
    z->suspendAt = suspend;
    z->stuck = (int)stuck;
    if (path != NULL && stream == SND_PCM_STREAM_PLAYBACK) {
        z->file = fopen(path, "wb");
        if (z->file == NULL) {
            free(z);
            return -errno;
        }
    }
    z->io.version = SND_PCM_IOPLUG_VERSION;
    z->io.name = "zmedia test device";
    z->io.callback = &ztest_callback;
    z->io.private_data = z;
    /* Always ready: the device never makes anyone wait. */
    z->io.poll_fd = eventfd(1, EFD_NONBLOCK);
    z->io.poll_events = stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    int err = snd_pcm_ioplug_create(&z->io, name, stream, mode);
    if (err < 0) {
        if (z->file != NULL)
            fclose(z->file);
        close(z->io.poll_fd);
        free(z);
        return err;
    }
    const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
    snd_pcm_ioplug_set_param_list(&z->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    snd_pcm_ioplug_set_param_list(&z->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
    snd_pcm_ioplug_set_param_minmax(&z->io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned)channels, (unsigned)channels);
    snd_pcm_ioplug_set_param_minmax(&z->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate, (unsigned)rate);
    snd_pcm_ioplug_set_param_minmax(&z->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    snd_pcm_ioplug_set_param_minmax(&z->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    *pcmp = z->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(ztest);
