// map_timer PROGRAM [ARGUMENTS...]
// Starts PROGRAM and prints, on one line, its process id and the milliseconds from just before
// its exec to the mapping of its first window (the X server's MapNotify on the root window), or
// its id and "timeout" after 30 s. Then waits for PROGRAM to end and exits with its status.
// Meant for a display of its own, without a window manager, where only PROGRAM maps windows:
// the start-up bench (start-cost.sh) times Orvalis and the bare Qt window with it.
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

double Milliseconds(const timespec &from, const timespec &to)
{
    return double(to.tv_sec - from.tv_sec) * 1e3 + double(to.tv_nsec - from.tv_nsec) / 1e6;
}

// Whether window says that it belongs to pid (_NET_WM_PID, which Qt sets before it maps).
bool WindowOf(xcb_connection_t *connection, xcb_window_t window, pid_t pid)
{
    const xcb_intern_atom_cookie_t atomCookie = xcb_intern_atom(connection, 1, 11, "_NET_WM_PID");
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const xcb_get_property_cookie_t cookie
        = xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) != 4)
        return false;
    return *static_cast<const uint32_t *>(xcb_get_property_value(reply.get())) == uint32_t(pid);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: map_timer PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fputs("map_timer: no display\n", stderr);
        return 2;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int n = 0; n < screenNumber; ++n)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    // Every window mapped on the root window is told to us, the first program's included.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected
        = xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t *error = xcb_request_check(connection, selected)) {
        std::fprintf(stderr, "map_timer: cannot watch the root window (error %d)\n",
                     error->error_code);
        return 2;
    }

    timespec started{};
    pid_t pid = 0;
    clock_gettime(CLOCK_MONOTONIC, &started);
    if (const int failed = posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ)) {
        std::fprintf(stderr, "map_timer: cannot start %s (errno %d)\n", argv[1], failed);
        return 2;
    }

    bool mapped = false;
    const int fd = xcb_get_file_descriptor(connection);
    while (!mapped) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double left = 30'000 - Milliseconds(started, now);
        if (left <= 0)
            break;
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            timespec at{};
            clock_gettime(CLOCK_MONOTONIC, &at);
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (!map->override_redirect && WindowOf(connection, map->window, pid)) {
                    std::printf("%d %.2f\n", int(pid), Milliseconds(started, at));
                    mapped = true;
                }
            }
            std::free(event);
            if (mapped)
                break;
        }
        if (mapped || xcb_connection_has_error(connection))
            break;
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, int(left) + 1);
    }
    if (!mapped) {
        std::printf("%d timeout\n", int(pid));
        kill(pid, SIGKILL);
    }
    std::fflush(stdout);
    xcb_disconnect(connection);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
