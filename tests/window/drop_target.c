/* The window tests' drop target: a GTK 3 window titled "vl-drop-target"
 * at the screen's top left corner that takes text/uri-list drops the
 * way a file manager does. For each drop it prints one JSON line on
 * standard output: the URIs, and for each local file what it held at the
 * moment of the drop ("file" with its size, "dir" with its entries, or
 * "missing"), since a file manager copies what is there then.
 *
 * usage: drop_target [X Y WIDTH HEIGHT] (the window's place; 0 0 300 300)
 *        drop_target --maximized (a Wayland compositor places windows
 *        itself: maximized, the window is wherever the desktop leaves room)
 *        drop_target --offer FILE... (no drop target: a small window of
 *        pure magenta, for a test to find on the screen, from which a drag
 *        carries FILE... as text/uri-list, as one from a file manager) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static void print_json_string(const char *s) {
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        if (*p == '"' || *p == '\\') printf("\\%c", *p);
        else if (*p < 0x20) printf("\\u%04x", *p);
        else putchar(*p);
    }
    putchar('"');
}

static gint by_name(gconstpointer a, gconstpointer b) {
    return g_strcmp0(*(const char *const *)a, *(const char *const *)b);
}

static void describe(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        printf("\"missing\"");
    } else if (S_ISDIR(st.st_mode)) {
        GDir *dir = g_dir_open(path, 0, NULL);
        GPtrArray *names = g_ptr_array_new_with_free_func(g_free);
        for (const char *n; dir && (n = g_dir_read_name(dir));) g_ptr_array_add(names, g_strdup(n));
        if (dir) g_dir_close(dir);
        g_ptr_array_sort(names, by_name);
        printf("{\"dir\":[");
        for (guint i = 0; i < names->len; ++i) {
            if (i) putchar(',');
            print_json_string(g_ptr_array_index(names, i));
        }
        printf("]}");
        g_ptr_array_free(names, TRUE);
    } else {
        printf("{\"file\":%lld}", (long long)st.st_size);
    }
}

static void on_received(GtkWidget *w, GdkDragContext *ctx, gint x, gint y, GtkSelectionData *data, guint info,
                        guint time, gpointer user) {
    (void)w; (void)x; (void)y; (void)info; (void)user;
    gchar **uris = gtk_selection_data_get_uris(data);
    printf("{\"uris\":[");
    for (gchar **u = uris; u && *u; ++u) {
        if (u != uris) putchar(',');
        print_json_string(*u);
    }
    printf("],\"seen\":[");
    for (gchar **u = uris; u && *u; ++u) {
        if (u != uris) putchar(',');
        gchar *path = g_filename_from_uri(*u, NULL, NULL);
        if (path) describe(path);
        else printf("null");
        g_free(path);
    }
    printf("]}\n");
    fflush(stdout);
    g_strfreev(uris);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
}

static gchar **offered; /* the URIs of --offer, NULL-terminated */

static void on_drag_get(GtkWidget *w, GdkDragContext *ctx, GtkSelectionData *data, guint info, guint time,
                        gpointer user) {
    (void)w; (void)ctx; (void)info; (void)time; (void)user;
    gtk_selection_data_set_uris(data, offered);
}

static gboolean paint_magenta(GtkWidget *w, cairo_t *cr, gpointer user) {
    (void)w; (void)user;
    cairo_set_source_rgb(cr, 1, 0, 1);
    cairo_paint(cr);
    return TRUE;
}

/* The drag source of --offer: a window that is all one colour. */
static int offer(int argc, char **argv) {
    offered = g_new0(gchar *, argc + 1);
    for (int i = 0; i < argc; ++i) offered[i] = g_filename_to_uri(argv[i], NULL, NULL);
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "vl-drag-source");
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), 200, 160);
    GtkWidget *area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(paint_magenta), NULL);
    gtk_container_add(GTK_CONTAINER(win), area);
    gtk_drag_source_set(win, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(win);
    g_signal_connect(win, "drag-data-get", G_CALLBACK(on_drag_get), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    printf("{\"ready\":true}\n");
    fflush(stdout);
    gtk_main();
    return 0;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc > 1 && strcmp(argv[1], "--offer") == 0) return offer(argc - 2, argv + 2);
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "vl-drop-target");
    if (argc > 1 && strcmp(argv[1], "--maximized") == 0) {
        gtk_window_maximize(GTK_WINDOW(win));
    } else {
        int at[4] = {0, 0, 300, 300};
        for (int i = 0; i < 4 && i + 1 < argc; ++i) at[i] = atoi(argv[i + 1]);
        gtk_window_set_default_size(GTK_WINDOW(win), at[2], at[3]);
        gtk_window_move(GTK_WINDOW(win), at[0], at[1]);
    }
    gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(win);
    g_signal_connect(win, "drag-data-received", G_CALLBACK(on_received), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    printf("{\"ready\":true}\n");
    fflush(stdout);
    gtk_main();
    return 0;
}
