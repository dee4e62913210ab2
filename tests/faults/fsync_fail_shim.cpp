// A fault for the tests, loaded into the service with LD_PRELOAD: while the
// environment holds TG_FAIL_DIR_FSYNC=1, fsync(2) of a directory fails with
// EIO, as on a storage whose metadata write fails after a rename went in.
// Every other fsync goes to the C library's own.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

using FsyncFunction = int (*)(int);

bool failDirectories()
{
    const char* v = std::getenv("TG_FAIL_DIR_FSYNC");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

} // namespace

extern "C" int fsync(int fd)
{
    struct stat st
    {
    };
    if (failDirectories() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        errno = EIO;
        return -1;
    }
    static const auto next = reinterpret_cast<FsyncFunction>(::dlsym(RTLD_NEXT, "fsync"));
    if (next == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    return next(fd);
}
