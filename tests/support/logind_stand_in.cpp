/*
 * Runs a private dbus-daemon and answers Inhibit calls on it with the write end of a fresh pipe,
 * keeping the read end to see when the lock is dropped. The constructor writes the bus
 * configuration, starts the daemon and then a thread that owns the sd-bus connection. It returns
 * only after that thread reports through a promise that it is connected. From then on requests and
 * read ends pass between the threads under one mutex, and an atomic flag ends the thread's loop.
 */
#include "support/logind_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvan::test {

namespace {

// Lets anyone connect, own any name and call anything: the bus exists for
// this test alone.
std::string bus_config(const std::filesystem::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

// The stand-in's connection, served on a thread of its own (an sd-bus
// connection belongs to one thread).
struct LogindStandIn::Served {
    // Mode and address are set before the thread starts and only read afterwards, so they need no
    // lock.
    Mode mode;
    std::string address;
    // Guards requests and lock_ends, which the bus thread appends to while the test's thread reads
    // them.
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::vector<int> lock_ends;  // the read ends of the pipes handed out
    std::atomic<bool> stop{false};
    std::thread thread;

    // The order matters: the bus thread may add to lock_ends until it has been joined, so the
    // descriptors are closed only after that.
    ~Served() {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (int fd : lock_ends)
            close(fd);
    }

    // sd-bus takes a plain function pointer; `self` is the pointer that was given to
    // sd_bus_add_object.
    static int on_message(sd_bus_message* message, void* self, sd_bus_error*) {
        return static_cast<Served*>(self)->answer(message);
    }

    // Returning 0 without a reply tells sd-bus that the message was not handled here, so it deals
    // with other calls itself.
    int answer(sd_bus_message* message) {
        if (!sd_bus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit"))
            return 0;
        const char *what = "", *who = "", *why = "", *mode_text = "";
        // The four pointers refer to memory inside the message, so the request keeps copies. It is
        // recorded before the mode is looked at, which lets a test see refused requests too.
        if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode_text) < 0)
            return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        {
            std::lock_guard lock(mutex);
            requests.push_back({what, who, why, mode_text});
        }
        if (mode == Mode::refuse)
            return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED,
                                              "refused by the test");
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_FAILED, "no pipe");
        {
            // Known before the caller can have the lock.
            std::lock_guard lock(mutex);
            lock_ends.push_back(ends[0]);
        }
        // The reply carries its own copy of the write end.
        const int sent = sd_bus_reply_method_return(message, "h", ends[1]);
        // Our own write end has to go, or the pipe would stay open and the read end would never
        // report a hang-up.
        close(ends[1]);
        return sent;
    }

    // Settles `ready` exactly once, with a value or an exception. The promise lives on the
    // constructor's stack, so it must not be touched after that.
    void serve(std::promise<void>& ready) {
        sd_bus* bus = nullptr;
        sd_bus_slot* slot = nullptr;
        try {
            if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
                sd_bus_set_bus_client(bus, 1) < 0)
                throw std::runtime_error("cannot set up a bus connection");
            // The daemon opens its socket a moment after it starts.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Each failed try throws the connection object away and builds a new one, every 20 ms
            // for up to 10 seconds.
            while (sd_bus_start(bus) < 0) {
                if (std::chrono::steady_clock::now() > until)
                    throw std::runtime_error("the test's dbus-daemon did not answer");
                sd_bus_close(bus);
                sd_bus_unref(bus);
                bus = nullptr;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
                    sd_bus_set_bus_client(bus, 1) < 0)
                    throw std::runtime_error("cannot set up a bus connection");
            }
            // The object is registered before the name is requested, so whoever finds the name on
            // the bus also finds the handler behind it.
            if (mode != Mode::no_logind &&
                (sd_bus_add_object(bus, &slot, "/org/freedesktop/login1", &Served::on_message,
                                   this) < 0 ||
                 sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0))
                throw std::runtime_error("cannot stand in for logind on the test's bus");
            ready.set_value();
        } catch (...) {
            // Either pointer may still be null here, which both sd-bus calls accept.
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
            ready.set_exception(std::current_exception());
            return;
        }
        while (!stop) {
            // A positive result means there may be more to process, so the loop goes round at
            // once. Zero means idle: the wait of at most 50 ms bounds how long a stop goes
            // unnoticed.
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0)
                break;
            if (processed == 0)
                sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

LogindStandIn::LogindStandIn(Mode mode) {
    if (!have_program("dbus-daemon"))
        throw std::runtime_error("dbus-daemon is not installed");
    const auto socket = m_dir / "system_bus_socket";
    const auto config = m_dir / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config) << bus_config(socket);
    m_daemon = std::make_unique<Subprocess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
    m_served = std::make_unique<Served>();
    m_served->mode = mode;
    m_served->address = "unix:path=" + socket.string();
    std::promise<void> ready;
    auto started = ready.get_future();
    m_served->thread = std::thread([this, &ready] { m_served->serve(ready); });
    try {
        started.get();
    } catch (...) {
        // Joins the thread, which has already left serve() or is about to, before the exception
        // goes on to the caller.
        m_served.reset();
        throw;
    }
}

// Defined here because Served is complete only in this file. Members go in reverse order: the bus
// thread first, then the daemon, then the folder with the socket.
LogindStandIn::~LogindStandIn() = default;

std::string LogindStandIn::address() const {
    return m_served->address;
}

std::vector<LogindStandIn::Request> LogindStandIn::requests() const {
    std::lock_guard lock(m_served->mutex);
    return m_served->requests;
}

// Polls a copy of the descriptors so that the bus thread can take the mutex meanwhile. They stay
// valid because only ~Served closes them.
bool LogindStandIn::await_released(std::chrono::milliseconds timeout) const {
    std::vector<int> ends;
    {
        std::lock_guard lock(m_served->mutex);
        ends = m_served->lock_ends;
    }
    // One deadline covers all the locks: with three of them and a timeout of 10 s the call takes
    // about 10 s at most, not 30.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (int fd : ends) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() < 0)
                return false;
            pollfd end{fd, POLLIN, 0};
            if (poll(&end, 1, static_cast<int>(left.count())) > 0 && (end.revents & POLLHUP))
                break;
        }
    }
    return true;
}

// Polls with a zero timeout, so this is a snapshot; a pipe without a hang-up counts as held.
int LogindStandIn::held() const {
    std::lock_guard lock(m_served->mutex);
    int count = 0;
    for (int fd : m_served->lock_ends) {
        pollfd end{fd, POLLIN, 0};
        if (poll(&end, 1, 0) == 0 || !(end.revents & POLLHUP))
            ++count;
    }
    return count;
}

}  // namespace korvan::test
