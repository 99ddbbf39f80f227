// ko.server: the data-acquisition command server.

#include "session/server.h"

int main(int argc, char **argv) {
    return sv_main(argc, argv);
}
