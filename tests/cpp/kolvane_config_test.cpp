#include "common/kolvane_config.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// In the order the configuration reads them.
const std::vector<std::string> kVariables = {
    "KOLVANE_APP_DIR",  "KAFKA_HOST",     "KAFKA_SCHEMA_REGISTRY_HOST", "KOLVANE_DATA_DIR",
    "KOLVANE_DEFAULT_BERT_MODEL", "PROTOBUF_INC_DIR", "GCLOUD_INC_DIR", "S3_ENDPOINT",
    "S3_USE_SSL",       "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY", "RISINGWAVE_DSN",
    "POSTGRES_DSN",
};

void set(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void unset(const std::string& name) { unsetenv(name.c_str()); }

void set_all_valid() {
    for (const auto& name : kVariables) set(name, "value of " + name);
    set("S3_USE_SSL", "true");
    set("RISINGWAVE_DSN", "postgresql://root@risingwave:4566/dev");
    set("POSTGRES_DSN", "postgresql://kolvane:secret@db.local:5433/kolvane?sslmode=disable");
}

std::string construction_error() {
    try {
        KolvaneConfig config;
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

class KolvaneConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& name : kVariables) unset(name);
    }
    void TearDown() override {
        for (const auto& name : kVariables) unset(name);
    }
};

TEST_F(KolvaneConfigTest, CopiesEveryVariableUnchangedAndParsesTheUrls) {
    set_all_valid();
    set("KOLVANE_DATA_DIR", "  /data/Kolvane  ");  // no trimming, no case folding
    set("GCLOUD_INC_DIR", "");                      // set to empty counts as set

    KolvaneConfig config;
    EXPECT_EQ(config.app_dir, "value of KOLVANE_APP_DIR");
    EXPECT_EQ(config.kafka_host, "value of KAFKA_HOST");
    EXPECT_EQ(config.schema_registry_host, "value of KAFKA_SCHEMA_REGISTRY_HOST");
    EXPECT_EQ(config.data_dir, "  /data/Kolvane  ");
    EXPECT_EQ(config.default_bert_model, "value of KOLVANE_DEFAULT_BERT_MODEL");
    EXPECT_EQ(config.protobuf_inc_dir, "value of PROTOBUF_INC_DIR");
    EXPECT_EQ(config.gcloud_inc_dir, "");
    EXPECT_EQ(config.s3_endpoint, "value of S3_ENDPOINT");
    EXPECT_TRUE(config.s3_use_ssl);
    EXPECT_EQ(config.s3_access_key_id, "value of S3_ACCESS_KEY_ID");
    EXPECT_EQ(config.s3_secret_access_key, "value of S3_SECRET_ACCESS_KEY");

    EXPECT_EQ(config.risingwave_url.buffer(), "postgresql://root@risingwave:4566/dev");
    EXPECT_EQ(config.postgres_url.scheme(), "postgresql");
    EXPECT_EQ(config.postgres_url.user(), "kolvane");
    EXPECT_EQ(config.postgres_url.password(), "secret");
    EXPECT_EQ(config.postgres_url.host(), "db.local");
    EXPECT_EQ(config.postgres_url.port_number(), 5433);
    EXPECT_EQ(config.postgres_url.path(), "/kolvane");
    EXPECT_EQ(config.postgres_url.query(), "sslmode=disable");
}

// true or false in any case; anything else is a configuration error naming
// the variable, not a quiet "false".
TEST_F(KolvaneConfigTest, UseSslIsTrueOrFalseInAnyCase) {
    const struct {
        const char* value;
        bool expected;
    } taken[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},
                 {"false", false}, {"FALSE", false}, {"False", false}};
    set_all_valid();
    for (const auto& c : taken) {
        set("S3_USE_SSL", c.value);
        EXPECT_EQ(KolvaneConfig().s3_use_ssl, c.expected) << "S3_USE_SSL=\"" << c.value << "\"";
    }
    for (const char* value : {"1", "0", "yes", "no", "on", "trueX", "true ", " true", "tru", "", "falsey"}) {
        set("S3_USE_SSL", value);
        try {
            KolvaneConfig config;
            ADD_FAILURE() << "taken: S3_USE_SSL=\"" << value << "\"";
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), "Invalid environment variable: S3_USE_SSL must be true or false") << value;
        }
    }
}

TEST_F(KolvaneConfigTest, MissingVariableIsNamedAsAConfigError) {
    for (const auto& name : kVariables) {
        set_all_valid();
        unset(name);
        try {
            KolvaneConfig config;
            ADD_FAILURE() << "no error with " << name << " unset";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "Missing environment variable: " + name);
        }
    }
}

TEST_F(KolvaneConfigTest, FirstMissingVariableInReadOrderWins) {
    const struct {
        std::vector<std::string> unset;
        std::string error;
    } cases[] = {
        {{"KAFKA_HOST", "S3_ENDPOINT"}, "Missing environment variable: KAFKA_HOST"},
        {{"POSTGRES_DSN", "S3_USE_SSL"}, "Missing environment variable: S3_USE_SSL"},
        {kVariables, "Missing environment variable: KOLVANE_APP_DIR"},
    };
    for (const auto& c : cases) {
        set_all_valid();
        for (const auto& name : c.unset) unset(name);
        EXPECT_EQ(construction_error(), c.error);
    }
}

TEST_F(KolvaneConfigTest, UnparsableDatabaseUrl) {
    const struct {
        const char* risingwave;
        const char* postgres;  // nullptr: unset
        std::string error;
    } cases[] = {
        // the RisingWave URL is checked before POSTGRES_DSN is read
        {"risingwave/dev", nullptr, "RISINGWAVE_DSN is not a valid URL"},
        {"", "postgresql://db/kolvane", "RISINGWAVE_DSN is not a valid URL"},
        {"postgresql://rw/dev", "//db.local:5432/kolvane", "POSTGRES_DSN is not a valid URL"},
        {"postgresql://rw/dev", "", "POSTGRES_DSN is not a valid URL"},
        {"postgresql://rw/dev", nullptr, "Missing environment variable: POSTGRES_DSN"},
    };
    for (const auto& c : cases) {
        set_all_valid();
        set("RISINGWAVE_DSN", c.risingwave);
        if (c.postgres) set("POSTGRES_DSN", c.postgres);
        else unset("POSTGRES_DSN");
        EXPECT_EQ(construction_error(), c.error) << c.risingwave;
    }
}

// The process-wide instance can be built only once per process, so its whole
// life is walked through in one test.
TEST_F(KolvaneConfigTest, InstanceIsRetriedAfterFailureAndFixedOnceBuilt) {
    try {
        KolvaneConfig::get_instance();
        FAIL() << "built without any variable set";
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "Missing environment variable: KOLVANE_APP_DIR");
    }

    set_all_valid();
    set("RISINGWAVE_DSN", "not a url");
    EXPECT_THROW(KolvaneConfig::get_instance(), std::runtime_error);

    set("RISINGWAVE_DSN", "postgresql://root@risingwave:4566/dev");
    KolvaneConfig& instance = KolvaneConfig::get_instance();
    EXPECT_EQ(instance.data_dir, "value of KOLVANE_DATA_DIR");

    // Values are read once: later changes, even removals, are not seen.
    set("KOLVANE_DATA_DIR", "/elsewhere");
    unset("KOLVANE_APP_DIR");
    KolvaneConfig& again = KolvaneConfig::get_instance();
    EXPECT_EQ(&again, &instance);
    EXPECT_EQ(again.data_dir, "value of KOLVANE_DATA_DIR");
}

}  // namespace
