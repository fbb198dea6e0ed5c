/* Renders the SVG icon as a square PNG of the given size, for the icon theme's fixed-size
 * folders (desktops that do not scale SVG icons, and the AppStream catalogue, pick these). */

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s ICON.svg SIZE OUT.png\n", argv[0]);
        return 2;
    }
    int size = atoi(argv[2]);
    if (size <= 0) {
        fprintf(stderr, "%s: bad size %s\n", argv[0], argv[2]);
        return 2;
    }
    GError* error = NULL;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (icon == NULL || !gdk_pixbuf_save(icon, argv[3], "png", &error, NULL)) {
        fprintf(stderr, "%s: %s\n", argv[0], error->message);
        return 1;
    }
    g_object_unref(icon);
    return 0;
}
