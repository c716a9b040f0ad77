// user_copy.h - a simulated device's copies from and to the calling
// program's memory, as a driver's copy from or to user space would do them:
// a bad pointer is an error (false), not a crash.  Nothing to copy always
// succeeds.  Where the process may not read its own memory through the
// kernel (ENOSYS, EPERM), the copy is a plain one.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace board::sim {

namespace user_copy_detail {

inline bool copy(void *dst, const void *src, size_t n, bool to_caller)
{
    if (n == 0)
        return true;
    if (!(to_caller ? dst : src))
        return false;
    struct iovec local = {to_caller ? const_cast<void *>(src) : dst, n};
    struct iovec remote = {to_caller ? dst : const_cast<void *>(src), n};
    ssize_t r = to_caller ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r == (ssize_t)n)
        return true;
    if (r < 0 && (errno == ENOSYS || errno == EPERM)) {
        memcpy(dst, src, n);
        return true;
    }
    return false;
}

}  // namespace user_copy_detail

// Copies n bytes from the caller's `src` into the device's `dst`.
inline bool copy_from_caller(void *dst, const void *src, size_t n)
{
    return user_copy_detail::copy(dst, src, n, false);
}

// Copies n bytes from the device's `src` to the caller's `dst`.
inline bool copy_to_caller(void *dst, const void *src, size_t n)
{
    return user_copy_detail::copy(dst, src, n, true);
}

}  // namespace board::sim
