#include "platform/TempFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mask as the kernel reports it ("Umask:\t0022"). umask() can only read
// the mask by setting it, and a file another thread creates in between would
// get the wrong bits, so the mask is read from /proc once, changing nothing.
// Without /proc the temporary file keeps 0600, the narrower choice.
mode_t ReadUmask() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return 077;
    mode_t mask = 077;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            char* end = nullptr;
            unsigned long value = std::strtoul(line + 6, &end, 8);
            if (end != line + 6 && value <= 0777)
                mask = static_cast<mode_t>(value);
            break;
        }
    }
    std::fclose(f);
    return mask;
}

} // namespace

mode_t CreatedFileMode() {
    static const mode_t mode = 0666 & ~ReadUmask();
    return mode;
}

int CreateTempFile(const std::string& prefix, std::string& path) {
    std::string name = prefix + "XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Best effort: a file system without Unix modes (FAT) may refuse, and the
    // file is as usable at 0600.
    (void)fchmod(fd, CreatedFileMode());
    path = std::move(name);
    return fd;
}
