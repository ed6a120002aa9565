/* The least a CGI form gateway can do for one submission: read the body,
 * write the header, create and write one small file, start one child with its
 * output on a file and wait for it. Nothing here is checked or decoded; the
 * benchmark runs it beside the gateway as the cost no gateway can go below.
 *
 * Like the gateway it runs ./blat, from its working directory (FLOOR_CHILD
 * names another program), and TEMP names the directory for its two files. A
 * body larger than its buffer streams through it into the file, as an
 * upload must. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= (size_t)n;
    }
}

int main(void) {
    const char* temp = getenv("TEMP");
    if (!temp)
        temp = "/tmp";

    static char body[65536];
    const char* announced = getenv("CONTENT_LENGTH");
    size_t wanted = announced ? (size_t)strtoul(announced, NULL, 10) : 0;

    static const char header[] = "Content-type: text/html\r\n\r\nThank you.\r\n";
    write_all(1, header, sizeof header - 1);

    /* A unique name per process, so that no run waits on another's file. */
    char path[4096];
    snprintf(path, sizeof path, "%s/floor-%ld.txt", temp, (long)getpid());
    int record = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (wanted > 0) {
        ssize_t n = read(0, body, wanted < sizeof body ? wanted : sizeof body);
        if (n <= 0)
            break;
        wanted -= (size_t)n;
        if (record >= 0)
            write_all(record, body, (size_t)n);
    }
    if (record >= 0)
        close(record);

    snprintf(path, sizeof path, "%s/floor.output", temp);
    int output = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0)
        return 1;
    const char* program = getenv("FLOOR_CHILD");
    if (!program)
        program = "./blat";
    char* child_argv[] = {"blat", path, NULL};
    pid_t child = vfork();
    if (child == 0) {
        dup2(output, 1);
        execve(program, child_argv, environ);
        _exit(127);
    }
    close(output);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return 0;
}
