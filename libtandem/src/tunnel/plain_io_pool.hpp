// The threads that do the socket work of busy tunnels: the plaintext sockets
// (the client's accepted local connections and the device's connections to
// its services) and the system calls of the TLS connection's own socket.
// Moving those copies and system calls off a session's thread leaves that
// thread to the encryption, so a busy tunnel keeps more than one core at work.
//
// Each thread runs an io_context of its own; a socket is given one of them
// and stays there for its life. The connections' sockets have threads apart
// from the plaintext ones: a busy connection's socket does as much kernel
// work as all of its streams' sockets together, and one thread for it and a
// stream's socket held both back (measured: four streams about a fifth slower).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tandem::tunnel {

class PlainIoPool {
public:
    // The process's pools, made at first use; null on a machine of fewer than
    // four cores, where their threads would only take turns with the sessions'.
    // They are never destroyed: sockets of any context or daemon may live on
    // them until the process exits, and their idle threads only wait.
    // shared(): the tunnels' plaintext sockets; connections(): the
    // connections' own.
    static PlainIoPool* shared();
    static PlainIoPool* connections();
    // The io_context for one more connection socket; null without a pool.
    static asio::io_context* nextForConnection();
    // How many threads each of the process's pools starts on this machine (0: none).
    static std::size_t defaultSize();

    explicit PlainIoPool(std::size_t threads);
    ~PlainIoPool();
    PlainIoPool(const PlainIoPool&) = delete;
    PlainIoPool& operator=(const PlainIoPool&) = delete;

    // The io_context for one more socket, in turn.
    asio::io_context& next();
    std::size_t size() const { return contexts_.size(); }

private:
    // A pool of defaultSize() threads, never destroyed; null for none.
    static PlainIoPool* makeDefault();
    // A worker's loop: the handlers of its io_context until it stops.
    static void run(asio::io_context& io);
    struct Worker {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> contexts_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tandem::tunnel
