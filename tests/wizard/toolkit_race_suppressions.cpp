// Race-detector suppressions for the processes that run the toolkit, compiled
// in so that every way of starting them (CTest, by hand, a benchmark) uses them.
//
// The toolkit's own libraries (GLib, GIO, GDK, GTK, fontconfig, Pango) are not
// built with the race detector: their threads synchronise through code it
// cannot see, so the calls these libraries make (malloc, strlen, mmap, ...)
// look racy. The calls they make are ignored; our own code stays fully
// checked. With those calls ignored, a GLib mutex can look unlocked when the
// toolkit releases it, hence the mutex entries.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVAN_RACE_DETECTOR 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(KORVAN_RACE_DETECTOR)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libfontconfig.so.1\n"
           "called_from_lib:libpangoft2-1.0.so.0\n"
           "called_from_lib:libpango-1.0.so.0\n"
           "called_from_lib:libgdk-3.so.0\n"
           "called_from_lib:libgtk-3.so.0\n"
           "called_from_lib:libgdk_pixbuf-2.0.so.0\n"
           "mutex:libgdk-3.so.0\n"
           "mutex:libgdk_pixbuf-2.0.so.0\n"
           "mutex:libgtk-3.so.0\n"
           "mutex:libglib-2.0.so.0\n"
           "mutex:libwx_gtk3u_core-3.2.so.0\n";
}
#endif
