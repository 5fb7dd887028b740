// One translation unit of a consumer of a library target, including the one
// header KORVEL_PROBE_HEADER: it compiles when the header is among what the
// targets it links offer, and fails on "No such file or directory" when not.
#include KORVEL_PROBE_HEADER

int main() { return 0; }
