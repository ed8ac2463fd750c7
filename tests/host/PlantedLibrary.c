// A stand-in for a library someone left in a folder: if a program loads it,
// it leaves a mark in the file its environment names.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveAMark(void)
{
    const char* path = getenv("ZMEDIA_PLANTED_MARK");
    if (path == NULL)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        (void)write(fd, "loaded\n", 7);
        close(fd);
    }
}
