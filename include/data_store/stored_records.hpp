#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a stored Python object is: a class or a module.
enum class PythonObjectType {
    Class = 0,
    Module = 1,
};

// One stored Python object of a namespace, with the virtual environment it needs.
struct PythonObject {
    std::string name;
    std::string namespace_name;
    std::string venv;  // id of the object's virtual environment row
    PythonObjectType type = PythonObjectType::Class;
    std::string object;  // the serialised Python object
};

// A user's settings, stored as a JSON object whose keys are the field names.
struct UserState {
    std::string default_namespace;
    bool tos_accepted = false;
    std::int32_t tos_accepted_version = 0;
    std::vector<std::string> roles;
};

// One user of the platform.
struct UserInDB {
    std::int32_t id = 0;
    std::string username;
    std::string email;
    std::int64_t token_expiry_cutoff = 0;
    UserState state;
};

// Reads a UserState from the JSON text of a user's state column. Blanks (every
// character up to 32) and // and /* */ comments may stand between tokens; keys
// other than the four fields are skipped whatever their value. Throws
// std::runtime_error for any other text.
UserState parse_user_state(std::string_view json);
