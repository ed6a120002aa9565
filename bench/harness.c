/* Times whole processes side by side. Each command is started RUNS times, the
 * commands taking turns run by run, so that whatever else the machine does
 * falls on all of them alike; each run's wall time, from the start of the
 * process to the end of the wait for it, is kept, and the median of each is
 * printed with its ratio to the first command's.
 *
 * Usage: harness [-r RUNS] [-w WARMUP] [-c DIR [-p FILE]...] -- LABEL STDIN [NAME=VALUE...] PROGRAM [ARG...] [-- ...]
 *   STDIN      file given to the command as standard input (- for /dev/null)
 *   NAME=VALUE set in the command's environment, beside the harness's own
 *   -c DIR     delete every file in DIR after each run, outside the timing
 *   -p FILE    then put a copy of FILE in DIR under its own name, so that
 *              every run finds the same state there (a file that the
 *              program keeps from one run to the next); more than once for
 *              more such files
 * Standard output of the commands goes to /dev/null. Prints one line per
 * command: LABEL MEDIAN_US RATIO. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 16, kMaxEnv = 512, kMaxPlanted = 4 };

struct Command {
    const char* label;
    const char* input;
    char** argv;
    char* envp[kMaxEnv];
    double* times;
};

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void build_env(struct Command* c, char** assignments, int count) {
    int used = 0;
    for (char** e = environ; *e && used < kMaxEnv - count - 1; ++e) {
        int overridden = 0;
        for (int i = 0; i < count; ++i) {
            size_t name_length = (size_t)(strchr(assignments[i], '=') - assignments[i]);
            if (strncmp(*e, assignments[i], name_length + 1) == 0)
                overridden = 1;
        }
        if (!overridden)
            c->envp[used++] = *e;
    }
    for (int i = 0; i < count; ++i)
        c->envp[used++] = assignments[i];
    c->envp[used] = NULL;
}

/* A folder in it (a submission's files) is emptied and removed too. */
static void empty_dir(const char* dir) {
    DIR* d = opendir(dir);
    if (!d)
        return;
    char path[4096];
    for (struct dirent* entry; (entry = readdir(d));) {
        if (entry->d_name[0] == '.')
            continue;
        snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (unlink(path) != 0) {
            empty_dir(path);
            rmdir(path);
        }
    }
    closedir(d);
}

/* Copies `file` into `dir` under its base name; exits when it cannot, since
 * runs without it would measure something else. */
static void plant(const char* dir, const char* file) {
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, base);
    int from = open(file, O_RDONLY | O_CLOEXEC);
    int to = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int copied = from >= 0 && to >= 0;
    char buffer[65536];
    for (ssize_t n; copied && (n = read(from, buffer, sizeof buffer)) != 0;) {
        if (n < 0 || write(to, buffer, (size_t)n) != n)
            copied = 0;
    }
    if (from >= 0)
        close(from);
    if (to >= 0 && close(to) != 0)
        copied = 0;
    if (!copied) {
        fprintf(stderr, "harness: cannot copy %s to %s: %s\n", file, path, strerror(errno));
        exit(1);
    }
}

static double run_once(const struct Command* c) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, strcmp(c->input, "-") == 0 ? "/dev/null" : c->input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child;
    double start = now_us();
    int failed = posix_spawn(&child, c->argv[0], &actions, NULL, c->argv, (char**)c->envp);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        fprintf(stderr, "harness: cannot start %s: %s\n", c->argv[0], strerror(failed));
        exit(1);
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    double elapsed = now_us() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "harness: %s failed (status %d)\n", c->label, status);
        exit(1);
    }
    return elapsed;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* values, int count) {
    qsort(values, (size_t)count, sizeof *values, by_value);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
    int runs = 1000, warmup = 20;
    const char* clean_dir = NULL;
    const char* planted[kMaxPlanted];
    int planted_count = 0;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (i + 1 >= argc)
            break;
        if (strcmp(argv[i], "-r") == 0)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "-w") == 0)
            warmup = atoi(argv[++i]);
        else if (strcmp(argv[i], "-c") == 0)
            clean_dir = argv[++i];
        else if (strcmp(argv[i], "-p") == 0) {
            if (planted_count == kMaxPlanted) {
                fprintf(stderr, "harness: at most %d files to plant\n", kMaxPlanted);
                return 2;
            }
            planted[planted_count++] = argv[++i];
        }
    }
    static struct Command commands[kMaxCommands];
    int count = 0;
    while (i < argc && count < kMaxCommands) {
        int start = ++i;
        while (i < argc && strcmp(argv[i], "--") != 0)
            ++i;
        if (i - start < 3) {
            fprintf(stderr, "harness: each command needs LABEL STDIN PROGRAM\n");
            return 2;
        }
        struct Command* c = &commands[count++];
        c->label = argv[start];
        c->input = argv[start + 1];
        int first = start + 2, assignments = 0;
        while (first + assignments < i && strchr(argv[first + assignments], '='))
            ++assignments;
        build_env(c, &argv[first], assignments);
        c->argv = &argv[first + assignments];
        c->times = calloc((size_t)(runs > 0 ? runs : 1), sizeof(double));
        /* The separator ends this command's argument list. */
        if (i < argc)
            argv[i] = NULL;
    }
    if (count == 0 || runs <= 0 || (planted_count && !clean_dir)) {
        fprintf(stderr,
                "usage: harness [-r RUNS] [-w WARMUP] [-c DIR [-p FILE]...]\n"
                "               -- LABEL STDIN [NAME=VALUE...] PROGRAM [ARG...] [-- ...]\n");
        return 2;
    }
    for (int p = 0; p < planted_count; ++p)
        plant(clean_dir, planted[p]);

    for (int run = -warmup; run < runs; ++run) {
        for (int k = 0; k < count; ++k) {
            double t = run_once(&commands[k]);
            if (run >= 0)
                commands[k].times[run] = t;
            if (clean_dir)
                empty_dir(clean_dir);
            for (int p = 0; p < planted_count; ++p)
                plant(clean_dir, planted[p]);
        }
    }
    double base = median(commands[0].times, runs);
    for (int k = 0; k < count; ++k) {
        double m = k == 0 ? base : median(commands[k].times, runs);
        printf("%s %.1f %.3f\n", commands[k].label, m, m / base);
    }
    return 0;
}
