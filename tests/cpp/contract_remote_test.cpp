// The contract checks (contract.hpp) over the remote-model clients.

#include "contract.hpp"

#include "algorithms/remote/grpc_client.hpp"
#include "algorithms/remote/restapiclient.hpp"
#include "loopback_servers.hpp"

namespace ko::testing {

// ---- remote clients -----------------------------------------------------------------------------

template <>
struct Sample<RestAPIClient> {
    static constexpr std::string_view name = "RestAPIClient";
    static constexpr const char* variants[] = {"one attempt", "three attempts, no time limits"};
    // Variant 0 makes one attempt with both limits at 5; variant 1 makes three attempts with both
    // limits at 0, which stands for no limit.
    static std::unique_ptr<RestAPIClient> make(std::size_t variant) {
        // The outer static runs the lambda once, so the reply is set up once and not on each make.
        // The inner static keeps the server alive until the program ends, so clients from
        // different checks can share its address.
        static LoopbackHttp& server = [] () -> LoopbackHttp& {
            static LoopbackHttp s;
            // The reply is the same for every request, so two copies of a client get equal
            // predictions in whatever order they ask.
            s.fallback(200, R"({"score": 0.25, "classProbabilities": [0.5, 0.5]})");
            return s;
        }();
        if (variant == 0) return std::make_unique<RestAPIClient>(server.url(), 1, 5, 5);
        return std::make_unique<RestAPIClient>(server.url(), 3, 0, 0);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 2;
    static constexpr const char* skip_refused = "the server decides which records it takes";
    static constexpr const char* skip_bad_states = "every stored setting is usable";
    static constexpr const char* skip_use_after_damage = "damaged settings name another server and other waits";
};

template <>
struct Sample<GRPCClient> {
    static constexpr std::string_view name = "GRPCClient";
    static constexpr const char* variants[] = {"one attempt", "three attempts"};
    static std::unique_ptr<GRPCClient> make(std::size_t variant) {
        // Built once and shared by both variants, like the HTTP server above; the handler is
        // installed before the first client learns the address.
        static LoopbackGrpc& server = [] () -> LoopbackGrpc& {
            static LoopbackGrpc s;
            s.on_predict([](const input::Input& request, output::Output& reply) {
                // The score depends on the request alone, so copies of a client agree, yet it
                // changes if the label or a value is lost on the way. For three_values(1), sent
                // whole, label 1 plus 3 values gives 4.
                reply.set_score(request.label() + static_cast<float>(request.numeric_size()));
                return grpc::Status::OK;
            });
            return s;
        }();
        // The variants differ only in the number of attempts, 1 or 3.
        return std::make_unique<GRPCClient>(server.target(), variant == 0 ? 1 : 3, 1000, 10000);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 2;
    static constexpr const char* skip_refused = "the server decides which records it takes";
    static constexpr const char* skip_bad_states = "every stored setting is usable";
    static constexpr const char* skip_use_after_damage = "damaged settings name another server and other waits";
};

namespace {

// Listing the clients here is what enters them in checked_classes, which
// ContractSamples.EveryRegisteredClassIsChecked compares with the registry.
KO_CONTRACT_CLASSES(Model, RestAPIClient, GRPCClient);

}  // namespace
}  // namespace ko::testing
