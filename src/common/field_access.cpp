/*
 * Moves single values between protobuf messages and C++ or database values through reflection. Two
 * lookup functions choose a reader or writer from the field's type and return it as a function
 * pointer, so a caller can look it up once per field and then use it for many messages. Readers
 * convert to the type the caller asks for, while writers parse a database column's text. Each
 * reader and writer checks its message, field and reflection before touching them.
 */
#include "common/field_access.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <google/protobuf/timestamp.pb.h>

#include "common/diagnostics.hpp"
#include "common/string_hash.hpp"
#include "google/type/decimal.pb.h"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Protobuf aborts the process on these misuses; we report them instead.
void check_access(const Message* message, const FieldDescriptor* field,
                  const Reflection* reflection) {
    // The null test comes first, as the checks below dereference these pointers.
    if (message == nullptr || field == nullptr || reflection == nullptr)
        throw std::invalid_argument("Null message, field or reflection");
    if (field->is_repeated())
        throw std::invalid_argument("Repeated field not supported: " + field->full_name());
    // Compares descriptor pointers, so a message type of the same name from another descriptor
    // pool is refused too.
    if (field->containing_type() != message->GetDescriptor())
        throw std::invalid_argument("Field does not belong to message: " + field->full_name());
    if (reflection != message->GetReflection())
        throw std::invalid_argument("Reflection does not belong to message: " + field->full_name());
}

// Truncation toward zero; values outside T's range saturate and NaN gives 0,
// so no input makes the conversion undefined.
template <typename T>
T truncate_toward_zero(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // The maximum of a 64-bit type has no exact double and would round up to 2^63, so the limit is
    // that power of two itself, tested with >=.
    constexpr double hi_exclusive = -lo;  // 2^(bits-1), exact in a double
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi_exclusive) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// A scalar converted to the reader's result type: text as "%f" for floating
// point and as decimal digits otherwise, integers by taking the low bits (or
// sign/zero extension), floating point truncated toward zero.
template <typename T, typename V>
T convert(V v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if constexpr (std::is_same_v<V, bool>) return v ? "1" : "0";
        else return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<V> && std::is_integral_v<T>) {
        return truncate_toward_zero<T>(v);
    } else {
        return static_cast<T>(v);
    }
}

template <typename T>
T read_float(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetFloat(*m, f));
}

template <typename T>
T read_double(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetDouble(*m, f));
}

template <typename T>
T read_int32(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetInt32(*m, f));
}

template <typename T>
T read_int64(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetInt64(*m, f));
}

template <typename T>
T read_uint32(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetUInt32(*m, f));
}

template <typename T>
T read_uint64(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetUInt64(*m, f));
}

template <typename T>
T read_bool(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return convert<T>(r->GetBool(*m, f));
}

// Text is returned as is; numbers are the bytes' hash, so text fields can feed
// numeric features.
template <typename T>
T read_string(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    // GetStringReference may return either the field's own storage or scratch, so scratch has to
    // live until the result has been copied or hashed.
    std::string scratch;
    const std::string& bytes = r->GetStringReference(*m, f, &scratch);
    if constexpr (std::is_same_v<T, std::string>) return bytes;
    else return static_cast<T>(string_hash(bytes));
}

// An enum's value is not read: the result is 0, or empty text, whatever the field holds.
template <typename T>
T read_enum(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    return T{};
}

// Only the two well-known value types have a meaning as a scalar.
template <typename T>
T read_message(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    const Message& sub = r->GetMessage(*m, f);
    const std::string& type = sub.GetDescriptor()->full_name();
    if (type == google::type::Decimal::descriptor()->full_name()) {
        // The type was matched by name only. A message that has the name but is not the generated
        // class, such as a dynamic message, makes this cast throw std::bad_cast.
        const auto& decimal = dynamic_cast<const google::type::Decimal&>(sub);
        if constexpr (std::is_same_v<T, std::string>) return decimal.value();
        else return convert<T>(std::stod(decimal.value()));
    }
    if (type == google::protobuf::Timestamp::descriptor()->full_name()) {
        const auto& timestamp = dynamic_cast<const google::protobuf::Timestamp&>(sub);
        // Only whole seconds are returned; the nanoseconds are dropped.
        return convert<T>(timestamp.seconds());
    }
    ko::diag::line(ko::diag::Channel::err, "Unknown message type in protobuf");
    return T{};
}

Message* read_sub_message(Message* m, const FieldDescriptor* f, const Reflection* r) {
    check_access(m, f, r);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
        throw std::invalid_argument("Field is not a message: " + f->full_name());
    // MutableMessage creates the sub-message if it is unset, so reading through this function
    // makes the field present. The parent message keeps ownership of the result.
    return r->MutableMessage(m, f);
}

