#include "algorithms/remote/grpc_client.hpp"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "common/fork_generation.hpp"
#include "pause.hpp"
#include "utf8.hpp"
#include "ml_service.grpc.pb.h"
#include "python_host/unlocked_wait.hpp"

struct GRPCClient::Connection {
    std::string server_url;
    int32_t connection_timeout = 0;
    std::uint64_t generation = 0;  // the fork generation the channel was opened in
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<ml_service::MLService::Stub> stub;
    // Predict, called for the bytes of its reply (read_reply below).
    std::unique_ptr<grpc::internal::RpcMethod> predict;
};

GRPCClient::Link::Link() = default;

GRPCClient::Link::Link(const Link& other) {
    if (other.connection_) open(other.connection_->server_url, other.connection_->connection_timeout);
}

GRPCClient::Link::~Link() { drop_inherited(); }

namespace {

// The path of the service's Predict method, as the stub calls it.
const char* predict_path() {
    static const std::string path = "/" + std::string(ml_service::MLService::service_full_name()) + "/Predict";
    return path.c_str();
}

// The fork generation in which this process line first opened a channel; -1
// before that.
std::atomic<int64_t> started_in{-1};

// gRPC's own threads (its timers, resolvers and pollers) are not in a fork's
// child, and its poller shares the parent's event set: a gRPC started before
// the fork waits for ever in the child and takes the parent's events.
void require_usable_grpc() {
    const auto generation = static_cast<int64_t>(ko::fork_generation());
    int64_t started = -1;
    if (started_in.compare_exchange_strong(started, generation) || started == generation) return;
    throw std::runtime_error("GRPCClient cannot be used in the child of a fork: gRPC was started before the fork");
}

}  // namespace

void GRPCClient::Link::drop_inherited() {
    // Closing the channel from here could end the parent's connection.
    if (connection_ && connection_->generation != ko::fork_generation()) (void)connection_.release();
}

GRPCClient::Connection* GRPCClient::Link::operator->() {
    require_usable_grpc();
    return connection_.get();
}

void GRPCClient::Link::open(const std::string& server_url, int32_t connection_timeout) {
    require_usable_grpc();
    grpc::ChannelArguments arguments;
    arguments.SetInt("grpc.max_reconnect_backoff_ms", connection_timeout);
    auto fresh = std::make_unique<Connection>();
    fresh->server_url = server_url;
    fresh->connection_timeout = connection_timeout;
    fresh->generation = ko::fork_generation();
    fresh->channel = grpc::CreateCustomChannel(server_url, grpc::InsecureChannelCredentials(), arguments);
    fresh->stub = ml_service::MLService::NewStub(fresh->channel);
    fresh->predict = std::make_unique<grpc::internal::RpcMethod>(
        predict_path(), grpc::internal::RpcMethod::NORMAL_RPC, fresh->channel);
    drop_inherited();
    connection_ = std::move(fresh);
}

GRPCClient::GRPCClient() = default;

GRPCClient::~GRPCClient() = default;

GRPCClient::GRPCClient(const std::string& server_url_, int max_retries_, int connection_timeout_,
                       int max_request_time_)
    : server_url(server_url_),
      max_retries(max_retries_),
      connection_timeout(connection_timeout_),
      max_request_time(max_request_time_) {
    init();
}

// Defined here, where the connection's type is complete.
GRPCClient::GRPCClient(const GRPCClient& other) = default;

void GRPCClient::init() { connection.open(server_url, connection_timeout); }

void GRPCClient::convertInputDataToRequest(const input_data& record, input::Input& request) {
    for (float v : record.numeric) request.add_numeric(v);
    for (int64_t v : record.categ) request.add_categ(static_cast<int32_t>(static_cast<uint32_t>(v)));
    for (const std::string& t : record.text) request.add_text(t);
    for (const std::string& i : record.images) request.add_images(i);
    request.set_time_tick(record.time_tick);
    request.set_label(record.label);
    if (!record.key.empty()) request.set_key(record.key);
}

namespace {

// Attempts of one call: again while the server is UNAVAILABLE, after waits of
// 100, 200, 400, ... ms, up to `attempts` in all (at least one).
// The calls and the pauses between them run without the interpreter lock (a
// Python server in this process can answer, other Python threads go on), so
// `call` must touch no Python object. A pause ends soon after Ctrl-C.
template <class Call>
void call_with_retries(int32_t attempts, int32_t deadline_ms, Call call) {
    if (attempts < 1) attempts = 1;
    grpc::Status status;
    for (int32_t i = 0; i < attempts; ++i) {
        {
            ko::python::UnlockedWait unlocked;
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
            status = call(context);
        }
        if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
        if (i + 1 < attempts) ko::remote::pause(std::chrono::milliseconds(100LL << std::min(i, 40)));
    }
    if (!status.ok()) throw std::runtime_error("RPC failed: " + status.error_message());
}

// A Predict reply, from its bytes. Its strings reach Python as str, which
// holds text only, so a string field whose bytes are not UTF-8 is refused;
// they are looked at before the message's own parser sees them, which would
// write an error line on standard error for each such field.
output::Output read_reply(const grpc::ByteBuffer& raw) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!raw.Dump(&slices).ok()) throw std::runtime_error("RPC failed: the reply could not be read");
    for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    google::protobuf::UnknownFieldSet fields;
    output::Output reply;
    if (!fields.ParseFromString(bytes)) throw std::runtime_error("RPC failed: the reply is not an Output message");
    const google::protobuf::Descriptor* const message = output::Output::descriptor();
    for (int i = 0; i < fields.field_count(); ++i) {
        const google::protobuf::UnknownField& field = fields.field(i);
        if (field.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        const google::protobuf::FieldDescriptor* const known = message->FindFieldByNumber(field.number());
        if (known != nullptr && known->type() == google::protobuf::FieldDescriptor::TYPE_STRING &&
            !ko::remote::is_utf8(field.length_delimited()))
            throw std::runtime_error("RPC failed: a string of the reply is not UTF-8 text");
    }
    if (!reply.ParseFromString(bytes)) throw std::runtime_error("RPC failed: the reply is not an Output message");
    return reply;
}

}  // namespace

void GRPCClient::predict_prechecked(const input_data& record, output::Output& result) {
    input::Input request;
    convertInputDataToRequest(record, request);
    // The reply's bytes are read into a message of their own and moved into
    // the result once the call is over, with the interpreter lock held again.
    grpc::ByteBuffer raw;
    call_with_retries(max_retries, max_request_time, [&](grpc::ClientContext& context) {
        raw.Clear();
        return grpc::internal::BlockingUnaryCall<input::Input, grpc::ByteBuffer, google::protobuf::MessageLite,
                                                 grpc::ByteBuffer>(connection->channel.get(), *connection->predict,
                                                                   &context, request, &raw);
    });
    result = read_reply(raw);
}

void GRPCClient::learn_prechecked(const input_data& record) {
    input::Input request;
    convertInputDataToRequest(record, request);
    call_with_retries(max_retries, max_request_time, [&](grpc::ClientContext& context) {
        ml_service::Empty reply;
        return connection->stub->Learn(&context, request, &reply);
    });
}
