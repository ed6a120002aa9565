/* The least a mailer can do for one submission: the SMTP dialogue that blat
 * holds with a plain-text server, and nothing else. It connects to
 * 127.0.0.1 on port SMTP_PORT, says EHLO, MAIL FROM, RCPT TO and DATA, sends
 * a short mail and QUIT, reading each reply to its last line; it reads no
 * file, checks nothing and composes nothing. Linked statically, it is the
 * second of the two executions of the submission floor (bench/floor.c starts
 * it in place of the mailer). Exits 0 when the server accepted the mail. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char reply[4096];
static size_t held;

/* The code of the next whole reply; its last line has a space after it. */
static int read_reply(int fd) {
    for (;;) {
        char* line = reply;
        char* end;
        while ((end = memchr(line, '\n', held - (size_t)(line - reply))) != NULL) {
            if (end - line >= 4 && line[3] == ' ') {
                int code = atoi(line);
                held -= (size_t)(end + 1 - reply);
                memmove(reply, end + 1, held);
                return code;
            }
            line = end + 1;
        }
        if (held == sizeof reply)
            return -1;
        ssize_t n = read(fd, reply + held, sizeof reply - held);
        if (n <= 0)
            return -1;
        held += (size_t)n;
    }
}

static int say(int fd, const char* text, int want) {
    size_t length = strlen(text);
    if (write(fd, text, length) != (ssize_t)length)
        return 0;
    return read_reply(fd) / 100 == want;
}

int main(void) {
    const char* port = getenv("SMTP_PORT");
    if (!port)
        return 2;
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0 || read_reply(fd) != 220)
        return 1;
    int sent = say(fd, "EHLO floor\r\n", 2) && say(fd, "MAIL FROM:<bench@example.org>\r\n", 2) &&
               say(fd, "RCPT TO:<webmaster>\r\n", 2) && say(fd, "DATA\r\n", 3) &&
               say(fd,
                   "From: bench@example.org\r\nTo: webmaster\r\nSubject: Hello!\r\n\r\n"
                   "mailto = webmaster \r\nname = Bob \r\ncomment = Hi there \r\n.\r\n",
                   2);
    say(fd, "QUIT\r\n", 2);
    close(fd);
    return sent ? 0 : 1;
}
