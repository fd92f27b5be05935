#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

// What a refusal of configuration JSON adds when a member of an object names
// no field of its message (the parser's "Cannot find field").
namespace ko::catalogue {

// For each member of `json` that names no field of its message, `root` being
// the message of the whole text: in parentheses, the member, the message and
// the nearest fields (or all of them); for a model entry's settings under a
// key that is not its algorithm's, the key that algorithm reads. Empty when
// `json` is not JSON, or when every member names a field.
std::string unknown_members_hint(const std::string& json, const google::protobuf::Descriptor& root);

}  // namespace ko::catalogue
