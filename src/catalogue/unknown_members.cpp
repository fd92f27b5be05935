// The members of configuration JSON that name no field: the parser refuses
// them by name, and this says which fields are near, or, for the settings of
// a model entry given under another key, which key its algorithm reads. The
// text is walked beside the messages' descriptors with a stack, not by
// recursion.
#include "catalogue/unknown_members.hpp"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/nearest_names.hpp"
#include "collected_rows.hpp"
#include "config.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Struct;
using google::protobuf::Value;

const FieldDescriptor* field_named(const Descriptor& message, const std::string& key) {
    for (int i = 0; i < message.field_count(); ++i) {
        const FieldDescriptor* field = message.field(i);
        if (field->name() == key || field->json_name() == key) return field;
    }
    return nullptr;
}

// The key of the settings that the entry's algorithm reads; empty for an
// algorithm no row answers, or one that reads none.
std::string settings_key(const Struct& entry) {
    const auto algorithm = entry.fields().find("algorithm");
    if (algorithm == entry.fields().end() || !algorithm->second.has_string_value()) return "";
    for (const auto& row : ko::catalogue::collect::kModelRows) {
        if (row.name != algorithm->second.string_value()) continue;
        const FieldDescriptor* own = config::ModelConfig::descriptor()->FindFieldByNumber(row.settings);
        return own ? own->json_name() : "";
    }
    return "";
}

bool looks_like_settings(std::string_view key) {
    constexpr std::string_view suffixes[] = {"Config", "config"};
    return std::any_of(std::begin(suffixes), std::end(suffixes), [&](std::string_view suffix) {
        return key.size() > suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
    });
}

std::string hint_for(const Struct& object, const Descriptor& message, const std::string& key) {
    const std::string prefix = "\"" + key + "\" is no field of " + message.name();
    if (&message == config::ModelConfig::descriptor() && looks_like_settings(key)) {
        const auto algorithm = object.fields().find("algorithm");
        if (const std::string own = settings_key(object); !own.empty())
            return "(" + prefix + ": " + algorithm->second.string_value() + " reads its settings from \"" + own +
                   "\")";
    }
    std::vector<std::string> names;
    for (int i = 0; i < message.field_count(); ++i) names.push_back(message.field(i)->json_name());
    const std::vector<std::string_view> views(names.begin(), names.end());
    const std::vector<std::string_view> near = ko::catalogue::nearest_names(key, views);
    if (!near.empty()) return "(" + prefix + ": did you mean " + ko::catalogue::quoted_names(near) + "?)";
    return "(" + prefix + ", which has " + ko::catalogue::quoted_names(views) + ")";
}

// A text full of unknown members gets words on the first few.
constexpr std::size_t kMostHints = 3;

// Messages whose JSON form is not an object of their fields.
bool walked(const Descriptor& message) { return message.file()->package() != "google.protobuf"; }

}  // namespace

std::string ko::catalogue::unknown_members_hint(const std::string& json, const Descriptor& root) {
    Value value;
    if (!google::protobuf::util::JsonStringToMessage(json, &value).ok()) return "";
    std::string out;
    std::size_t hints = 0;
    std::vector<std::pair<const Value*, const Descriptor*>> open{{&value, &root}};
    while (!open.empty() && hints < kMostHints) {
        const auto [at, message] = open.back();
        open.pop_back();
        if (!at->has_struct_value() || !walked(*message)) continue;
        const Struct& object = at->struct_value();
        // In the order of the names, the same every time; an object's own
        // members before those of the objects inside it.
        std::vector<std::string> keys;
        for (const auto& [key, member] : object.fields()) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        std::vector<std::pair<const Value*, const Descriptor*>> inside;
        for (const std::string& key : keys) {
            const Value& member = object.fields().at(key);
            const FieldDescriptor* field = field_named(*message, key);
            if (field == nullptr) {
                if (hints == kMostHints) continue;
                if (hints++ > 0) out += ' ';
                out += hint_for(object, *message, key);
            } else if (field->is_map()) {
                const FieldDescriptor* mapped = field->message_type()->map_value();
                if (mapped->type() != FieldDescriptor::TYPE_MESSAGE || !member.has_struct_value()) continue;
                for (const auto& [name, entry] : member.struct_value().fields())
                    inside.emplace_back(&entry, mapped->message_type());
            } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
                if (!member.has_list_value()) inside.emplace_back(&member, field->message_type());
                for (const Value& entry : member.list_value().values())
                    inside.emplace_back(&entry, field->message_type());
            }
        }
        open.insert(open.end(), inside.rbegin(), inside.rend());
    }
    return out;
}
