/*
 * Parses protobuf text into config messages; text that does not parse marks the running test
 * failed and is printed, but the helper still returns.
 */
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "config.pb.h"

// Configurations written as protobuf text, as the factory tests state them.
namespace ko::testing {

inline config::InputConfig layout(const std::string& text) {
    config::InputConfig input;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &input)) << text;
    return input;
}

inline std::vector<config::ModelConfig> model_list(const std::string& text) {
    config::ModelConfigList list;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &list)) << text;
    // Copies the entries in order, because the list that owns them ends here.
    return {list.model_configs().begin(), list.model_configs().end()};
}

}  // namespace ko::testing
