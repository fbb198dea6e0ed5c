/* Drags with a pointer on a wlroots compositor (sway), as a user's mouse would: a client of the
 * virtual-pointer protocol, whose button press starts a real drag in the window under it (sway's
 * own "seat cursor press" does not).
 *
 *   wayland_pointer [--steps N] [--step-ms MS] [--hold-ms MS] X1 Y1 X2 Y2
 *
 * Moves the pointer to (X1, Y1) in layout pixels of the compositor's one output, presses the
 * left button, moves in N equal steps (default 12) to (X2, Y2) with MS milliseconds after each
 * (default 30), waits --hold-ms (default 300) and releases. Each step is a frame of its own.
 * A quick drop is few steps with short pauses and no hold. Prints "done" when the compositor
 * has taken every request; exits 1 when it refused one. */

#include <getopt.h>
#include <linux/input-event-codes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

struct state {
    struct wl_seat* seat;
    struct wl_output* output;
    struct zwlr_virtual_pointer_manager_v1* manager;
    int32_t width, height; /* the output's current mode */
};

static void on_mode(void* data, struct wl_output* output, uint32_t flags, int32_t width, int32_t height,
                    int32_t refresh) {
    (void)output, (void)refresh;
    struct state* state = data;
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        state->width = width;
        state->height = height;
    }
}
static void on_geometry(void* data, struct wl_output* output, int32_t x, int32_t y, int32_t mm_width,
                        int32_t mm_height, int32_t subpixel, const char* make, const char* model, int32_t transform) {
    (void)data, (void)output, (void)x, (void)y, (void)mm_width, (void)mm_height, (void)subpixel, (void)make,
        (void)model, (void)transform;
}
static void on_output_done(void* data, struct wl_output* output) { (void)data, (void)output; }
static void on_scale(void* data, struct wl_output* output, int32_t factor) { (void)data, (void)output, (void)factor; }
/* Bound at version 2: the later events (name, description) never come. */
static const struct wl_output_listener output_listener = {
    .geometry = on_geometry, .mode = on_mode, .done = on_output_done, .scale = on_scale};

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    (void)version;
    struct state* state = data;
    if (strcmp(interface, wl_seat_interface.name) == 0 && state->seat == NULL) {
        state->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && state->output == NULL) {
        state->output = wl_registry_bind(registry, name, &wl_output_interface, 2);
        wl_output_add_listener(state->output, &output_listener, state);
    } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        state->manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    }
}
static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {.global = on_global, .global_remove = on_global_remove};

static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

/* Parses a whole non-negative number; exits with a usage message otherwise. */
static long number(const char* text, const char* what) {
    char* end = NULL;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 1000000) {
        fprintf(stderr, "wayland_pointer: %s must be a whole number >= 0, not \"%s\"\n", what, text);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv) {
    long steps = 12, step_ms = 30, hold_ms = 300;
    static const struct option options[] = {{"steps", required_argument, NULL, 's'},
                                            {"step-ms", required_argument, NULL, 't'},
                                            {"hold-ms", required_argument, NULL, 'h'},
                                            {NULL, 0, NULL, 0}};
    for (int c; (c = getopt_long(argc, argv, "", options, NULL)) != -1;) {
        if (c == 's') steps = number(optarg, "--steps");
        else if (c == 't') step_ms = number(optarg, "--step-ms");
        else if (c == 'h') hold_ms = number(optarg, "--hold-ms");
        else return 2;
    }
    if (argc - optind != 4 || steps < 1) {
        fprintf(stderr, "usage: wayland_pointer [--steps N>=1] [--step-ms MS] [--hold-ms MS] X1 Y1 X2 Y2\n");
        return 2;
    }
    const long x1 = number(argv[optind], "X1"), y1 = number(argv[optind + 1], "Y1");
    const long x2 = number(argv[optind + 2], "X2"), y2 = number(argv[optind + 3], "Y2");

    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "wayland_pointer: cannot connect to the compositor\n");
        return 1;
    }
    struct state state = {0};
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &state);
    wl_display_roundtrip(display); /* the globals */
    wl_display_roundtrip(display); /* the output's mode */
    if (state.manager == NULL || state.seat == NULL || state.output == NULL || state.width <= 0 ||
        state.height <= 0) {
        fprintf(stderr, "wayland_pointer: the compositor offers no virtual pointer, seat or output\n");
        return 1;
    }
    if (x1 > state.width || x2 > state.width || y1 > state.height || y2 > state.height) {
        fprintf(stderr, "wayland_pointer: a point lies outside the output (%dx%d)\n", state.width, state.height);
        return 2;
    }
    const uint32_t w = (uint32_t)state.width, h = (uint32_t)state.height;
    struct zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(state.manager, state.seat);

    /* sway may let the first events of a new device pass by the window under them (measured:
     * the window saw the pointer enter only some 300 ms later, and a press in that time went
     * nowhere). So the pointer settles first and then comes to the start point as a hand
     * would, from a few pixels away, before the press. */
    wl_display_roundtrip(display);
    sleep_ms(200);
    const long near_x = x1 >= 5 ? x1 - 5 : x1 + 5;
    zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)near_x, (uint32_t)y1, w, h);
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_roundtrip(display);
    sleep_ms(100);
    zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)x1, (uint32_t)y1, w, h);
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_roundtrip(display);
    sleep_ms(100); /* the window under the pointer learns it is there */
    zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_roundtrip(display);
    sleep_ms(100);
    for (long i = 1; i <= steps; ++i) {
        const long x = x1 + (x2 - x1) * i / steps, y = y1 + (y2 - y1) * i / steps;
        zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)x, (uint32_t)y, w, h);
        zwlr_virtual_pointer_v1_frame(pointer);
        wl_display_flush(display);
        sleep_ms(step_ms);
    }
    sleep_ms(hold_ms);
    zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer);
    zwlr_virtual_pointer_v1_destroy(pointer);
    const int ok = wl_display_roundtrip(display) >= 0 && wl_display_get_error(display) == 0;
    if (!ok) fprintf(stderr, "wayland_pointer: the compositor refused a request (error %d)\n",
                     wl_display_get_error(display));
    zwlr_virtual_pointer_manager_v1_destroy(state.manager);
    wl_output_destroy(state.output);
    wl_seat_destroy(state.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!ok) return 1;
    printf("done\n");
    return 0;
}
