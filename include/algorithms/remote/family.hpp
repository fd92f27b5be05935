#pragma once

// The remote family as the catalogue sees it (common/family.hpp). The REST and gRPC clients of
// remote models.

#include "algorithms/remote/grpc_client.hpp"
#include "algorithms/remote/restapiclient.hpp"
#include "common/family.hpp"

namespace ko::families {

struct remote {
    using model_classes = ko::persist::class_list<RestAPIClient, GRPCClient>;
    static constexpr std::string_view model_rows[] = {"RestAPIClient", "GRPCClient"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kRestApiClientConfig, config::ModelConfig::kGrpcClientConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
