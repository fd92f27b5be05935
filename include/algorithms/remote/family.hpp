#pragma once

// The remote family as the catalogue sees it (common/family.hpp). The REST and gRPC clients of
// remote models.

#include "algorithms/remote/grpc_client.hpp"
#include "algorithms/remote/restapiclient.hpp"
#include "common/family.hpp"

namespace ko::families {

struct remote {
    using model_classes = ko::persist::class_list<RestAPIClient, GRPCClient>;
    static std::unique_ptr<Model> build_rest(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_grpc(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"RestAPIClient", config::ModelConfig::kRestApiClientConfig, &build_rest},
        {"GRPCClient", config::ModelConfig::kGrpcClientConfig, &build_grpc},
    };
};

}  // namespace ko::families
