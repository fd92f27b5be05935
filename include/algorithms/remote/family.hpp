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
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
