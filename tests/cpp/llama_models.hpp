#pragma once

// The tiny gguf models of the llama.cpp tests, written once per test process
// by tests/tools/tiny_gguf.py into a fresh data directory, and the runtime
// configuration pointed at it. The engines read KOLVANE_DATA_DIR through
// the process-wide configuration, which reads the environment once, so the
// directory is made before anything asks for it (see the global test
// environment in llama_test.cpp) and stays for the whole process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#ifndef KOLVANE_TEST_TOOLS_DIR
#error "the tests need KOLVANE_TEST_TOOLS_DIR"
#endif

namespace ko::testing {

inline const std::string& llama_data_dir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kolvane-llama-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
        const std::string command = "python3 " KOLVANE_TEST_TOOLS_DIR "/tiny_gguf.py set " + pattern + "/models";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("writing the tiny models failed (is the gguf package installed?): " + command);
        // Every variable the runtime configuration requires; only the data
        // directory matters here.
        setenv("KOLVANE_DATA_DIR", pattern.c_str(), 1);
        for (const char* name : {"KOLVANE_APP_DIR", "KAFKA_HOST", "KAFKA_SCHEMA_REGISTRY_HOST",
                                 "KOLVANE_DEFAULT_BERT_MODEL", "PROTOBUF_INC_DIR", "GCLOUD_INC_DIR", "S3_ENDPOINT",
                                 "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY"})
            setenv(name, "unused", 0);
        setenv("S3_USE_SSL", "false", 0);
        setenv("RISINGWAVE_DSN", "postgres://unused@127.0.0.1:1/unused", 0);
        setenv("POSTGRES_DSN", "postgres://unused@127.0.0.1:1/unused", 0);
        return pattern;
    }();
    return dir;
}

class LlamaModelsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { (void)llama_data_dir(); }
    void TearDown() override { std::filesystem::remove_all(llama_data_dir()); }
};

}  // namespace ko::testing
