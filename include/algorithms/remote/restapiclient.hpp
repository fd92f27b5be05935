#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/model.hpp"

typedef void CURL;

// A model that answers each prediction by asking a remote model server: the
// record goes out as one JSON object in an HTTP POST to `server_url`, and the
// server's reply, the JSON form of output.Output, becomes the result.
// Learning is not forwarded: learn_one does nothing.
//
// `max_retries` is the number of attempts per prediction; between failed
// attempts the client waits 2, 4, 8, ... seconds. An attempt succeeds when the
// transfer completes with response code 200. Both timeouts are in seconds and
// go to libcurl unchanged (0: libcurl's default connect phase, no transfer
// limit). A stop request of the host (Ctrl-C) ends a wait or a transfer within
// about a second, by throwing what the host's check throws.
//
// A reply that is not UTF-8 text, nests too deep or is not the JSON of
// output.Output fails the prediction with std::runtime_error.
class RestAPIClient : public ko::Persisted<RestAPIClient, Model> {
public:
    // The longest reply kept: an output's JSON is a few kilobytes, or a few
    // megabytes with long embeddings or texts. A transfer that goes past it
    // is stopped and the prediction fails with std::runtime_error, without
    // another attempt.
    static constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
    // The deepest nesting of arrays and objects a reply may have. An output's
    // JSON nests two levels (the object and its arrays); members the client
    // ignores may add a few. Parsing costs memory per open level, so deeper
    // replies are refused (std::runtime_error) before they are parsed.
    static constexpr int kMaxReplyNesting = 64;

    // For the loader: the handle comes from deserialize_hooks().
    RestAPIClient() = default;
    // Throws std::runtime_error "Failed to initialize CURL" when libcurl
    // gives no handle.
    RestAPIClient(const std::string& server_url, int max_retries, long connection_timeout, long max_request_time);

    // A new libcurl handle, replacing any earlier one (kept when this throws).
    void init();

    // The request body of a record: {"numeric":[...],"categ":[...],"text":[...],
    // "images":[...],"time_tick":N,"label":F,"key":"..."} without whitespace.
    // Throws std::runtime_error "illegal unicode character" for a text or
    // image that is not valid UTF-8.
    static std::string request_body(const input_data& record);

    // Up to max_retries POSTs of `body` to `url`; `response` holds the last
    // reply. Returns 0 after a 200 reply (or when max_retries < 1, having sent
    // nothing); else the libcurl code of the last failed transfer. A last
    // attempt that completed with another response code throws
    // std::runtime_error "HTTP error: status N".
    int performRequest(const std::string& url, const std::string& body, std::string& response);
    static std::size_t WriteCallback(void* data, std::size_t size, std::size_t count, std::string* out);

    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data&) override {}
    // The server decides what its predictions give.
    int32_t class_count() const override { return ko::kAnyClasses; }
    void deserialize_hooks() override { init(); }

    KO_PERSIST_CLASS(RestAPIClient, &RestAPIClient::server_url, &RestAPIClient::max_retries,
                     &RestAPIClient::connection_timeout, &RestAPIClient::max_request_time);

    std::string server_url;
    int32_t max_retries = 3;
    int64_t connection_timeout = 10;
    int64_t max_request_time = 30;

private:
    // The client's libcurl handle, released with it. A copy of the client has
    // a handle of its own.
    class Handle {
    public:
        Handle() = default;
        // A fresh handle: a libcurl handle serves one client, it is never shared.
        Handle(const Handle&) { renew(); }
        Handle& operator=(const Handle&) = delete;
        ~Handle();
        // Throws std::runtime_error "Failed to initialize CURL" when libcurl
        // gives no handle.
        void renew();
        // The handle of this process. In a fork's child the inherited one
        // holds the parent's open connections (and maybe a transfer the
        // parent is making): it is let go of, neither used nor closed, and a
        // fresh one made, so that parent and child never share a connection.
        CURL* get();

    private:
        CURL* curl_ = nullptr;
        std::uint64_t generation_ = 0;  // the fork generation curl_ was made in
    };
    Handle curl_handle;
};
