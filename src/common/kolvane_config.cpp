#include "common/kolvane_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>

ConfigError::ConfigError(const std::string& variable_name)
    : std::runtime_error("Missing environment variable: " + variable_name) {}

ConfigError::ConfigError(const std::string& variable_name, const std::string& problem)
    : std::runtime_error("Invalid environment variable: " + variable_name + " " + problem) {}

std::optional<std::string> ko::environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

std::string required(const char* name) {
    std::optional<std::string> value = ko::environment_variable(name);
    if (!value) throw ConfigError(name);
    return *std::move(value);
}

// The value `text` of the variable `name`: true or false, in any case;
// anything else is refused rather than read as false (a misspelt "ture" must
// not quietly turn TLS off).
bool flag(const char* name, const std::string& text) {
    const auto is = [&](std::string_view word) {
        // ASCII case folding, whatever the process's locale.
        return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    };
    if (is("true")) return true;
    if (is("false")) return false;
    throw ConfigError(name, "must be true or false");
}

boost::urls::url required_url(const char* name) {
    const std::string text = required(name);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) throw std::runtime_error(std::string(name) + " is not a valid URL");
    return boost::urls::url(*parsed);
}

}  // namespace

KolvaneConfig::KolvaneConfig() {
    // The read order decides which variable a ConfigError names when several
    // are missing.
    app_dir = required("KOLVANE_APP_DIR");
    kafka_host = required("KAFKA_HOST");
    schema_registry_host = required("KAFKA_SCHEMA_REGISTRY_HOST");
    data_dir = required("KOLVANE_DATA_DIR");
    default_bert_model = required("KOLVANE_DEFAULT_BERT_MODEL");
    protobuf_inc_dir = required("PROTOBUF_INC_DIR");
    gcloud_inc_dir = required("GCLOUD_INC_DIR");
    s3_endpoint = required("S3_ENDPOINT");
    s3_use_ssl = flag("S3_USE_SSL", required("S3_USE_SSL"));
    s3_access_key_id = required("S3_ACCESS_KEY_ID");
    s3_secret_access_key = required("S3_SECRET_ACCESS_KEY");
    risingwave_url = required_url("RISINGWAVE_DSN");
    postgres_url = required_url("POSTGRES_DSN");
}

KolvaneConfig& KolvaneConfig::get_instance() {
    // A function-local static gives exactly the lifecycle we want: built once,
    // concurrent first callers wait, a throwing build is retried on the next
    // call, and destruction is registered at exit only after success.
    static KolvaneConfig instance;
    return instance;
}
