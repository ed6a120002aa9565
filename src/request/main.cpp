#include "request/request.h"

// Arguments are ignored: a web server passes whatever its CGI rules say.
int main() {
    return run_request();
}