template <typename T>
FieldExtractor<T> scalar_reader(const FieldDescriptor* field) {
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_FLOAT: return &read_float<T>;
        case FieldDescriptor::CPPTYPE_DOUBLE: return &read_double<T>;
        case FieldDescriptor::CPPTYPE_INT32: return &read_int32<T>;
        case FieldDescriptor::CPPTYPE_INT64: return &read_int64<T>;
        case FieldDescriptor::CPPTYPE_UINT32: return &read_uint32<T>;
        case FieldDescriptor::CPPTYPE_UINT64: return &read_uint64<T>;
        case FieldDescriptor::CPPTYPE_BOOL: return &read_bool<T>;
        case FieldDescriptor::CPPTYPE_STRING: return &read_string<T>;
        case FieldDescriptor::CPPTYPE_MESSAGE: return &read_message<T>;
        case FieldDescriptor::CPPTYPE_ENUM: return &read_enum<T>;
    }
    // Reached only for a type value outside the cases above.
    throw std::invalid_argument("Unknown field type: " + field->full_name());
}

// Database values arrive as text; a NULL has empty text.
std::string text_of(const pqxx::field& value) {
    if (value.is_null()) return {};
    return std::string(value.c_str(), value.size());
}

// The numeric writers write 0 for NULL, so a field with explicit presence
// still becomes present.
void write_float(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    // NULL has to be handled before parsing, because std::stof throws on empty text. It also
    // throws on text that is not a number or is out of range.
    r->SetFloat(m, f, v.is_null() ? 0.0f : std::stof(text_of(v)));
}

void write_double(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    r->SetDouble(m, f, v.is_null() ? 0.0 : std::stod(text_of(v)));
}

void write_int32(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    r->SetInt32(m, f, v.is_null() ? 0 : std::stoi(text_of(v)));
}

void write_int64(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    r->SetInt64(m, f, v.is_null() ? 0 : std::stol(text_of(v)));
}

void write_uint32(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    r->SetUInt32(m, f, v.is_null() ? 0 : static_cast<uint32_t>(std::stoul(text_of(v))));
}

void write_uint64(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    r->SetUInt64(m, f, v.is_null() ? 0 : static_cast<uint64_t>(std::stoul(text_of(v))));
}

// PostgreSQL writes booleans as t/f; 1 is accepted for integer columns.
void write_bool(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    const std::string text = text_of(v);
    // Exactly one character is expected: "t" and "1" give true, while "f", "0" and NULL give
    // false.
    r->SetBool(m, f, text.size() == 1 && (text[0] == 't' || text[0] == '1'));
}

void write_string(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field& v) {
    check_access(m, f, r);
    // NULL is stored as an empty string, and the field is set all the same.
    r->SetString(m, f, text_of(v));
}

// Stands in for message and enum fields, so that a caller can run a setter for each column without
// special cases. The column is ignored, but wrong arguments still throw.
void write_nothing(Message* m, const FieldDescriptor* f, const Reflection* r, const pqxx::field&) {
    check_access(m, f, r);
}

}  // namespace

template <typename T>
FieldExtractor<T> getFieldExtractorsFromProto(const FieldDescriptor* field) {
    if (field == nullptr) throw std::invalid_argument("Null field descriptor");
    // The field's type is not examined here for sub-messages; read_sub_message refuses a field of
    // another type when it is called.
    if constexpr (std::is_same_v<T, Message*>) return &read_sub_message;
    else return scalar_reader<T>(field);
}

// The template is defined in this source file, so other files can link only against the result
// types instantiated here. A new result type needs a line of its own.
template FieldExtractor<std::string> getFieldExtractorsFromProto<std::string>(const FieldDescriptor*);
template FieldExtractor<int> getFieldExtractorsFromProto<int>(const FieldDescriptor*);
template FieldExtractor<long> getFieldExtractorsFromProto<long>(const FieldDescriptor*);
template FieldExtractor<float> getFieldExtractorsFromProto<float>(const FieldDescriptor*);
template FieldExtractor<Message*> getFieldExtractorsFromProto<Message*>(const FieldDescriptor*);

FieldSetter getFieldSettersFromProto(const FieldDescriptor* field) {
    if (field == nullptr) throw std::invalid_argument("Null field descriptor");
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_FLOAT: return &write_float;
        case FieldDescriptor::CPPTYPE_DOUBLE: return &write_double;
        case FieldDescriptor::CPPTYPE_INT32: return &write_int32;
        case FieldDescriptor::CPPTYPE_INT64: return &write_int64;
        case FieldDescriptor::CPPTYPE_UINT32: return &write_uint32;
        case FieldDescriptor::CPPTYPE_UINT64: return &write_uint64;
        case FieldDescriptor::CPPTYPE_BOOL: return &write_bool;
        case FieldDescriptor::CPPTYPE_STRING: return &write_string;
        // These fields get a writer that does nothing rather than an error, so a message
        // containing them can still be filled from a row.
        case FieldDescriptor::CPPTYPE_MESSAGE:
        case FieldDescriptor::CPPTYPE_ENUM: return &write_nothing;
    }
    throw std::invalid_argument("Unknown field type: " + field->full_name());
}
