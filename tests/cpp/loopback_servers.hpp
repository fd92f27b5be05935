/*
 * Runs an HTTP and a gRPC server inside the test process, so that client code talks over a real
 * socket. A test builds a server, gives url() or target() to the client, sets the replies, makes
 * its calls and then reads back what arrived. Requests are handled on other threads than the
 * test's, so the replies, handlers and recordings are shared under each object's mutex, and
 * readers get copies. Replies may be changed while the server runs.
 */
#pragma once

// Real servers on 127.0.0.1 for the remote clients' tests, each on a port the
// system picks, stopped when the object goes.
//   LoopbackHttp: answers each POST with the next queued (status, body) reply,
//     or with the fallback reply once the queue is empty; keeps every body it
//     received.
//   LoopbackGrpc: an ml_service.MLService whose handlers the test sets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "input.pb.h"
#include "ml_service.grpc.pb.h"
#include "output.pb.h"

namespace ko::testing {

// A socket listening on 127.0.0.1 at a port the system picks; `port` is set
// to it. Throws when nothing can listen there.
inline int listen_on_loopback(int& port, int backlog = 4) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Zeroed, so sin_port stays 0, which asks the system for a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // The port is known only after bind, so it is read back from the socket, in network byte
    // order.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The caller owns the descriptor and has to close it.
    return listener;
}

class LoopbackHttp {
public:
    // The defaults are also the first fallback: a test that sets nothing gets 200 with an empty
    // JSON object.
    struct Reply {
        int status = 200;
        std::string body = "{}";
    };

    LoopbackHttp() {
        listener_ = listen_on_loopback(port_, 16);
        // The socket listens before the thread starts, so a client may connect as soon as the
        // constructor returns; the connection waits in the backlog until accept takes it.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        // Set before the shutdown wakes accept: serve() then sees the flag when accept fails and
        // returns, which lets the join finish.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // The path is only for the client's benefit; handle() looks at neither the method nor the
    // path.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/predict"; }
    void queue(int status, std::string body) {
        std::lock_guard lock(mutex_);
        replies_.push_back({status, std::move(body)});
    }
    void fallback(int status, std::string body) {
        std::lock_guard lock(mutex_);
        fallback_ = {status, std::move(body)};
    }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    // Connections are served one at a time on one thread, so queued replies go out in the order in
    // which complete requests are read.
    void serve() {
        while (!stopping_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                if (stopping_) return;
                continue;
            }
            handle(connection);
            ::close(connection);
        }
    }

    // One request per connection: the headers, then Content-Length bytes.
    void handle(int connection) {
        std::string data;
        char chunk[4096];
        std::size_t header_end = std::string::npos;
        std::size_t wanted = 0;
        // Reads until the blank line and the whole body are in. With 100 bytes of headers and
        // Content-Length: 20 the loop ends at 124 bytes, the 4 being the blank line's characters.
        // Without that header, wanted stays 0 and the body is taken as empty.
        for (;;) {
            if (header_end == std::string::npos) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    // Header names are case-insensitive. Lowering keeps every position, so the
                    // index also fits the original data; 15 is the length of "content-length:",
                    // and stoul skips the space after it.
                    const std::size_t at = lower(data.substr(0, header_end)).find("content-length:");
                    if (at != std::string::npos) wanted = std::stoul(data.substr(at + 15));
                }
            }
            if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) break;
            const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            // A client that leaves early is not recorded and uses up no queued reply.
            if (got <= 0) return;
            data.append(chunk, static_cast<std::size_t>(got));
        }
        Reply reply;
        {
            // The body is stored before the reply is sent, so a test that has its answer finds the
            // request in bodies(). The lock ends before sending, which keeps a slow client from
            // blocking the test.
            std::lock_guard lock(mutex_);
            bodies_.push_back(data.substr(header_end + 4, wanted));
            if (replies_.empty()) {
                reply = fallback_;
            } else {
                reply = replies_.front();
                replies_.pop_front();
            }
        }
        const std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < text.size()) {
            // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the serving thread reads it without the mutex.
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::deque<Reply> replies_;
    Reply fallback_;
    std::vector<std::string> bodies_;
    std::thread thread_;
};

class LoopbackGrpc final : public ml_service::MLService::Service {
public:
    using LearnHandler = std::function<grpc::Status(const input::Input&)>;
    using PredictHandler = std::function<grpc::Status(const input::Input&, output::Output&)>;

    LoopbackGrpc() {
        grpc::ServerBuilder builder;
        // BuildAndStart fills in port_, so it is checked only after that call; 0 means that
        // nothing was bound.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) throw std::runtime_error("cannot start a gRPC server on 127.0.0.1");
    }
    // The deadline is now, so pending calls are cancelled, not waited for. Shutting down here ends
    // them while the mutex and handlers still exist; as members these are destroyed before
    // server_.
    ~LoopbackGrpc() override { server_->Shutdown(std::chrono::system_clock::now()); }

    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    void on_learn(LearnHandler h) {
        std::lock_guard lock(mutex_);
        learn_ = std::move(h);
    }
    void on_predict(PredictHandler h) {
        std::lock_guard lock(mutex_);
        predict_ = std::move(h);
    }
    std::vector<input::Input> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The handler runs with mutex_ held, so calls are handled one by one, and a handler must not
    // call requests(), on_learn() or on_predict() on this object: the mutex is not recursive.
    // Without a handler the call succeeds.
    grpc::Status Learn(grpc::ServerContext*, const input::Input* request, ml_service::Empty*) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        return learn_ ? learn_(*request) : grpc::Status::OK;
    }
    grpc::Status Predict(grpc::ServerContext*, const input::Input* request, output::Output* reply) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        // Without a handler the client gets OK and an output with nothing set.
        return predict_ ? predict_(*request, *reply) : grpc::Status::OK;
    }

private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    mutable std::mutex mutex_;
    LearnHandler learn_;
    PredictHandler predict_;
    std::vector<input::Input> requests_;
};

}  // namespace ko::testing
