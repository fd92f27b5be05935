#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/url/url.hpp>

// A required environment variable is not set, or holds a value it cannot take.
class ConfigError : public std::runtime_error {
public:
    // "Missing environment variable: NAME".
    explicit ConfigError(const std::string& variable_name);
    // "Invalid environment variable: NAME " followed by `problem`.
    ConfigError(const std::string& variable_name, const std::string& problem);
};

namespace ko {

// The engine's one reader of the process's environment: the value of the
// variable `name`, empty when it is not set. The settings below and the
// engine-thread count (common/engine_threads.hpp) read through it.
std::optional<std::string> environment_variable(const char* name);

}  // namespace ko

// Process-wide settings, read from the environment once, on first use. Nothing
// reads the environment before that, so models that need none of these run
// without any of the variables set.
class KolvaneConfig {
public:
    std::string app_dir;
    std::string kafka_host;
    std::string schema_registry_host;
    boost::urls::url risingwave_url;
    boost::urls::url postgres_url;
    std::string data_dir;
    std::string protobuf_inc_dir;
    std::string gcloud_inc_dir;
    std::string default_bert_model;
    std::string s3_endpoint;
    bool s3_use_ssl = false;
    std::string s3_access_key_id;
    std::string s3_secret_access_key;

    // The instance, built on the first call. A failed build leaves no instance,
    // and the next call tries again with the environment as it is then.
    static KolvaneConfig& get_instance();

    // Reads every variable now; throws ConfigError for the first one missing,
    // or for an S3_USE_SSL other than true or false (in any case).
    // Engine code goes through get_instance().
    KolvaneConfig();
};
