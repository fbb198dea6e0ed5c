/* A stand-in for a media tool that writes a lot: writes BYTES bytes to standard output in
 * blocks of BLOCK bytes (default 1 MiB) and exits. Usage: tool_writer BYTES [BLOCK] */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s BYTES [BLOCK]\n", argv[0]);
        return 2;
    }
    unsigned long long left = strtoull(argv[1], NULL, 10);
    size_t block = argc > 2 ? strtoul(argv[2], NULL, 10) : (1u << 20);
    char* buffer = malloc(block);
    if (buffer == NULL) return 1;
    for (size_t i = 0; i < block; ++i) buffer[i] = (char)('a' + i % 26);
    while (left > 0) {
        size_t n = left < block ? (size_t)left : block;
        ssize_t written = write(1, buffer, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            perror("write");
            return 1;
        }
        left -= (unsigned long long)written;
    }
    free(buffer);
    return 0;
}
