// Faults for the tests, loaded into the service with LD_PRELOAD:
//  - while the environment holds TG_FAIL_DIR_FSYNC=1, fsync(2) of a
//    directory fails with EIO, as on a storage whose metadata write fails
//    after a rename went in;
//  - while it holds TG_HOLD_FILE_FSYNC=<marker path>, fsync(2) of a regular
//    file creates the marker and then hangs for kHold before it syncs, as
//    on a hung storage device.
// Every other fsync goes to the C library's own.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

using FsyncFunction = int (*)(int);

// Far longer than any stop may take.
constexpr std::time_t kHold = 60;

bool failDirectories()
{
    const char* v = std::getenv("TG_FAIL_DIR_FSYNC");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

const char* holdMarker()
{
    const char* v = std::getenv("TG_HOLD_FILE_FSYNC");
    return v != nullptr && *v != '\0' ? v : nullptr;
}

void hold(const char* marker)
{
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        ::close(fd);
    }
    timespec left{kHold, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

} // namespace

extern "C" int fsync(int fd)
{
    struct stat st
    {
    };
    const bool haveStat = ::fstat(fd, &st) == 0;
    if (failDirectories() && haveStat && S_ISDIR(st.st_mode))
    {
        errno = EIO;
        return -1;
    }
    if (const char* marker = holdMarker(); marker != nullptr && haveStat && S_ISREG(st.st_mode))
    {
        hold(marker);
    }
    static const auto next = reinterpret_cast<FsyncFunction>(::dlsym(RTLD_NEXT, "fsync"));
    if (next == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    return next(fd);
}
