#pragma once

#include <csignal>
#include <sys/resource.h>

namespace marlune::test
{
    /** A full disk, as far as this process can tell: no regular file grows
        past the given size (writes past it fail with EFBIG instead of
        raising SIGXFSZ, which is ignored meanwhile). Runs as root and
        without a mount of its own. Both are put back as they were. */
    class ScopedFileSizeLimit
    {
    public:
        explicit ScopedFileSizeLimit (rlim_t maxBytes)
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset (&ignore.sa_mask);
            sigaction (SIGXFSZ, &ignore, &previousAction);

            getrlimit (RLIMIT_FSIZE, &previousLimit);
            auto limit = previousLimit;
            limit.rlim_cur = maxBytes;
            active = setrlimit (RLIMIT_FSIZE, &limit) == 0;
        }

        ~ScopedFileSizeLimit()
        {
            setrlimit (RLIMIT_FSIZE, &previousLimit);
            sigaction (SIGXFSZ, &previousAction, nullptr);
        }

        bool isActive() const noexcept { return active; }

    private:
        struct sigaction previousAction {};
        struct rlimit previousLimit {};
        bool active = false;
    };
}
