#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
// libpqxx 6 needs its string conversions declared before the field type.
#include <pqxx/strconv>
#include <pqxx/field>

// Reflective readers and writers of one message field, chosen once per field
// descriptor so that a caller mapping many messages or database rows does not
// switch on the field type for every value. Every reader and writer treats the
// field as singular; a repeated field, a field of another message type or a
// reflection of another message is rejected with std::invalid_argument.

// Reads the field converted to T (std::string, int, long, float, or
// google::protobuf::Message* for the mutable sub-message).
template <typename T>
using FieldExtractor = T (*)(google::protobuf::Message* message,
                             const google::protobuf::FieldDescriptor* field,
                             const google::protobuf::Reflection* reflection);

// Sets the field from one value of a database result row.
using FieldSetter = void (*)(google::protobuf::Message* message,
                             const google::protobuf::FieldDescriptor* field,
                             const google::protobuf::Reflection* reflection,
                             const pqxx::field& value);

template <typename T>
FieldExtractor<T> getFieldExtractorsFromProto(const google::protobuf::FieldDescriptor* field);

extern template FieldExtractor<std::string> getFieldExtractorsFromProto<std::string>(
    const google::protobuf::FieldDescriptor*);
extern template FieldExtractor<int> getFieldExtractorsFromProto<int>(
    const google::protobuf::FieldDescriptor*);
extern template FieldExtractor<long> getFieldExtractorsFromProto<long>(
    const google::protobuf::FieldDescriptor*);
extern template FieldExtractor<float> getFieldExtractorsFromProto<float>(
    const google::protobuf::FieldDescriptor*);
extern template FieldExtractor<google::protobuf::Message*>
getFieldExtractorsFromProto<google::protobuf::Message*>(const google::protobuf::FieldDescriptor*);

FieldSetter getFieldSettersFromProto(const google::protobuf::FieldDescriptor* field);
