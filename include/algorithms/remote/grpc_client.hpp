#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/model.hpp"
#include "input.pb.h"

// A model whose learning and prediction happen on a remote model server
// implementing ml_service.MLService: learn_one calls Learn, predict_one calls
// Predict, each a blocking unary call with a deadline of `max_request_time`
// milliseconds per attempt. While the server is UNAVAILABLE the call is tried
// again, up to `max_retries` attempts in all, after waits of 100, 200, 400, ...
// ms; any other status ends the call. A final status other than OK throws
// std::runtime_error "RPC failed: " and gRPC's message; so does a reply whose
// key or text_output is not UTF-8 text ("RPC failed: a string of the reply is
// not UTF-8 text"). At least one attempt
// is made even when max_retries is below 1. A stop request of the host
// (Ctrl-C) ends a wait between attempts at once, by throwing what the host's
// check throws.
//
// `connection_timeout` (ms) caps the channel's reconnect back-off. Nothing is
// sent while building: a server that is down shows up in the first call.
class GRPCClient : public ko::Persisted<GRPCClient, Model> {
public:
    static constexpr std::uint32_t persist_type_tag = 1;

    // For the loader: the stub comes from deserialize_hooks().
    GRPCClient();
    GRPCClient(const std::string& server_url, int max_retries, int connection_timeout, int max_request_time);
    // The settings, with a channel of its own (Link).
    GRPCClient(const GRPCClient& other);
    ~GRPCClient() override;

    // A new channel to server_url and a stub over it, replacing any earlier one.
    void init();
    // The request of a record: categorical values keep their low 32 bits;
    // time_tick and label are always set, the key only when not empty.
    static void convertInputDataToRequest(const input_data& record, input::Input& request);

    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data& record) override;
    // The server decides what its predictions give.
    int32_t class_count() const override { return ko::kAnyClasses; }
    void deserialize_hooks() override { init(); }

    KO_PERSIST_CLASS(GRPCClient, &GRPCClient::server_url, &GRPCClient::max_retries, &GRPCClient::connection_timeout,
                     &GRPCClient::max_request_time);

    std::string server_url;
    int32_t max_retries = 3;
    int32_t connection_timeout = 10000;
    int32_t max_request_time = 30000;

private:
    // The channel and the stub over it, defined with the calls in
    // grpc_client.cpp: only that file sees gRPC's headers.
    struct Connection;
    // The client's connection, which knows the server it was opened to.
    class Link {
    public:
        Link();
        // A channel of its own to the same server: a copy shares no channel with its source.
        Link(const Link& other);
        Link& operator=(const Link&) = delete;
        ~Link();
        // Opens a new channel, replacing any earlier one (throws as below).
        void open(const std::string& server_url, int32_t connection_timeout);
        // The connection. In the child of a fork of a process that had
        // opened a gRPC channel, opening or using one throws
        // std::runtime_error "GRPCClient cannot be used in the child of a
        // fork: gRPC was started before the fork": gRPC does not work there, and the parent's connections
        // would be disturbed. An inherited channel is never closed there.
        Connection* operator->();

    private:
        // Lets go of a channel inherited from the parent without closing it.
        void drop_inherited();

        std::unique_ptr<Connection> connection_;
    };
    Link connection;
};
