// One hermetic run's view of the X servers: opens a window titled TITLE on
// its own display, says so by creating READY, waits for GO (so that every
// run's window exists), then connects through each socket file in
// /tmp/.X11-unix - the way clients such as python-xlib reach a server - and
// prints the title of every top-level window each server shows:
//   window on X<n>: <title>
// Exit code 0 once it listed, 1 when its own display could not be used.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

void list_windows(xcb_connection_t* c, const std::string& socket_name) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree)
        return;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_property_reply_t* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256),
            nullptr);
        if (name && xcb_get_property_value_length(name) > 0)
            std::printf("window on %s: %.*s\n", socket_name.c_str(),
                        xcb_get_property_value_length(name),
                        static_cast<const char*>(xcb_get_property_value(name)));
        std::free(name);
    }
    std::free(tree);
}

// Connects through the socket file itself, never the abstract socket.
void list_through_file(const fs::path& socket_file) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_file.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("socket %s: no server\n", socket_file.filename().c_str());
        if (fd >= 0)
            ::close(fd);
        return;
    }
    xcb_connection_t* c = xcb_connect_to_fd(fd, nullptr);  // owns fd from here
    if (xcb_connection_has_error(c))
        std::printf("socket %s: not an X server\n", socket_file.filename().c_str());
    else
        list_windows(c, socket_file.filename().string());
    xcb_disconnect(c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: x_display_probe TITLE READY GO\n");
        return 2;
    }
    const std::string title = argv[1];
    xcb_connection_t* own = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(own)) {
        std::fprintf(stderr, "cannot open the display %s\n", std::getenv("DISPLAY"));
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
    const xcb_window_t window = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(own, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_map_window(own, window);
    // A round trip: the server has made the window before READY is said.
    std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
    std::ofstream(argv[2]) << "ready\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(argv[3]) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("own display: %s\n", std::getenv("DISPLAY"));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp/.X11-unix", ec))
        list_through_file(entry.path());
    std::fflush(stdout);
    xcb_disconnect(own);
    return 0;
}
