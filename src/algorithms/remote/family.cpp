/*
 * Builds the REST or gRPC client a model node's settings describe and hands it over as an owned
 * Model. Both pass address, retries, connection timeout and request time in that order.
 */
#include "algorithms/remote/family.hpp"

std::unique_ptr<Model> ko::families::remote::build_rest(const ko::factory::ModelNode& node) {
    const config::RestAPIClientConfig& c = node.settings().rest_api_client_config();
    return std::make_unique<RestAPIClient>(c.server_url(), c.max_retries(), c.connection_timeout(),
                                           c.max_request_time());
}

std::unique_ptr<Model> ko::families::remote::build_grpc(const ko::factory::ModelNode& node) {
    const config::GRPCClientConfig& c = node.settings().grpc_client_config();
    // The constructor opens the channel, so its exceptions leave through here.
    return std::make_unique<GRPCClient>(c.server_url(), c.max_retries(), c.connection_timeout(),
                                        c.max_request_time());
}
