#include "blat/host_facts.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "common/strings.h"

std::string unique_token() {
    unsigned char random[8] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool have_random = fd >= 0 && read(fd, random, sizeof random) == static_cast<ssize_t>(sizeof random);
    if (fd >= 0)
        close(fd);
    // Without the random source the time and the process id still tell two
    // mails apart: one process sends one mail.
    if (!have_random)
        std::memset(random, 0, sizeof random);
    char text[64];
    int n =
        snprintf(text, sizeof text, "%lx.%ld.", static_cast<unsigned long>(time(nullptr)), static_cast<long>(getpid()));
    for (unsigned char byte : random)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x", byte);
    return text;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !is_domain_name(name, std::strlen(name)))
        return "localhost";
    return name;
}
