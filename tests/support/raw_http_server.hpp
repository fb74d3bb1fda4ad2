#pragma once
// RawHttpServer: a loopback HTTP server that answers every request with the
// same bytes, exactly as given, for answers no server library writes (a
// status line whose reason phrase holds control bytes). It listens on
// 127.0.0.1 at a free port from construction until destruction; one thread
// takes connections one at a time, reads the request head, writes the
// answer and closes the connection.
//
// Thread safety: answer() and request_count() from any thread; construct and
// destroy on one.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace norvik::testing {

class RawHttpServer {
public:
    explicit RawHttpServer(std::string answer = {}) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw std::runtime_error("no socket for the raw HTTP server");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("the raw HTTP server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawHttpServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The bytes every later request gets.
    void answer(std::string bytes) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(bytes);
    }
    std::size_t request_count() const { return requests_.load(); }

    // An answer with this status line ("HTTP/1.1 {status} {reason}"), a
    // plain-text body and "Connection: close".
    static std::string with_status(int status, const std::string& reason, const std::string& body = "no") {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // Short polls: the destructor's stop is seen within one.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            timeval limit{2, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            ++requests_;
            std::string bytes;
            {
                std::lock_guard lock(mutex_);
                bytes = answer_;
            }
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t put = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(connection, SHUT_RDWR);
            ::close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> requests_{0};
    mutable std::mutex mutex_;
    std::string answer_;
    std::thread thread_;
};

}  // namespace norvik::testing
