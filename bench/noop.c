/* Does nothing and exits at once: the cheapest program there is to start.
 * The benchmark uses it as the mailer and as the bare cost of one exec. */
int main(void) {
    return 0;
}
