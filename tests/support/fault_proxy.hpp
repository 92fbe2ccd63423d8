#pragma once

// A TCP proxy on 127.0.0.1 in front of a test's server that misbehaves on demand, as servers do
// in the field: it answers every request with 503, stalls (holds each connection without a word
// until the stall ends, then carries it on), or is down for a restart (each connection closed as
// soon as it is made). Each connection meets the mode of the moment it is made; a stalled one
// meets the mode the stall ends in. Linux only, like the servers it stands in front of.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace orv::testing {

enum class ProxyMode { Pass, Answer503, Stall, Down };

class FaultProxy {
  public:
    explicit FaultProxy(std::uint16_t upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0) {
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~FaultProxy() {
        stopping_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::lock_guard lock(mutex_);
        for (std::thread& connection : connections_) {
            connection.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    void set(ProxyMode mode) { mode_ = mode; }
    ProxyMode mode() const { return mode_; }
    // Connections met by each kind of fault so far.
    std::size_t faults() const { return faults_; }

  private:
    static constexpr int kTick = 20;  // ms between looks at the mode and the stop

    void accept_all() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, kTick) <= 0) {
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client) {
        ProxyMode mode = mode_;
        if (mode == ProxyMode::Stall) {
            ++faults_;
        }
        while (mode == ProxyMode::Stall && !stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTick));
            mode = mode_;
        }
        if (mode == ProxyMode::Down || stopping_) {
            faults_ += mode == ProxyMode::Down ? 1 : 0;
            ::close(client);
            return;
        }
        if (mode == ProxyMode::Answer503) {
            ++faults_;
            read_request_head(client);
            const std::string answer =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n";
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
            return;
        }
        Socket server;
        const sockaddr_in address = loopback(upstream_);
        if (server.fd < 0 || ::connect(server.fd, reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) != 0) {
            ::close(client);
            return;
        }
        pump(client, server.fd);
        ::close(client);
    }

    // Reads what the client sent until the end of its request's head (or a pause), so that the
    // answer is not met by a reset of unread data.
    void read_request_head(int client) {
        std::string head;
        std::array<char, 4096> buffer{};
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 200) <= 0) {
                return;
            }
            const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                return;
            }
            head.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    // Both ways until either side closes (or the proxy stops).
    void pump(int client, int server) {
        std::array<char, 16384> buffer{};
        while (!stopping_) {
            std::array<pollfd, 2> sides = {pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
            if (::poll(sides.data(), sides.size(), kTick) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < sides.size(); ++i) {
                if (sides[i].revents == 0) {
                    continue;
                }
                const int from = sides[i].fd;
                const int to = from == client ? server : client;
                const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    return;
                }
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t put = ::send(to, buffer.data() + sent,
                                               static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                    if (put <= 0) {
                        return;
                    }
                    sent += put;
                }
            }
        }
    }

    std::uint16_t upstream_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<ProxyMode> mode_{ProxyMode::Pass};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> faults_{0};
    std::mutex mutex_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace orv::testing
