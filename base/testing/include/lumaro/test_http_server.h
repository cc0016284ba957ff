#pragma once
// A one-thread HTTP/1.0 server on 127.0.0.1 for download tests. Each path maps to a body, the
// Content-Length to announce, and how many bytes to send before closing (fewer than announced
// simulates a broken transfer) or before going silent. It answers "Range: bytes=N-" with a 206
// unless told to ignore ranges, and remembers the ranges asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::testing_support {

struct Served {
    std::string body;
    size_t announced_length = std::string::npos;  // npos: body.size()
    size_t send_bytes = std::string::npos;        // npos: all of it
    bool announce_length = true;                  // false: no Content-Length, the close ends the body
    bool honour_range = true;                     // false: a range request gets the whole body (200)
    bool hang = false;  // after send_bytes (all of them: none), send nothing more until the client leaves
};

class TestHttpServer {
public:
    TestHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    void set(const std::string& path, Served served) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(served);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    // The "Range:" values of the requests so far, "" for a request without one.
    std::vector<std::string> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++requests_;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        std::string range;
        if (const auto at = request.find("\r\nRange: bytes="); at != std::string::npos) {
            const auto from = at + 15;
            range = request.substr(from, request.find("\r\n", from) - from);
        }
        Served served;
        bool found;
        {
            std::lock_guard lock(mutex_);
            ranges_.push_back(range);
            const auto it = files_.find(path);
            found = it != files_.end();
            if (found) served = it->second;
        }
        if (!found) {
            send_all(client, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (served.hang && served.send_bytes == 0) {
            wait_for_close(client);
            return;
        }
        size_t first = 0;
        std::string status = "200 OK";
        std::string extra;
        if (!range.empty() && served.honour_range) {
            first = std::stoul(range);
            if (first >= served.body.size()) {
                send_all(client, "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            status = "206 Partial Content";
            extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(served.body.size() - 1) +
                    "/" + std::to_string(served.body.size()) + "\r\n";
        }
        const size_t full = served.announced_length == std::string::npos ? served.body.size() : served.announced_length;
        const size_t announced = full - first;
        send_all(client, served.announce_length ? "HTTP/1.0 " + status + "\r\n" + extra +
                                                      "Content-Length: " + std::to_string(announced) + "\r\n\r\n"
                                                : "HTTP/1.0 " + status + "\r\n" + extra + "\r\n");
        send_all(client, served.body.substr(first, served.send_bytes));
        if (served.hang) wait_for_close(client);
    }

    // Holds the connection open and silent until the client closes it or the server stops.
    void wait_for_close(int client) {
        char buffer[256];
        while (!stop_) {
            pollfd fd{client, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) return;
        }
    }

    static void send_all(int client, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Served> files_;
    std::vector<std::string> ranges_;
};

}  // namespace lumaro::testing_support
