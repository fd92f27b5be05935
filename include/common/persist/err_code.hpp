#pragma once

#include <cstdint>

#include <tl/expected.hpp>

// Error codes of a failed state load. A failed load throws
// tl::bad_expected_access<struct_pack::err_code>; its what() is
// "Bad expected access".
namespace struct_pack {

enum class err_code : std::int32_t {
    ok = 0,
    no_buffer_space = 1,        // the buffer ends before the object does
    unknown_type_id = 2,        // the type id names no class of the hierarchy
    type_literal_mismatch = 3,  // the stored type literal is not the class's own
    invalid_buffer = 4,         // a value no writer produces (a flag byte other
                                // than 0/1, unknown metainfo bits, nesting too deep)
};

}  // namespace struct_pack

namespace ko::persist {

using load_error = tl::bad_expected_access<struct_pack::err_code>;

// Throws load_error carrying `code`.
[[noreturn]] void fail(struct_pack::err_code code);

}  // namespace ko::persist
